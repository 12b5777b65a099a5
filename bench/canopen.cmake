# A 128 KiB CANopen write and read-back against the simulator on a pty, and bare pty round trips.
add_executable(bench_canopen_transfer ${CMAKE_CURRENT_LIST_DIR}/bench_canopen_transfer.cpp)
target_link_libraries(bench_canopen_transfer PRIVATE fenlowe_canopen fenlowe_sim util)
