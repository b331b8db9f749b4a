# Runs a program and passes only when it exits with 0 and its output matches
# EXPECT (a CMake regular expression). ctest's PASS_REGULAR_EXPRESSION alone
# ignores the exit code, so a crash after the expected line would pass.
#   cmake -DEXPECT=<regex> -P ExpectOutput.cmake <program> [arguments...]
set(command)
set(collect FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(collect)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} MATCHES "ExpectOutput\\.cmake$")
    set(collect TRUE)
  endif()
endforeach()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output
  ERROR_VARIABLE errors TIMEOUT 100)
message("${output}${errors}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "exit status ${status}")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "the output does not match: ${EXPECT}")
endif()
