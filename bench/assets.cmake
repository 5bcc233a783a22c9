# Serving from the compiled-in asset map against reading the plain file.
add_executable(bench_assets ${CMAKE_CURRENT_LIST_DIR}/assets_bench.cpp)
target_link_libraries(bench_assets PRIVATE vellor_core)
target_compile_definitions(bench_assets PRIVATE VELLOR_DIST_DIR="${PROJECT_SOURCE_DIR}/dist")
