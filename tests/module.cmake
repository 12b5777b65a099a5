fenlowe_add_test(tst_module_wire SOURCES tst_module_wire.cpp test_net.h LIBS fenlowe_module)
fenlowe_add_test(tst_module_run SOURCES tst_module_run.cpp firmware_fixtures.h test_net.h LIBS fenlowe_module fenlowe_sim)
fenlowe_add_test(tst_module_tab SOURCES tst_module_tab.cpp firmware_fixtures.h test_net.h LIBS fenlowe_module_tab fenlowe_sim)
# The suite runs both programs.
fenlowe_add_test(tst_module_cli SOURCES tst_module_cli.cpp firmware_fixtures.h signing_fixture.h test_net.h LIBS fenlowe_core Qt::Core)
add_dependencies(tst_module_cli fenlowe-cli fenlowe-devsim)
