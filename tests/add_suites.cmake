# Run after a test executable is built: lists its gtest suites and writes one
# CTest test per suite into OUTPUT, each running the suite's cases in a
# private network namespace of its own.
#   cmake -DRUNNER=... -DEXECUTABLE=... -DWORKING_DIR=... -DTIMEOUT=... -DOUTPUT=... -P add_suites.cmake
execute_process(COMMAND ${RUNNER} -- ${EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${result}): ${errors}")
endif()

set(tests "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suites start at the beginning of a line and end with a dot; cases are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND tests
      "add_test([=[${suite}]=] [==[${RUNNER}]==] -- [==[${EXECUTABLE}]==] "
      "[==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
      "TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${tests}")
