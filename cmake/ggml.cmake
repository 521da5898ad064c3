# ggml: a system package when one is installed, else the release that
# scripts/setup.sh placed in third_party/ (only its ggml/ folder is built).
find_package(ggml CONFIG QUIET)
if(ggml_FOUND)
  message(STATUS "ggml: using the installed package")
  set(TILOMA_GGML ggml::ggml ggml::ggml-base)
else()
  set(TILOMA_GGML_DIR ${PROJECT_SOURCE_DIR}/third_party/llama/ggml)
  if(NOT EXISTS ${TILOMA_GGML_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "ggml sources missing: run scripts/setup.sh first")
  endif()
  set(BUILD_SHARED_LIBS OFF)
  set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
  # ggml's kernels are chosen when it is compiled: for this machine's CPU by
  # default. OFF builds them for the instruction sets ggml's GGML_AVX* options
  # name (AVX2, FMA, F16C and BMI2 unless told otherwise): the kernels of a
  # CPU without AVX-512, tested on one with it (-DGGML_AVX_VNNI=ON adds
  # AVX-VNNI).
  option(TILOMA_GGML_NATIVE "Build ggml for this machine's CPU" ON)
  set(GGML_NATIVE ${TILOMA_GGML_NATIVE} CACHE BOOL "" FORCE)
  set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
  set(GGML_METAL OFF CACHE BOOL "" FORCE)
  set(GGML_CUDA OFF CACHE BOOL "" FORCE)
  set(GGML_VULKAN OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TILOMA_GGML_DIR} ${CMAKE_BINARY_DIR}/ggml EXCLUDE_FROM_ALL SYSTEM)
  set(TILOMA_GGML ggml ggml-base)
  # The compiler's own AVX-512 headers warn inside ggml's kernels; not our code.
  target_compile_options(ggml-cpu PRIVATE -w)
endif()
