# Problem reports (table, screenshot bucket, report-problem) against a real service on loopback,
# on SQLite and on the PostgreSQL test cluster of this folder.
add_executable(problem_report_tests ${CMAKE_CURRENT_LIST_DIR}/problem_report_test.cpp)
target_link_libraries(problem_report_tests PRIVATE corvanta_backend_core corvanta_test_postgres corvanta_options
  GTest::gtest_main nlohmann_json::nlohmann_json)
gtest_discover_tests(problem_report_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300
             ENVIRONMENT "CORVANTA_TEST_PG_STATE=${_pg_state}"
             FIXTURES_REQUIRED backend_pg)
