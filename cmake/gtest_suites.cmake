# Writes one CTest test per GoogleTest suite of a test program (run after
# the program is built): a process per suite, not per test, since each
# start of a sanitized program costs more than most tests take.
# In: EXE (the program), OUT (the file to write), NAME_PREFIX, ENV (one
# environment entry), PROPERTIES (a file setting TILOMA_SUITE_COST and
# TILOMA_SUITE_PROCESSORS, lists of "<test>=<value>", and TILOMA_SUITE_SERIAL,
# a list of tests that run alone).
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
set(TILOMA_SUITE_COST "")
set(TILOMA_SUITE_PROCESSORS "")
set(TILOMA_SUITE_SERIAL "")
if(PROPERTIES)
  include("${PROPERTIES}")
endif()
# The value of `test` in a "<test>=<value>" list, or empty.
function(suite_value list test out)
  set(value "")
  foreach(entry IN LISTS ${list})
    if(entry MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL test)
      set(value "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
set(content "")
foreach(suite IN LISTS suites)
  set(test "${NAME_PREFIX}${suite}")
  string(APPEND content "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n")
  # Engine sessions and graphs in the tests compute on one thread unless a
  # test asks for more (tests/support/engine_threads.h).
  string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[${ENV};TILOMA_TEST_THREADS=1]==]")
  list(FIND TILOMA_SUITE_SERIAL "${test}" serial)
  if(NOT serial EQUAL -1)
    string(APPEND content " RUN_SERIAL TRUE")
  endif()
  suite_value(TILOMA_SUITE_COST "${test}" cost)
  if(cost)
    string(APPEND content " COST ${cost}")
  endif()
  suite_value(TILOMA_SUITE_PROCESSORS "${test}" processors)
  if(processors)
    string(APPEND content " PROCESSORS ${processors}")
  endif()
  string(APPEND content " TIMEOUT 900)\n")
endforeach()
file(WRITE "${OUT}" "${content}")
