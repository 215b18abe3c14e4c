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

# Line tables are enough for sanitizer stack traces and keep objects small.
set(CMAKE_CXX_FLAGS_DEBUG "-g1 -O1")
set(CMAKE_C_FLAGS_DEBUG "-g1 -O1")

if(TAMZIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Our own code builds warning-free; generated code gets its own, quieter flags.
function(tamzil_warnings target)
  # g++ 12 misreads Boost.Asio's coroutine frame allocator (aligned new, sized delete)
  # as a mismatched pair in every awaitable; the pairing is correct.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror=return-type -Wno-mismatched-new-delete)
endfunction()
