# The test programs, made in the top folder before the library: ninja prefers the ready
# steps written first, so the precompiled header every test batch waits for is built at
# the start rather than after the schema's compilations. The folders under tests/ add
# the cases' sources.
include("${PROJECT_SOURCE_DIR}/tests/FixtureTests.cmake")

# Shared helpers of every test program: the nats-server fixture, temporary folders, and
# (added from tests/Platform) the loopback HTTPS server and the private system services.
add_library(tamzil_test_support
  "${PROJECT_SOURCE_DIR}/tests/support/ChosenPid.cpp"
  "${PROJECT_SOURCE_DIR}/tests/support/FuseMirror.cpp"
  "${PROJECT_SOURCE_DIR}/tests/support/NatsTestServer.cpp"
  "${PROJECT_SOURCE_DIR}/tests/support/TemporaryDirectory.cpp"
  "${PROJECT_SOURCE_DIR}/tests/support/TestCertificate.cpp"
  "${PROJECT_SOURCE_DIR}/tests/support/TestMain.cpp"
)
target_include_directories(tamzil_test_support PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(tamzil_test_support PUBLIC tamzil_core GTest::gtest GTest::gmock PkgConfig::NATS Boost::headers OpenSSL::Crypto Threads::Threads)
target_precompile_headers(tamzil_test_support PUBLIC <gtest/gtest.h> <string> <vector> <optional>
  "${PROJECT_SOURCE_DIR}/Platform/Text/JsonTemplates.hpp")
tamzil_warnings(tamzil_test_support)

# The check that no disk call runs on a thread that calls share (the I/O loops and the main
# executor, marked by Platform/Files/DiskCallRestriction): its functions, defined in each test
# program, stand in front of the C library's for every caller, the shared libraries included.
# Apart from the batches and the precompiled header: it defines the C library's own names.
target_sources(tamzil_test_support PRIVATE "${PROJECT_SOURCE_DIR}/tests/support/DiskCallCheck.cpp")
set_source_files_properties("${PROJECT_SOURCE_DIR}/tests/support/DiskCallCheck.cpp" TARGET_DIRECTORY tamzil_test_support
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
# With TAMZIL_DISK_CALL_CHECK=report a finding is said on standard error (and in
# TAMZIL_DISK_CALL_LOG) without failing its case; TAMZIL_DISK_CALL_STACKS=1 adds its stack.

# The FUSE file system the disk cases hang, slow or fail (tests/support/FuseMirror.hpp drives it).
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
add_executable(tamzil-test-fuse-mirror "${PROJECT_SOURCE_DIR}/tests/support/FuseMirrorProgram.cpp")
target_link_libraries(tamzil-test-fuse-mirror PRIVATE PkgConfig::FUSE3 Threads::Threads)
tamzil_warnings(tamzil-test-fuse-mirror)
add_dependencies(tamzil_test_support tamzil-test-fuse-mirror)
target_compile_definitions(tamzil_test_support PUBLIC TAMZIL_TEST_FUSE_MIRROR="$<TARGET_FILE:tamzil-test-fuse-mirror>")

# Each group of fixtures runs in a process of its own. A position-independent test program spends
# a second at each start applying millions of relocations to the sanitizers' tables
# (over 100 MB); linked at a fixed address it has none to apply.
function(tamzil_test_program target)
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# tamzil_test_suite(<name> SOURCES ... LIBRARIES ... [COST n] [RESOURCE_LOCK lock] [ALONE regex] [SERIAL regex]): a test
# program, each fixture registered with CTest when the tests run, not at build time.
# Fixtures holding the same lock never run side by side.
function(tamzil_test_suite name)
  cmake_parse_arguments(SUITE "" "COST;RESOURCE_LOCK;ALONE;SERIAL" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${SUITE_SOURCES})
  target_link_libraries(${name} PRIVATE tamzil_test_support ${SUITE_LIBRARIES})
  target_precompile_headers(${name} REUSE_FROM tamzil_test_support)
  tamzil_warnings(${name})
  tamzil_sanitizer_defaults(${name})
  tamzil_test_program(${name})
  tamzil_fixture_tests(${name} COST "${SUITE_COST}" RESOURCE_LOCK "${SUITE_RESOURCE_LOCK}" ALONE "${SUITE_ALONE}"
    SERIAL "${SUITE_SERIAL}")
endfunction()

# The cases of every subsystem compile into one program, tamzil_tests, each folder adding
# its sources: its unity batches span the subsystems, so the templates the cases share
# (gtest, Asio, protobuf) are compiled for a few batches instead of once per suite.
# The fixtures that talk to a private D-Bus daemon (the Secret Service, logind, the power
# helper) each keep a process of their own: GLib holds one session-bus connection per
# process, which would outlive the daemon of the fixture before.
tamzil_test_suite(tamzil_tests ALONE
  "^(GenericPasswordSearch.*|ChosenKeychain.*|AuthServiceSilentKeychain.*|AuthServiceSessionBusReturn.*|AgentDetection.*|AgentCredentialsService.*|AgentUsageService.*|CodexAppServerUsage.*|CodexWindow.*|ClaudeUsage.*|CopilotUsage.*|CursorUsage.*|SecretServiceUsage.*|AgentsFamily.*|Logind.*|SystemdUnitRegistration|PowerHelper.*)$"
  # Cases that change a machine-wide setting (the next pid) run with nothing beside them.
  SERIAL "^(AgentRunEngineMachineWidePidTest|HeldDescendantsMachineWidePidTest|InstancesMachineWidePidTest|ProcessTreeMachineWidePidTest|SystemFamilyMachineWidePidTest)$")
set_target_properties(tamzil_tests PROPERTIES JOB_POOL_COMPILE tamzil_case_batches)
# Two of those fixtures in one process, in the order that once failed: a Secret Service
# session leaves nothing behind that the next one would read.
add_test(NAME SecretServiceSessionsInOneProcess
  COMMAND tamzil_tests "--gtest_filter=AgentDetectionTest.*:SecretServiceUsageTest.*")
set_tests_properties(SecretServiceSessionsInOneProcess PROPERTIES TIMEOUT 300
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1")

# The cases that run the host program itself, or that the running program would disturb
# (it reaps the managed services of this user whose host has gone, the stand-ins of the
# environment cases among them), so these cases never run side by side; one after
# another they are the longest chain of the run, so they start first.
tamzil_test_suite(tamzil_host_program_tests COST 1000 RESOURCE_LOCK tamzil_host_program)

