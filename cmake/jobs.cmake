# Parallel compile and link jobs, capped by memory.
#
# Ninja runs cores + 2 jobs at once. Under the sanitizers most translation
# units take 0.3-1.5 GB, but the few that instantiate Beast's WebSocket over
# TLS take 2.2-2.7 GB each (much more with full debug information), so a machine
# with more cores than memory per core runs out of memory on a clean build.
# At configure time the jobs are sized from what the machine has: the build
# may bring memory in use up to VUMO_MEMORY_SHARE percent of the total,
# counting what is already in use. A quarter of that budget goes to the heavy
# units (the sources named HEAVY in vumo_library(), in the pool vumo_heavy,
# at least one at a time), the rest to the others at VUMO_JOB_MEMORY_MB each.
# Every configure (scripts/test.sh runs one each time) sizes them afresh.

set(VUMO_JOBS "" CACHE STRING
  "Cap on parallel compile jobs; empty sizes it from memory at configure time")
set(VUMO_JOB_MEMORY_MB "" CACHE STRING
  "Memory allowed per compile job in MB; empty: 1536 with sanitizers, 768 without")
set(VUMO_HEAVY_JOB_MEMORY_MB "" CACHE STRING
  "Memory allowed per heavy compile job in MB; empty: 4096 with sanitizers, 2048 without")
set(VUMO_MEMORY_SHARE "75" CACHE STRING
  "Percent of the machine's memory a build may bring memory in use up to")

function(vumo_meminfo_kb key out)
  set(value "")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^${key}:")
    if(line MATCHES "^${key}:[ \t]*([0-9]+)")
      set(value ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The memory one job of a pool is counted at: `setting` when it is given,
# else `sanitized_mb` or `plain_mb` as the build has sanitizers or not.
function(vumo_job_memory_mb setting sanitized sanitized_mb plain_mb out)
  if(NOT setting STREQUAL "")
    set(mb "${setting}")
  elseif(sanitized)
    set(mb ${sanitized_mb})
  else()
    set(mb ${plain_mb})
  endif()
  set(${out} "${mb}" PARENT_SCOPE)
endfunction()

function(vumo_size_job_pools)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(NOT cores OR cores LESS 1)
    set(cores 1)
  endif()
  math(EXPR ninja_default "${cores} + 2")

  set(sanitized OFF)
  if(NOT VUMO_SANITIZE STREQUAL "" OR VUMO_FUZZ)
    set(sanitized ON)
  endif()
  vumo_job_memory_mb("${VUMO_JOB_MEMORY_MB}" ${sanitized} 1536 768 job_mb)
  vumo_job_memory_mb("${VUMO_HEAVY_JOB_MEMORY_MB}" ${sanitized} 4096 2048 heavy_mb)

  vumo_meminfo_kb(MemTotal total_kb)
  vumo_meminfo_kb(MemAvailable avail_kb)
  if(total_kb STREQUAL "" OR avail_kb STREQUAL "")
    cmake_host_system_information(RESULT total_mb QUERY TOTAL_PHYSICAL_MEMORY)
    cmake_host_system_information(RESULT avail_mb QUERY AVAILABLE_PHYSICAL_MEMORY)
  else()
    math(EXPR total_mb "${total_kb} / 1024")
    math(EXPR avail_mb "${avail_kb} / 1024")
  endif()

  if(NOT VUMO_JOBS STREQUAL "")
    set(jobs ${VUMO_JOBS})
    if(jobs LESS 1)
      set(jobs 1)
    endif()
    math(EXPR heavy "${jobs} / 8")
    if(heavy LESS 1)
      set(heavy 1)
    endif()
    math(EXPR light "${jobs} - ${heavy}")
    set(why "set by VUMO_JOBS")
  else()
    # The budget: the share of the total the build may reach, less what
    # others already use.
    math(EXPR in_use_mb "${total_mb} - ${avail_mb}")
    math(EXPR budget_mb "${total_mb} * ${VUMO_MEMORY_SHARE} / 100 - ${in_use_mb}")
    math(EXPR heavy "${budget_mb} / 4 / ${heavy_mb}")
    if(heavy LESS 1)
      set(heavy 1)
    endif()
    math(EXPR light "(${budget_mb} - ${heavy} * ${heavy_mb}) / ${job_mb}")
    math(EXPR most "${ninja_default} - ${heavy}")
    if(light GREATER most)
      set(light ${most})
    endif()
    set(why "${avail_mb} of ${total_mb} MB available, ${job_mb} MB a job, ${heavy_mb} MB a heavy one, ${cores} cores")
  endif()
  if(light LESS 1)
    set(light 1)
  endif()
  # Links of the sanitizer test programs take up to about 1 GB and come in
  # bursts at the end: half the compile jobs.
  math(EXPR links "(${light} + ${heavy} + 1) / 2")

  set_property(GLOBAL PROPERTY JOB_POOLS vumo_compile=${light} vumo_heavy=${heavy} vumo_link=${links})
  set(CMAKE_JOB_POOL_COMPILE vumo_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK vumo_link PARENT_SCOPE)
  set(CMAKE_JOB_POOL_PRECOMPILE_HEADER vumo_compile PARENT_SCOPE)
  message(STATUS "Build jobs: ${light} compile, ${heavy} heavy compile, ${links} link (${why})")
endfunction()

vumo_size_job_pools()

# The sources of `target` in `files` (the few that instantiate Beast's
# WebSocket over TLS and take several GB each under the sanitizers) compile as
# an object library of their own in the pool vumo_heavy, with the target's
# usage requirements given after PRIVATE; their objects go into the target.
# Only they queue there: the target's other sources compile at full width.
function(vumo_heavy_objects target files)
  cmake_parse_arguments(ARG "" "" "PRIVATE" ${ARGN})
  if(NOT files)
    return()
  endif()
  add_library(${target}_heavy OBJECT ${files})
  target_include_directories(${target}_heavy PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target}_heavy PRIVATE ${VUMO_WARNINGS})
  target_link_libraries(${target}_heavy PRIVATE ${ARG_PRIVATE})
  set_property(TARGET ${target}_heavy PROPERTY JOB_POOL_COMPILE vumo_heavy)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_heavy>)
endfunction()
