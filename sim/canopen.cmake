# The CANopen coupler behind its USB serial adapter, on a pseudo-terminal.
target_sources(fenlowe_sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/canopen_simulator.cpp ${CMAKE_CURRENT_LIST_DIR}/canopen_simulator.h)

# fenlowe-devsim cop expects the deployment's keys unless told otherwise.
foreach(_key COMMAND PROGRAMMING)
  if(DEFINED FENLOWE_COP_${_key}_KEY AND NOT "${FENLOWE_COP_${_key}_KEY}" STREQUAL "")
    set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/devsim_canopen.cpp APPEND PROPERTY
      COMPILE_DEFINITIONS "FENLOWE_DEVSIM_COP_${_key}_KEY=\"${FENLOWE_COP_${_key}_KEY}\"")
  endif()
endforeach()
