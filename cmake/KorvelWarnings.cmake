# Warnings are errors everywhere in our own code. Code that Qt's tools
# generate into the build tree (moc, QML type registration, compiled QML) is
# left to the compiler's defaults.
set(KORVEL_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Werror
  # GCC 12 reports impossible overlaps in inlined std::string appends at -O3
  # (a known false positive of -Wrestrict).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

# Applied when the directory has been read, so that sources added to the
# target after the call are covered too.
function(korvel_warnings target)
  # Deferred arguments are expanded when the call runs: bake the name in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL _korvel_apply_warnings [[${target}]])")
endfunction()

function(_korvel_apply_warnings target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} generated)
    if(NOT generated)
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
        ${KORVEL_WARNING_FLAGS})
    endif()
  endforeach()
endfunction()

# One GoogleTest program per module; each test case becomes a ctest entry
# natively, the whole program one entry when run through an emulator.
# OWN_MAIN: the program brings its own main() (for example one that creates
# the Qt application object) instead of GoogleTest's.
function(korvel_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN" "" "")
  if(arg_OWN_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock)
  endif()
  korvel_warnings(${target})
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
  korvel_check_tests_listed(${target})
endfunction()

# A ctest entry that fails when the program lists no GoogleTest case, for
# programs registered as a whole (under an emulator, or through a wrapper).
function(korvel_check_tests_listed target)
  add_test(NAME ${target}.lists_tests
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
      "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
      -P ${PROJECT_SOURCE_DIR}/cmake/CheckTestsListed.cmake)
  set_tests_properties(${target}.lists_tests PROPERTIES TIMEOUT 90)
endfunction()
