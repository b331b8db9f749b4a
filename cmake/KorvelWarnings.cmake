# Warnings are errors everywhere in our own code.
function(korvel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)
endfunction()

# One GoogleTest program per module; each test case becomes a ctest entry
# natively, the whole program one entry when run through an emulator.
function(korvel_add_gtest target)
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock)
  korvel_warnings(${target})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
