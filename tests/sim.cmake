fenlowe_add_test(tst_coupler_sim SOURCES tst_coupler_sim.cpp LIBS fenlowe_sim)
# The suite also runs the program.
add_dependencies(tst_coupler_sim fenlowe-devsim)
