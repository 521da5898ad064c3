# The programs an end-to-end dictation run drives besides tiloma, for the
# e2e test (tests/) and the road bench (bench/); each is defined once.

# The X11 and GTK text fields the pastes land in.
function(tiloma_text_field_apps)
  if(TARGET x11_text_field)
    return()
  endif()
  add_executable(x11_text_field ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/x11_text_field.cpp)
  target_link_libraries(x11_text_field PRIVATE PkgConfig::TILOMA_SHELL_DEPS)
  add_executable(gtk_text_field ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtk_text_field.cpp)
  target_link_libraries(gtk_text_field PRIVATE PkgConfig::TILOMA_SHELL_DEPS)
endfunction()

# The planted model with its WAV and settings, and a fake language-model
# service; SUPPORT is the library that holds tests/support.
function(tiloma_fixture_apps support)
  if(TARGET planted_fixture)
    return()
  endif()
  add_executable(planted_fixture ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/planted_fixture.cpp)
  target_link_libraries(planted_fixture PRIVATE ${support} tiloma_backend)
  tiloma_target_defaults(planted_fixture)
  add_executable(fake_llm_server ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fake_llm_server.cpp)
  target_link_libraries(fake_llm_server PRIVATE ${support})
  tiloma_target_defaults(fake_llm_server)
endfunction()
