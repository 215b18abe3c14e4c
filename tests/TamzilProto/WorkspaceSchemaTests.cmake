# The workspace packages' suite, included from this folder's CMakeLists.txt.
tamzil_test_suite(tamzil_proto_workspace_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/WorkspaceSchemaTests.cpp
  LIBRARIES tamzil_proto tamzil_test_schema_sampler)
