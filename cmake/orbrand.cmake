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

# A test program's files are compiled a few to a unit: the files of one program include mostly the
# same headers (the daemon's, Asio, GoogleMock), and parsing and instantiating them once per unit
# instead of once per file takes about 40% off the program's compile time. A unit names its files
# relative to the source root, which joins the program's include path (no header of the tree is
# found there), so it reads the same in every clone and the compiler cache serves another clone. Files with compile definitions or
# options of their own stay alone. ORBRAND_TEST_UNITY_BATCH=1 compiles every file alone.
set(ORBRAND_TEST_UNITY_BATCH 8 CACHE STRING "test files compiled together in one unit (1: each alone)")
# The programs whose files give file-local helpers, aliases, `using` declarations or macros the
# same names (which one unit would see twice) keep each file alone.
set(ORBRAND_TEST_FILES_ALONE
  base_tests orbrand_browser_tests orbrand_connectors_gmail_tests
  orbrand_connectors_testpost_tests orbrand_connectors_tests orbrand_engine_agent_tests
  orbrand_engine_calendar_social_tests orbrand_engine_documents_tests orbrand_engine_prepare_tests
  orbrand_engine_shared_tests orbrand_engine_tests orbrand_ipc_pack_tests
  orbrand_ipc_routine_tests orbrand_ipc_tests orbrand_listen_tests orbrand_store_bots_tests
  orbrand_store_routines_tests orbrand_tests orbrandd_lifecycle_tests
  orbrandd_shadow_end_to_end_tests orbrandd_turn_tests tavik_provider_rpc_tests)
# Writes the files of one batch as one unit, or leaves a lone file as it is.
function(_orbrand_test_unit name index files out)
  list(LENGTH files _count)
  if(_count EQUAL 1)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  set(_content "// The test files compiled in this unit.\n")
  foreach(_file IN LISTS files)
    file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_file})
    string(APPEND _content "#include \"${_relative}\"\n")
  endforeach()
  set(_unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_units/unit_${index}.cpp)
  file(CONFIGURE OUTPUT ${_unit} CONTENT "${_content}")
  set(${out} ${_unit} PARENT_SCOPE)
endfunction()

function(_orbrand_test_unity name)
  if(name IN_LIST ORBRAND_TEST_FILES_ALONE)
    return()
  endif()
  get_target_property(_sources ${name} SOURCES)
  set(_kept "")
  set(_batch "")
  set(_units 0)
  foreach(_source IN LISTS _sources)
    get_filename_component(_path ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${_path} NORMALIZE _inside)
    get_source_file_property(_definitions ${_source} COMPILE_DEFINITIONS)
    get_source_file_property(_options ${_source} COMPILE_OPTIONS)
    if(NOT _source MATCHES "\\.cpp$" OR NOT _inside OR _definitions OR _options)
      list(APPEND _kept ${_source})
      continue()
    endif()
    list(APPEND _batch ${_path})
    list(LENGTH _batch _count)
    if(_count EQUAL ORBRAND_TEST_UNITY_BATCH)
      _orbrand_test_unit(${name} ${_units} "${_batch}" _unit)
      list(APPEND _kept ${_unit})
      math(EXPR _units "${_units} + 1")
      set(_batch "")
    endif()
  endforeach()
  if(_batch)
    _orbrand_test_unit(${name} ${_units} "${_batch}" _unit)
    list(APPEND _kept ${_unit})
  endif()
  set_property(TARGET ${name} PROPERTY SOURCES ${_kept})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # Included into a unit, a test file counts as a header to the compiler, which then warns of
  # file-local types in the templates it instantiates; in a file of its own that is no fault.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
endfunction()

# orbrand_tests(<target> SOURCES ... LIBS ...): one GoogleTest program, tests discovered by ctest.
function(orbrand_tests name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  orbrand_test_compile_options(${name})
  # At the end of the folder, so that sources added to the program later are grouped too.
  if(ORBRAND_TEST_UNITY_BATCH GREATER 1)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _orbrand_test_unity [[${name}]])")
  endif()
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
