# The randomised tests of the parsers of outside input (fuzz_test.cpp). The parsers' sources
# are compiled into the test itself with AddressSanitizer and UndefinedBehaviorSanitizer; the
# rest of the backend comes from the library as built. A short run (well under a minute) is
# part of every test run.
set(_backend_src ${CMAKE_CURRENT_SOURCE_DIR}/../../backend/src)
add_executable(backend_fuzz_tests
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_test.cpp
  ${_backend_src}/query.cpp
  ${_backend_src}/json_input.cpp
  ${_backend_src}/sql.cpp)
target_include_directories(backend_fuzz_tests PRIVATE ${_backend_src})
set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
target_compile_options(backend_fuzz_tests PRIVATE ${_sanitize})
target_link_options(backend_fuzz_tests PRIVATE ${_sanitize})
target_link_libraries(backend_fuzz_tests PRIVATE corvanta_backend_core corvanta_options
  GTest::gtest_main nlohmann_json::nlohmann_json)
gtest_discover_tests(backend_fuzz_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 60 LABELS fuzz)
