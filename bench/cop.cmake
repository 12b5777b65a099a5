# A 128 KiB CANopen write and read-back against the simulator on a pty, and bare pty round trips.
add_executable(bench_cop_transfer ${CMAKE_CURRENT_LIST_DIR}/bench_cop_transfer.cpp)
target_link_libraries(bench_cop_transfer PRIVATE fenlowe_canopen fenlowe_sim util)
