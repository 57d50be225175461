# Writes one ctest entry per GoogleTest suite of a built test binary; run
# after each link as
#   cmake -D TEST_EXECUTABLE=... -D WORKING_DIRECTORY=... -D ENVIRONMENT=...
#         -D OUTPUT=... -P suite_entries.cmake
# ctest then runs `binary --gtest_filter=Suite.*` for each; a failing case is
# named in that entry's output. Used where a process start is dear (under the
# sanitizers a start costs about 0.06 s, and a case mostly less).
if(NOT EXISTS "${TEST_EXECUTABLE}")
  message(FATAL_ERROR "${TEST_EXECUTABLE}: no such test binary")
endif()
# The settings, NAME=VALUE, come joined by "|" (a ";" would split the
# argument on the way here).
string(REPLACE "|" ";" ENVIRONMENT "${ENVIRONMENT}")
foreach(setting IN LISTS ENVIRONMENT)
  string(REGEX MATCH "^([^=]+)=(.*)$" matched "${setting}")
  set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
endforeach()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE status
                TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${errors}")
endif()

set(entries "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot
  # (a typed suite's parameter follows after spaces); its cases are indented.
  if(line MATCHES "^([^ #]+)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND entries
           "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
           " ENVIRONMENT [==[${ENVIRONMENT}]==])\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${entries}")
