# Parallel compile and link jobs, capped by memory.
#
# Ninja runs cores + 2 jobs at once. The Beast and coroutine translation units
# take 1-2 GB each under the sanitizers, so a machine with more cores than
# memory per core runs out of memory on a clean build. At configure time the
# jobs are sized from what the machine has: the build may bring memory in use
# up to VUMO_MEMORY_SHARE percent of the total, counting what is already in
# use, at VUMO_JOB_MEMORY_MB per job. Every configure (scripts/test.sh runs one
# each time) sizes them afresh.

set(VUMO_JOBS "" CACHE STRING
  "Cap on parallel compile jobs; empty sizes it from memory at configure time")
set(VUMO_JOB_MEMORY_MB "" CACHE STRING
  "Memory allowed per compile or link job in MB; empty: 2048 with sanitizers, 1024 without")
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

function(vumo_size_job_pools)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(NOT cores OR cores LESS 1)
    set(cores 1)
  endif()
  math(EXPR ninja_default "${cores} + 2")

  set(per_job_mb "${VUMO_JOB_MEMORY_MB}")
  if(per_job_mb STREQUAL "")
    if(VUMO_SANITIZE STREQUAL "" AND NOT VUMO_FUZZ)
      set(per_job_mb 1024)
    else()
      set(per_job_mb 2048)
    endif()
  endif()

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
    set(why "set by VUMO_JOBS")
  else()
    # Headroom: the share of the total the build may reach, less what others
    # already use.
    math(EXPR in_use_mb "${total_mb} - ${avail_mb}")
    math(EXPR headroom_mb "${total_mb} * ${VUMO_MEMORY_SHARE} / 100 - ${in_use_mb}")
    if(headroom_mb LESS per_job_mb)
      set(jobs 1)
    else()
      math(EXPR jobs "${headroom_mb} / ${per_job_mb}")
    endif()
    if(jobs GREATER ninja_default)
      set(jobs ${ninja_default})
    endif()
    set(why "${avail_mb} of ${total_mb} MB available, ${per_job_mb} MB a job, ${cores} cores")
  endif()
  if(jobs LESS 1)
    set(jobs 1)
  endif()

  # The few translation units that instantiate Beast's WebSocket over TLS
  # take 2.5-5.5 GB each under ASan; their libraries (vumo_heavy_targets())
  # compile in a pool of their own, a quarter of the jobs, taken from the
  # others, so that several of them never run side by side.
  math(EXPR heavy "${jobs} / 4")
  if(heavy LESS 1)
    set(heavy 1)
  endif()
  math(EXPR light "${jobs} - ${heavy}")
  if(light LESS 1)
    set(light 1)
  endif()
  # Links of the sanitizer test programs take up to about 1 GB and come in
  # bursts at the end: half the compile jobs.
  math(EXPR links "(${jobs} + 1) / 2")

  set_property(GLOBAL PROPERTY JOB_POOLS vumo_compile=${light} vumo_heavy=${heavy} vumo_link=${links})
  set(CMAKE_JOB_POOL_COMPILE vumo_compile PARENT_SCOPE)
  set(CMAKE_JOB_POOL_LINK vumo_link PARENT_SCOPE)
  set(CMAKE_JOB_POOL_PRECOMPILE_HEADER vumo_compile PARENT_SCOPE)
  message(STATUS "Build jobs: ${jobs} compile (${heavy} of them for the heaviest libraries), "
                 "${links} link (${why})")
endfunction()

vumo_size_job_pools()

# Called once every folder is added: the libraries whose sources are the
# heaviest compile in the heavy pool.
function(vumo_heavy_targets)
  foreach(t IN ITEMS vumo_relay vumo_runtime)
    if(TARGET ${t})
      set_property(TARGET ${t} PROPERTY JOB_POOL_COMPILE vumo_heavy)
    endif()
  endforeach()
endfunction()
