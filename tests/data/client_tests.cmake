# The backend client over a scripted transport, and the entity client against the real
# backend started on loopback (corvanta-backend serve, seeded with its operator commands).
add_executable(data_client_tests
  ${CMAKE_CURRENT_LIST_DIR}/backend_client_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entity_client_test.cpp)
target_link_libraries(data_client_tests PRIVATE corvanta_data corvanta_options corvanta_test_support
  nlohmann_json::nlohmann_json GTest::gtest_main)
target_compile_definitions(data_client_tests PRIVATE
  CORVANTA_BACKEND_BIN="$<TARGET_FILE:corvanta-backend>")
add_dependencies(data_client_tests corvanta-backend)
gtest_discover_tests(data_client_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
