fenlowe_add_test(tst_cop_transport SOURCES tst_cop_transport.cpp LIBS fenlowe_canopen fenlowe_sim util)
fenlowe_add_test(tst_cop_run SOURCES tst_cop_run.cpp firmware_fixtures.h LIBS fenlowe_canopen fenlowe_sim)
fenlowe_add_test(tst_cop_tab SOURCES tst_cop_tab.cpp firmware_fixtures.h LIBS fenlowe_canopen_tab fenlowe_sim)
fenlowe_add_test(tst_cli_cop SOURCES tst_cli_cop.cpp firmware_fixtures.h signing_fixture.h LIBS Qt::Core)
# The suite runs both programs.
add_dependencies(tst_cli_cop fenlowe-cli fenlowe-devsim)
