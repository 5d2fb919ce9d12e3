# The offline copy's and the outbox's pages against the real backend behind a relay the test
# cuts (the review, the header's state, the sign-out question, the network wording).
add_executable(web_offline_pages_tests offline_pages_test.cpp)
target_link_libraries(web_offline_pages_tests PRIVATE corvanta_web corvanta_options
  corvanta_test_workspace GTest::gtest_main nlohmann_json::nlohmann_json)
target_compile_definitions(web_offline_pages_tests PRIVATE
  CORVANTA_BACKEND_BIN="$<TARGET_FILE:corvanta-backend>")
add_dependencies(web_offline_pages_tests corvanta-backend)
gtest_discover_tests(web_offline_pages_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
