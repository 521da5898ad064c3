# Builds the model catalogue into the back end: catalog.json with the hub
# addresses filled in becomes a string constant of a generated source.
# The two hub base addresses (scheme, host, trailing "/") live only here.
set(TILOMA_CHINA_HUB_BASE "https://china-hub.example/" CACHE STRING
    "Base address of the China-reachable model hub, ending in /")
set(TILOMA_GLOBAL_HUB_BASE "https://global-hub.example/" CACHE STRING
    "Base address of the global model hub, ending in /")

set(_catalog_out ${CMAKE_CURRENT_BINARY_DIR}/generated/catalog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/catalog.json ${_catalog_out}/catalog.json @ONLY)
file(READ ${_catalog_out}/catalog.json TILOMA_CATALOG_JSON)
if(TILOMA_CATALOG_JSON MATCHES "\\)tiloma_catalog\"")
  message(FATAL_ERROR "catalog.json holds the raw-string delimiter")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/resource.cpp.in ${_catalog_out}/resource.cpp @ONLY)
target_sources(tiloma_backend PRIVATE ${_catalog_out}/resource.cpp)
