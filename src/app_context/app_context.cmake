# The application context: its configure-time values, and the page table
# generated from the pages' build.
#
# The update service's base address (an https origin, no path, no trailing
# "/") and the public key update archives must be signed with (standard
# base64 of a minisign public-key file). The default key's secret half was
# never kept, so it verifies no archive: a build that ships updates sets its
# own.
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_values.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context/build_values.cpp @ONLY)
target_sources(tiloma_backend PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context/build_values.cpp)

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
target_link_libraries(tiloma_backend PUBLIC PkgConfig::BROTLI)

# The page table (library tiloma_pages): npm builds ui/ into the build
# folder, then embed_pages compresses every file of that build into a
# generated source.
find_program(TILOMA_NPM npm)
if(NOT TILOMA_NPM)
  message(FATAL_ERROR "npm is needed to build the pages (scripts/setup.sh installs it)")
endif()
set(TILOMA_UI_DIST ${CMAKE_BINARY_DIR}/ui/dist CACHE INTERNAL "The pages' build embedded in the program")
file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/ui/src/* ${PROJECT_SOURCE_DIR}/ui/public/* ${PROJECT_SOURCE_DIR}/ui/*.html)
set(_ui_stamp ${CMAKE_BINARY_DIR}/ui/dist.stamp)
add_custom_command(OUTPUT ${_ui_stamp}
  COMMAND ${TILOMA_NPM} --prefix ${PROJECT_SOURCE_DIR}/ui run --silent build -- --logLevel warn
          --outDir ${TILOMA_UI_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${_ui_stamp}
  DEPENDS ${_ui_sources} ${PROJECT_SOURCE_DIR}/ui/package.json ${PROJECT_SOURCE_DIR}/ui/package-lock.json
          ${PROJECT_SOURCE_DIR}/ui/vite.config.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui
  COMMENT "Building the pages (ui/) into ${TILOMA_UI_DIST}"
  VERBATIM)

add_executable(embed_pages ${CMAKE_CURRENT_LIST_DIR}/generator/embed_pages.cpp)
target_link_libraries(embed_pages PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
tiloma_target_defaults(embed_pages)

set(_pages_source ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context/page_entries.cpp)
add_custom_command(OUTPUT ${_pages_source}
  COMMAND embed_pages ${TILOMA_UI_DIST} ${_pages_source}
  DEPENDS embed_pages ${_ui_stamp}
  COMMENT "Embedding the pages into the page table"
  VERBATIM)
add_library(tiloma_pages STATIC ${_pages_source})
target_link_libraries(tiloma_pages PUBLIC tiloma_backend)
tiloma_target_defaults(tiloma_pages)
