# The updater's built-in values, defined only here: the update service's
# base address (an https origin, no path, no trailing "/") and the public key
# update archives must be signed with (standard base64 of a minisign
# public-key file). The default key's secret half was never kept, so it
# verifies no archive: a build that ships updates sets its own.
set(TILOMA_UPDATE_API_BASE "https://updates.tiloma.example" CACHE STRING
    "Built-in base address of the update service (https, no trailing /)")
if(NOT TILOMA_UPDATE_API_BASE MATCHES "^https://[A-Za-z0-9.:-]+$")
  message(FATAL_ERROR "TILOMA_UPDATE_API_BASE must be https://<host> without path or trailing /")
endif()
set(TILOMA_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzY5NThDN0FDN0I0RkI5NApSV1NVKzdUSGVveVZ4dXNuN0xmSEM4bmhLV3FOQjliamp2RHNRQ0pKNEc4bFVNR0dFaHB1RVhQSQo="
    CACHE STRING "Base64 of the minisign public-key file that update archives are signed with")
if(NOT TILOMA_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "TILOMA_UPDATER_PUBKEY must be standard base64")
endif()
set(TILOMA_APP_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/updater/build_settings.cpp @ONLY)
target_sources(tiloma_backend PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/updater/build_settings.cpp)
