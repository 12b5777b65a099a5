fenlowe_add_test(tst_module_wire SOURCES tst_module_wire.cpp test_net.h LIBS fenlowe_module)
