fenlowe_add_test(tst_canopen_sim SOURCES tst_canopen_sim.cpp LIBS fenlowe_sim)
# The suite also runs the program.
add_dependencies(tst_canopen_sim fenlowe-devsim)
