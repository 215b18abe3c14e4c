# tamzil_fixture_tests(<target> [COST n] [RESOURCE_LOCK lock] [ALONE regex] [SERIAL regex]): registers the GoogleTest
# cases of a test program with CTest, a few fixtures to a test. Each test program start
# costs up to a second under the sanitizers (their tables are registered at start and
# scanned for leaks at exit, and every case of the project is in the one program), so
# the fixtures of a group share one process instead of paying it each; a group holds
# about TAMZIL_CASES_PER_PROCESS cases, enough groups for CTest to keep every core busy.
# The program is listed when the tests run, not when it is built, as
# gtest_discover_tests does. Fixtures whose names match the ALONE expression keep a
# process of their own; those matching SERIAL too, and no other test runs beside them
# (for a case that changes a machine-wide setting).
set(TAMZIL_CASES_PER_PROCESS 16 CACHE STRING "Cases of a test program one CTest test runs, at most (a larger fixture runs alone)")
function(tamzil_fixture_tests target)
  cmake_parse_arguments(FIXTURES "" "COST;RESOURCE_LOCK;ALONE;SERIAL" "" ${ARGN})
  if(NOT FIXTURES_COST)
    set(FIXTURES_COST 0)
  endif()
  # A time limit for all the cases of a group together, and leak checks.
  set(properties "TIMEOUT 300 ENVIRONMENT [==[ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1]==]")
  if(FIXTURES_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK [==[${FIXTURES_RESOURCE_LOCK}]==]")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_fixtures.cmake")
  file(GENERATE OUTPUT "${script}" CONTENT "set(program [==[$<TARGET_FILE:${target}>]==])
set(extra_cost ${FIXTURES_COST})
set(cases_per_process ${TAMZIL_CASES_PER_PROCESS})
set(alone [==[${FIXTURES_ALONE}]==])
set(serial [==[${FIXTURES_SERIAL}]==])
macro(add_fixture_properties name)
  set_tests_properties(\"\${name}\" PROPERTIES ${properties})
endmacro()
include([==[${PROJECT_SOURCE_DIR}/tests/FixtureTestsAdd.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
