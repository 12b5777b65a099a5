# The CANopen coupler behind its USB serial adapter, on a pseudo-terminal.
target_sources(fenlowe_sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cop_simulator.cpp ${CMAKE_CURRENT_LIST_DIR}/cop_simulator.h)
