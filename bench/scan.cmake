# A /24 scan: 4 couplers, 10 addresses that accept and never answer, the rest refusing.
add_executable(bench_scan ${CMAKE_CURRENT_LIST_DIR}/bench_scan.cpp)
target_link_libraries(bench_scan PRIVATE fenlowe_sim fenlowe_core Qt::Core)
add_dependencies(bench_scan fenlowe-cli)
