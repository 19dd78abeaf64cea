# Shared helpers for the targets under src/.

# The pinned real peers of tests/peers live outside the tree, in the folder tools/peers installs
# them into: the cache root, then the SHA-256 of the lock file. ctest hands it to every test in
# ORBRAND_PEERS.
set(_orbrand_peers_lock ${CMAKE_SOURCE_DIR}/tests/peers/package-lock.json)
if(DEFINED ENV{ORBRAND_PEERS_CACHE} AND NOT "$ENV{ORBRAND_PEERS_CACHE}" STREQUAL "")
  set(_orbrand_peers_root "$ENV{ORBRAND_PEERS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_orbrand_peers_root "$ENV{XDG_CACHE_HOME}/orbrand/peers")
else()
  set(_orbrand_peers_root "$ENV{HOME}/.cache/orbrand/peers")
endif()
if(EXISTS ${_orbrand_peers_lock})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_orbrand_peers_lock})
  file(SHA256 ${_orbrand_peers_lock} _orbrand_peers_sum)
  set(ORBRAND_PEERS_DIR "${_orbrand_peers_root}/${_orbrand_peers_sum}")
else()
  set(ORBRAND_PEERS_DIR "${_orbrand_peers_root}/none")
endif()

# A test program's own sources are compiled for a quick build rather than quick code: the
# libraries under test keep their optimisation, and most of a test file's compile time went to
# optimising and describing the test bodies themselves (about half of it, on two cores the larger
# part of `make test`). Line tables stay for backtraces; ORBRAND_KEEP_DEBUG keeps full debug
# information for a debugger.
function(orbrand_test_compile_options name)
  if(ORBRAND_KEEP_DEBUG)
    target_compile_options(${name} PRIVATE -Og)
  else()
    target_compile_options(${name} PRIVATE -Og -g1)
  endif()
endfunction()

# orbrand_tests(<target> SOURCES ... LIBS ...): one GoogleTest program, tests discovered by ctest.
function(orbrand_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  orbrand_test_compile_options(${name})
  # The tree's folders come from testing_support (source_dir, binary_dir), not from definitions
  # here: a test file then compiles the same in every clone, and the compiler cache serves it.
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # Each test is labelled with its program, so a build of a few programs runs just those (make tsan).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "ORBRAND_TEST=1"
    ENVIRONMENT_MODIFICATION "ORBRAND_PEERS=set:${ORBRAND_PEERS_DIR}" LABELS ${name})
endfunction()

# orbrand_bench(<target> SOURCES ... LIBS ...): a Google Benchmark program; built, never run by ctest.
function(orbrand_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
