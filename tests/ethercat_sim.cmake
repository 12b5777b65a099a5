fenlowe_add_test(tst_ethercat_sim SOURCES tst_ethercat_sim.cpp veth_fixture.h LIBS fenlowe_sim)
# The suite also runs the program, inside a network namespace it makes.
add_dependencies(tst_ethercat_sim fenlowe-devsim)
