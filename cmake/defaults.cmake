# Warnings and, in the test build, sanitizers for the project's own targets.
# ggml itself keeps its plain release flags.
# UBSan's per-access checks (null, alignment, object size, vptr) double the
# compile time and mostly repeat what AddressSanitizer catches; its
# arithmetic, shift, bounds and value checks stay. Line tables are enough
# for the reports' stack traces.
set(TILOMA_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize=null,alignment,object-size,vptr
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1 -O1)

option(TILOMA_WERROR "Treat warnings in our own code as errors" OFF)
# Compiles each target's sources in batches of a few files: a clean build
# (every CI run) takes a fraction of the time, as the heavy headers and their
# templates are compiled once a batch. Files whose file-local names clash
# with another file's compile on their own (cmake/unity_alone.cmake).
option(TILOMA_UNITY_BUILD "Compile our own targets in batches of sources" OFF)
include(${CMAKE_CURRENT_LIST_DIR}/unity_alone.cmake)

function(tiloma_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 at -O2 and above reports std::string concatenation as an
  # overlapping memcpy and strings inside value-initialised records held in
  # std::variant as maybe uninitialised: known false positives of that version.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
  if(TILOMA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(TILOMA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE full)
      cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      if(relative IN_LIST TILOMA_UNITY_ALONE)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  if(TILOMA_SANITIZE)
    target_compile_options(${target} PRIVATE ${TILOMA_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# For targets whose program loads WebKitGTK: JavaScriptCore releases its
# shared pointers through the program's exported copy of libstdc++'s inline
# control-block code, and an instrumented copy's vptr check cannot see the
# library's hidden type information (a false report that aborts the run).
function(tiloma_webkit_sanitizer_exception target)
  if(TILOMA_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

# Headers that every source of a target parses the same way, compiled once
# per target: the C++ standard library's common parts and `headers` (the
# third-party ones the target uses everywhere). Only in the unity build,
# which hides a missing include anyway: the build of one file at a time
# still finds them.
set(TILOMA_PCH_STANDARD <algorithm> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <thread> <utility> <variant> <vector>)
function(tiloma_precompile_headers target)
  if(NOT TILOMA_UNITY_BUILD)
    return()
  endif()
  set(headers ${TILOMA_PCH_STANDARD} ${ARGN})
  # C++ only (a target may hold C sources); the closing bracket of <name>
  # would end the expression early.
  list(TRANSFORM headers REPLACE ">$" "$<ANGLE-R>")
  list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The test programs of the sanitizer build compile their own code without
# optimisation: half the compile time of their unity batches, with the same
# sanitizer checks and warnings; the code under test keeps its -O1.
# They link as fixed-address programs: a position-independent one applies
# its million relative relocations again at every start, once per suite.
function(tiloma_test_program_defaults target)
  if(TILOMA_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  target_link_options(${target} PRIVATE -no-pie)
endfunction()
