fenlowe_add_test(tst_ecat_sim SOURCES tst_ecat_sim.cpp veth_fixture.h LIBS fenlowe_sim)
# The suite also runs the program, inside a network namespace it makes.
add_dependencies(tst_ecat_sim fenlowe-devsim)
