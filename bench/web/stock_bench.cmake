# The stock page against a backend with 10,000 instruments.
add_executable(bench_stock ${CMAKE_CURRENT_LIST_DIR}/stock_bench.cpp)
target_link_libraries(bench_stock PRIVATE corvanta_web corvanta_options benchmark::benchmark benchmark::benchmark_main
  nlohmann_json::nlohmann_json)
target_compile_definitions(bench_stock PRIVATE
  CORVANTA_BENCH_BACKEND="$<TARGET_FILE:corvanta-backend>")
add_dependencies(bench_stock corvanta-backend)
