# The dealer frame's navigation preferences and the language choice.
add_executable(web_navigation_tests navigation_test.cpp frame_language_test.cpp)
target_link_libraries(web_navigation_tests PRIVATE corvanta_web corvanta_options GTest::gtest_main
  nlohmann_json::nlohmann_json)
gtest_discover_tests(web_navigation_tests DISCOVERY_TIMEOUT 60)
