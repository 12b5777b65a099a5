# The IO modules behind an Ethernet coupler: Modbus TCP with the ISP tunnel.
target_sources(fenlowe_sim PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/module_simulator.cpp
    ${CMAKE_CURRENT_LIST_DIR}/module_simulator.h)
