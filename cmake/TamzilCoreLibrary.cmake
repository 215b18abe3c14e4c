# The project's own code (platform layers, bus, schema helpers and every subsystem of the
# host) compiles into one static library, tamzil_core; each folder adds its sources and
# the external libraries it needs. Batches of a unity build cannot span targets, and each
# batch compiles the templates its sources share (Asio's handlers and coroutines,
# protobuf, the JSON library, std) again: a library per subsystem meant a half-empty
# batch per subsystem, each paying that cost, where one library fills a few.
add_library(tamzil_core STATIC)
target_include_directories(tamzil_core PUBLIC "${PROJECT_SOURCE_DIR}")
tamzil_warnings(tamzil_core)

# A batch of the library or of the test program needs 2 to 3.5 GB to compile, more than
# a machine with little memory per core has: these batches get one job per 3 GB of
# memory, whatever the number of cores. The library's and the cases' batches take
# separate shares of it: ninja counts a pooled step against its pool as soon as it is
# ready, and the library's batches are ready first, so in one pool they held every
# place while the cases' batches, the longest steps, waited for the first to finish.
cmake_host_system_information(RESULT tamzil_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR tamzil_batch_jobs "${tamzil_memory_mb} / 3072")
math(EXPR tamzil_case_batch_jobs "${tamzil_batch_jobs} / 2")
math(EXPR tamzil_core_batch_jobs "${tamzil_batch_jobs} - ${tamzil_case_batch_jobs}")
foreach(jobs tamzil_case_batch_jobs tamzil_core_batch_jobs)
  if(${jobs} LESS 1)
    set(${jobs} 1)
  endif()
endforeach()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS tamzil_batches=${tamzil_core_batch_jobs}
  tamzil_case_batches=${tamzil_case_batch_jobs})
set_target_properties(tamzil_core PROPERTIES JOB_POOL_COMPILE tamzil_batches)
