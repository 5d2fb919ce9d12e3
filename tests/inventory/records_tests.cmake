# Creating, editing and deleting instruments against the real backend on loopback.
add_executable(inventory_record_tests records_test.cpp)
target_link_libraries(inventory_record_tests PRIVATE corvanta_inventory corvanta_data corvanta_lib
  corvanta_test_workspace
  corvanta_options GTest::gtest_main)
target_compile_definitions(inventory_record_tests PRIVATE
  CORVANTA_BACKEND_BIN="$<TARGET_FILE:corvanta-backend>")
add_dependencies(inventory_record_tests corvanta-backend)
gtest_discover_tests(inventory_record_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
