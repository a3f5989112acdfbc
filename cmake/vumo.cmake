# Shared build rules. Every folder of src/ is one static library whose sources
# are the folder's .cpp files; unit tests sit beside the code as *_test.cpp,
# fuzz targets as *_fuzz.cpp. New files need no edit of any CMakeLists.

set(VUMO_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Wno-missing-field-initializers)
# -Wshadow=local is GCC's spelling; clang (fuzz preset) has no such option.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VUMO_WARNINGS -Wshadow=local)
  # GCC 12 inlines Asio's recycling coroutine-frame allocator (aligned_alloc
  # behind operator new) and its matching free, then reports the pair as
  # mismatched; it is Asio's own pair and matches. A pragma in the file does
  # not reach code that comes from the precompiled header, so it is off here.
  list(APPEND VUMO_WARNINGS -Wno-mismatched-new-delete)
endif()
if(VUMO_WERROR)
  list(APPEND VUMO_WARNINGS -Werror)
endif()

# GCC's maybe-uninitialized analysis gives false alarms in library headers
# (std::regex, std::function) at the -O1 used by the sanitizer builds.
if(NOT VUMO_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VUMO_WARNINGS -Wno-maybe-uninitialized)
endif()

# LLVM's linker where the compiler can use it (scripts/deps.sh installs it):
# the seventy-odd test programs each link most of the libraries, and GNU ld
# takes several times as long for each, most of all under the sanitizers.
# Without it the default linker does the same work.
option(VUMO_LLD "Link with lld when the compiler accepts -fuse-ld=lld" ON)
if(VUMO_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VUMO_HAVE_LLD)
  if(VUMO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(VUMO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VUMO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VUMO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown VUMO_SANITIZE value: ${VUMO_SANITIZE}")
endif()

# Where the source and build trees are, for tests that read checked-in data
# (declared in src/base/test_paths.hpp).
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/test_paths.cpp CONTENT
"#include \"base/test_paths.hpp\"

namespace vumo_tree {
const char* SourceDir() { return \"${PROJECT_SOURCE_DIR}\"; }
const char* BinaryDir() { return \"${PROJECT_BINARY_DIR}\"; }
}  // namespace vumo_tree
")
add_library(vumo_test_paths STATIC ${PROJECT_BINARY_DIR}/generated/test_paths.cpp)
target_include_directories(vumo_test_paths PRIVATE ${PROJECT_SOURCE_DIR}/src)

# vumo_library(<name> [PROGRAM <exe>] [DEPS <targets...>] [TEST_DEPS <targets...>] [LABELS <labels...>]
#              [HEAVY <files...>])
# builds vumo_<name> from the calling folder, its tests as vumo_<name>_test and
# each *_fuzz.cpp as a fuzz target (replaying its corpus folder under ctest).
# With PROGRAM, the folder's main.cpp becomes that executable, linked with the
# library (so the program's own logic is unit-tested like any library).
# HEAVY names the library's sources that take several GB each to compile; they
# compile in the job pool vumo_heavy (cmake/jobs.cmake), the rest at full width.
function(vumo_library name)
  cmake_parse_arguments(ARG "" "PROGRAM" "DEPS;TEST_DEPS;LABELS;HEAVY" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(heavy "")
  foreach(f IN LISTS ARG_HEAVY)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f} OR f MATCHES "_(test|fuzz)\\.cpp$" OR f STREQUAL "main.cpp")
      message(FATAL_ERROR "vumo_library(${name}): HEAVY ${f} is not a source of the library")
    endif()
    list(APPEND heavy ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(sources "")
  set(tests "")
  set(fuzzers "")
  foreach(f IN LISTS all_sources)
    if(ARG_PROGRAM AND f STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/main.cpp")
      continue()
    elseif(f IN_LIST heavy)
      continue()
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()

  set(target vumo_${name})
  if(sources OR heavy)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${VUMO_WARNINGS})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    vumo_heavy_objects(${target} "${heavy}" PRIVATE ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(tests)
    set(labels unit)
    if(ARG_LABELS)
      set(labels ${ARG_LABELS})
    endif()
    add_executable(${target}_test ${tests})
    target_compile_options(${target}_test PRIVATE ${VUMO_WARNINGS})
    # Under the sanitizers the test sources compile without optimisation:
    # they are half of the build's compile work and a third cheaper at -O0,
    # while the code they test keeps the -O1 the sanitizer builds use.
    if(NOT VUMO_SANITIZE STREQUAL "")
      target_compile_options(${target}_test PRIVATE -O0)
      set_target_properties(${target}_test PROPERTIES VUMO_UNOPTIMISED ON)
    endif()
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # VUMO_SOURCE_DIR / VUMO_BINARY_DIR (base/test_paths.hpp) come from one
    # generated object, not from each test's command line, so a test object
    # does not depend on where the tree is checked out.
    target_link_libraries(${target}_test PRIVATE vumo_test_paths)
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}")
  endif()

  foreach(f IN LISTS fuzzers)
    get_filename_component(fname ${f} NAME_WE)
    vumo_fuzz_target(${fname} ${f} ${target})
  endforeach()

  if(ARG_PROGRAM)
    add_executable(${ARG_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    target_compile_options(${ARG_PROGRAM} PRIVATE ${VUMO_WARNINGS})
    target_link_libraries(${ARG_PROGRAM} PRIVATE ${target})
  endif()
endfunction()

# A fuzz target is built with libFuzzer under the fuzz preset; everywhere else
# it is linked with a small driver that replays the checked-in corpus, so the
# corpus runs under ctest on every build (and under the sanitizers in CI).
function(vumo_fuzz_target name source lib)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(VUMO_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${source} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${lib})
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS})
  # For scripts/fuzz.sh: every target with its corpus folder.
  set_property(GLOBAL APPEND PROPERTY VUMO_FUZZ_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY VUMO_FUZZ_LINES "${name}\t$<TARGET_FILE:${name}>\t${corpus}")
  if(EXISTS ${corpus} AND NOT VUMO_FUZZ)
    add_test(NAME ${name}.corpus COMMAND ${name} ${corpus})
    set_tests_properties(${name}.corpus PROPERTIES LABELS "unit;fuzz")
  endif()
endfunction()
include(GoogleTest)

# The heavy Boost headers, precompiled once for the libraries and once for the
# programs and reused by every target that includes them (a copy is about
# 250 MB in a sanitizer build, and building one is a heavy job). Two hosts,
# because a precompiled header must match the -fPIC / -fPIE of its users, and
# under the sanitizers a third for the unit test programs, compiled at -O0.
set(pch_hosts vumo_asio_pch_library vumo_asio_pch_program)
if(NOT VUMO_SANITIZE STREQUAL "")
  list(APPEND pch_hosts vumo_asio_pch_test)
endif()
foreach(host IN LISTS pch_hosts)
  add_library(${host} OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
  target_compile_options(${host} PRIVATE ${VUMO_WARNINGS})
  target_link_libraries(${host} PRIVATE vumo_asio)
  target_precompile_headers(${host} PRIVATE
    <boost/asio.hpp> <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/beast/websocket.hpp>)
endforeach()
set_target_properties(vumo_asio_pch_program PROPERTIES POSITION_INDEPENDENT_CODE OFF)
target_compile_options(vumo_asio_pch_program PRIVATE -fPIE)
if(TARGET vumo_asio_pch_test)
  set_target_properties(vumo_asio_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vumo_asio_pch_test PRIVATE -fPIE -O0)
endif()

function(vumo_use_asio_pch target)
  if(TARGET ${target}_heavy)
    vumo_use_asio_pch(${target}_heavy)
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(unoptimised ${target} VUMO_UNOPTIMISED)
  if(unoptimised)
    target_precompile_headers(${target} REUSE_FROM vumo_asio_pch_test)
  elseif(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM vumo_asio_pch_program)
  else()
    target_precompile_headers(${target} REUSE_FROM vumo_asio_pch_library)
  endif()
endfunction()

# Adds every child folder that has a CMakeLists.txt; targets may refer to each
# other in any order, so new folders need no edit here.
function(vumo_add_child_folders)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(c IN LISTS children)
    if(IS_DIRECTORY ${c} AND EXISTS ${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()

# After every folder is added: the target "fuzz_targets" builds every fuzz
# target (and only what they need), and fuzz_targets.txt in the build folder
# lists each as "name<TAB>program<TAB>corpus folder".
function(vumo_fuzz_manifest)
  get_property(targets GLOBAL PROPERTY VUMO_FUZZ_TARGETS)
  get_property(lines GLOBAL PROPERTY VUMO_FUZZ_LINES)
  add_custom_target(fuzz_targets)
  if(targets)
    add_dependencies(fuzz_targets ${targets})
  endif()
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
endfunction()
