# Writes one CTest test per GoogleTest suite of a test program (run after
# the program is built): a process per suite, not per test, since each
# start of a sanitized program costs more than most tests take.
# In: EXE (the program), OUT (the file to write), NAME_PREFIX, ENV (one
# environment entry), SERIAL (TRUE to run each suite alone).
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suite lines start at the margin and end with a dot (and maybe a comment).
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( *#.*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no test suites")
endif()
set(content "")
foreach(suite IN LISTS suites)
  set(test "${NAME_PREFIX}${suite}")
  string(APPEND content "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[${ENV}]==]")
  if(SERIAL)
    string(APPEND content " RUN_SERIAL TRUE")
  endif()
  string(APPEND content " TIMEOUT 900)\n")
endforeach()
file(WRITE "${OUT}" "${content}")
