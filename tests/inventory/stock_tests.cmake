# The stock list's pure logic.
add_executable(stock_tests ${CMAKE_CURRENT_LIST_DIR}/stock_filters_test.cpp)
target_link_libraries(stock_tests PRIVATE corvanta_inventory corvanta_options
  nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(stock_tests DISCOVERY_TIMEOUT 60)
