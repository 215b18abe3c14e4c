# The project's own code (platform layers, bus, schema helpers and every subsystem of the
# host) compiles into one static library, tamzil_core; each folder adds its sources and
# the external libraries it needs. Batches of a unity build cannot span targets, and each
# batch compiles the templates its sources share (Asio's handlers and coroutines,
# protobuf, the JSON library, std) again: a library per subsystem meant a half-empty
# batch per subsystem, each paying that cost, where one library fills a few.
add_library(tamzil_core STATIC)
target_include_directories(tamzil_core PUBLIC "${PROJECT_SOURCE_DIR}")
tamzil_warnings(tamzil_core)
