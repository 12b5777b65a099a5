fenlowe_add_test(tst_cop_sim SOURCES tst_cop_sim.cpp LIBS fenlowe_sim)
# The suite also runs the program.
add_dependencies(tst_cop_sim fenlowe-devsim)
