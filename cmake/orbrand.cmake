# Shared helpers for the targets under src/.

# orbrand_tests(<target> SOURCES ... LIBS ...): one GoogleTest program, tests discovered by ctest.
function(orbrand_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ORBRAND_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORBRAND_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "ORBRAND_TEST=1")
endfunction()

# orbrand_bench(<target> SOURCES ... LIBS ...): a Google Benchmark program; built, never run by ctest.
function(orbrand_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
