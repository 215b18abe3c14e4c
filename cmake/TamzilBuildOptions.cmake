# Compiler launcher, warnings and sanitizers shared by every target of the project.

option(TAMZIL_BUILD_TESTS "Build the test suite" ON)
option(TAMZIL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# Line tables are enough for sanitizer stack traces and keep objects small. Under the
# sanitizers the optimiser doubled the compile time of coroutine-heavy files; the tests
# wait on servers and child processes, not on the CPU, so Debug builds are unoptimised.
set(CMAKE_CXX_FLAGS_DEBUG "-g1 -O0")
set(CMAKE_C_FLAGS_DEBUG "-g1 -O0")

# Some libraries (glib through pkg-config) add -pthread to their users. Every target
# compiles with it, so that all of them can share one precompiled header.
add_compile_options(-pthread)

# Each library and test suite is compiled in batches of sources: the templates they
# share (Asio's coroutines, protobuf, gtest) are instantiated and compiled once per
# batch instead of once per file. Sources must therefore not clash when put together.
# A batch of 32 sources keeps one compiler near 2 GB of memory.
option(TAMZIL_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(TAMZIL_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per batch of a unity build (0: a whole target)")
set(CMAKE_UNITY_BUILD ${TAMZIL_UNITY_BUILD})
set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TAMZIL_UNITY_BATCH_SIZE})

# mold links the test programs several times faster than ld.bfd.
find_program(TAMZIL_MOLD mold)
if(TAMZIL_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Every report ends the process. The vptr check alone is recoverable in the code: on a miss of
# its type cache it probes memory through a pipe, which fails at the descriptor limit and makes a
# false report; a run at that limit can then go on (UBSAN_OPTIONS=halt_on_error=0), while every
# other run still ends at it, through the default below.
if(TAMZIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-recover=vptr
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tamzil_sanitizer_defaults(<target>): in the sanitized build, the program's defaults for
# UndefinedBehaviorSanitizer (halt_on_error=1), which the environment's UBSAN_OPTIONS overrides.
function(tamzil_sanitizer_defaults target)
  if(NOT TAMZIL_SANITIZE)
    return()
  endif()
  set(source "${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp")
  target_sources(${target} PRIVATE "${source}")
  set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# Our own code builds warning-free; generated code gets its own, quieter flags.
function(tamzil_warnings target)
  # Designated initializers leave fields to their defaults on purpose, and libstdc++ 12
  # calls its own deprecated get_temporary_buffer at every stable_sort.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror=return-type
    -Wno-missing-field-initializers -Wno-deprecated-declarations)
endfunction()
