# The EtherCAT slave segment and its raw-socket runner.
target_sources(fenlowe_sim PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ecat_segment.cpp ${CMAKE_CURRENT_LIST_DIR}/ecat_segment.h
    ${CMAKE_CURRENT_LIST_DIR}/ecat_simulator.cpp ${CMAKE_CURRENT_LIST_DIR}/ecat_simulator.h)
