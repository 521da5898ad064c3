# ONNX Runtime as scripts/setup.sh places it in third_party_onnx/: the
# prebuilt libonnxruntime.so.1 and the C/C++ API headers. Executables find
# the library through their build rpath.
set(TILOMA_ONNXRUNTIME_DIR ${PROJECT_SOURCE_DIR}/third_party_onnx/onnxruntime-1.30.0)
if(NOT EXISTS ${TILOMA_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1
   OR NOT EXISTS ${TILOMA_ONNXRUNTIME_DIR}/include/onnxruntime_cxx_api.h)
  message(FATAL_ERROR "ONNX Runtime missing: run scripts/setup.sh first")
endif()
add_library(onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${TILOMA_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${TILOMA_ONNXRUNTIME_DIR}/include)

# The Silero voice-activity model; copied beside each executable that needs
# it as resources/models/<name>, where the resource lookup finds it.
set(TILOMA_SILERO_MODEL ${PROJECT_SOURCE_DIR}/resources/models/silero_vad_v6.2.1_16k.onnx)
if(NOT EXISTS ${TILOMA_SILERO_MODEL})
  message(FATAL_ERROR "Silero voice-activity model missing: run scripts/setup.sh first")
endif()
function(tiloma_copy_vad_model target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/resources/models
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${TILOMA_SILERO_MODEL}
            $<TARGET_FILE_DIR:${target}>/resources/models/silero_vad_v6.2.1_16k.onnx
    VERBATIM)
endfunction()
