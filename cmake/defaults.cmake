# Warnings and, in the test build, sanitizers for the project's own targets.
# ggml itself keeps its plain release flags.
set(TILOMA_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -g -O1)

option(TILOMA_WERROR "Treat warnings in our own code as errors" OFF)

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
