add_executable(bench_toasts ${CMAKE_CURRENT_LIST_DIR}/toasts_bench.cpp)
target_link_libraries(bench_toasts PRIVATE corvanta_web corvanta_options benchmark::benchmark)
