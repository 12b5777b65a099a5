fenlowe_add_test(tst_module_sim SOURCES tst_module_sim.cpp test_net.h LIBS fenlowe_sim PkgConfig::MODBUS)
# The suite also runs the program.
add_dependencies(tst_module_sim fenlowe-devsim)
