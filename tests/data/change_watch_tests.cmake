# The change watch against the backend tests' server on loopback (its registry has two tables
# with a change feed) in the backend tests' world of two workspaces.
add_executable(data_watch_tests ${CMAKE_CURRENT_LIST_DIR}/change_watch_test.cpp)
target_link_libraries(data_watch_tests PRIVATE corvanta_data corvanta_options backend_test_world
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(data_watch_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
