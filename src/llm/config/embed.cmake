# The cloud service's built-in API base, defined only here: an https address
# of the API host with no path and no trailing "/".
set(TILOMA_CLOUD_API_BASE "https://api.tiloma.example" CACHE STRING
    "Built-in API base of the cloud service (https, no trailing /)")
if(NOT TILOMA_CLOUD_API_BASE MATCHES "^https://[A-Za-z0-9.:-]+$")
  message(FATAL_ERROR "TILOMA_CLOUD_API_BASE must be https://<host> without path or trailing /")
endif()
# The public web site beside it (the browser sign-in page), of the same form.
set(TILOMA_CLOUD_WEB_BASE "https://tiloma.example" CACHE STRING
    "Built-in web site of the cloud service (https, no trailing /)")
if(NOT TILOMA_CLOUD_WEB_BASE MATCHES "^https://[A-Za-z0-9.:-]+$")
  message(FATAL_ERROR "TILOMA_CLOUD_WEB_BASE must be https://<host> without path or trailing /")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cloud_api_base.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/llm/cloud_api_base.cpp @ONLY)
target_sources(tiloma_backend PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/llm/cloud_api_base.cpp)
