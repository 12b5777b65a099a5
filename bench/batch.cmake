# A batch of eight coupler rows with --jobs 1 and --jobs 8.
add_executable(bench_batch ${CMAKE_CURRENT_LIST_DIR}/bench_batch.cpp)
target_link_libraries(bench_batch PRIVATE fenlowe_sim fenlowe_firmware Qt::Core)
add_dependencies(bench_batch fenlowe-cli)
