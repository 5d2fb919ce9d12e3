# Saved views of lists.
add_executable(saved_views_tests ${CMAKE_CURRENT_LIST_DIR}/saved_views_test.cpp)
target_link_libraries(saved_views_tests PRIVATE corvanta_data corvanta_options
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(saved_views_tests DISCOVERY_TIMEOUT 60)
