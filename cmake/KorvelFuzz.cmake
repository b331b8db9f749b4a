# korvel_add_fuzzer(<target> TEST <test name> CORPUS <seed folder>
#                   SOURCES <files...> LIBRARIES <targets...>)
# A libFuzzer program over the given sources and, in test builds, a bounded
# run of it in the test suite (bench/fuzz.sh runs them longer): new inputs go
# to the build tree, the seeds in the source tree stay as they are.
function(korvel_add_fuzzer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST;CORPUS" "SOURCES;LIBRARIES")
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  korvel_warnings(${target})
  if(KORVEL_BUILD_TESTS)
    set(found ${CMAKE_CURRENT_BINARY_DIR}/corpus/${arg_TEST})
    file(MAKE_DIRECTORY ${found})
    add_test(NAME ${arg_TEST}
      COMMAND ${target} -max_total_time=${KORVEL_FUZZ_SECONDS} -max_len=4096 -rss_limit_mb=2048
        -print_final_stats=1 ${found} ${arg_CORPUS})
    set_tests_properties(${arg_TEST} PROPERTIES TIMEOUT 120)
  endif()
endfunction()
