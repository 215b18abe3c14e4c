# tamzil_fixture_tests(<target> [COST n] [RESOURCE_LOCK lock]): registers the GoogleTest
# cases of a test program with CTest, one test per fixture. Each test program start
# costs up to a second under the sanitizers (their tables are registered at start and
# scanned for leaks at exit), so the cases of a fixture share one process instead of
# paying it each; the fixture is the unit CTest runs side by side. The program is
# listed when the tests run, not when it is built, as gtest_discover_tests does.
function(tamzil_fixture_tests target)
  cmake_parse_arguments(FIXTURES "" "COST;RESOURCE_LOCK" "" ${ARGN})
  if(NOT FIXTURES_COST)
    set(FIXTURES_COST 0)
  endif()
  # A time limit for all the cases of a fixture together, and leak checks.
  set(properties "TIMEOUT 300 ENVIRONMENT [==[ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1]==]")
  if(FIXTURES_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK [==[${FIXTURES_RESOURCE_LOCK}]==]")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_fixtures.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "set(program [==[$<TARGET_FILE:${target}>]==])
set(extra_cost ${FIXTURES_COST})
macro(add_fixture_properties name)
  set_tests_properties(\"\${name}\" PROPERTIES ${properties})
endmacro()
include([==[${PROJECT_SOURCE_DIR}/tests/FixtureTestsAdd.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
