# The workspace packages' cases, included from this folder's CMakeLists.txt.
target_sources(tamzil_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/WorkspaceSchemaTests.cpp
)
