# Fails when a GoogleTest program lists no test. A program whose tests were
# all lost (a source left out of the build, a registration gone) would
# otherwise count as passed with nothing run, whole or through discovery.
#   cmake -DPROGRAM=<file> [-DEMULATOR=<runner>] -P CheckTestsListed.cmake
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} --gtest_list_tests
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
# Test names are the indented lines under their suite.
string(REGEX MATCH "(^|\n)  [A-Za-z_][A-Za-z0-9_/]*" found "${listing}")
if(NOT found)
  message(FATAL_ERROR "${PROGRAM} registers no tests:\n${listing}")
endif()
