fenlowe_add_test(tst_canopen_transport SOURCES tst_canopen_transport.cpp LIBS fenlowe_canopen fenlowe_sim util)
fenlowe_add_test(tst_canopen_run SOURCES tst_canopen_run.cpp firmware_fixtures.h LIBS fenlowe_canopen fenlowe_sim)
fenlowe_add_test(tst_canopen_tab SOURCES tst_canopen_tab.cpp firmware_fixtures.h LIBS fenlowe_canopen_tab fenlowe_sim)
fenlowe_add_test(tst_cli_canopen SOURCES tst_cli_canopen.cpp firmware_fixtures.h signing_fixture.h LIBS Qt::Core)
# The suite runs both programs.
add_dependencies(tst_cli_canopen fenlowe-cli fenlowe-devsim)
