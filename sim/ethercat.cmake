# The EtherCAT slave segment and its raw-socket runner.
target_sources(fenlowe_sim PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/ethercat_segment.cpp ${CMAKE_CURRENT_LIST_DIR}/ethercat_segment.h
    ${CMAKE_CURRENT_LIST_DIR}/ethercat_simulator.cpp ${CMAKE_CURRENT_LIST_DIR}/ethercat_simulator.h)
