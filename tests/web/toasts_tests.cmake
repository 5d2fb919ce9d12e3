# Toasts, error texts and problem reports: plain logic, and a test server for the browser tests.
add_executable(toast_tests
  ${CMAKE_CURRENT_LIST_DIR}/error_text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toast_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/problem_report_test.cpp)
target_link_libraries(toast_tests PRIVATE corvanta_web corvanta_options GTest::gtest_main
  nlohmann_json::nlohmann_json)
gtest_discover_tests(toast_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

add_executable(corvanta-web-toasts-preview ${CMAKE_CURRENT_LIST_DIR}/toasts_preview_server.cpp)
target_link_libraries(corvanta-web-toasts-preview PRIVATE corvanta_web corvanta_options)
