# The command-line front end and a coupler update through the program.
fenlowe_add_test(tst_cli SOURCES tst_cli.cpp firmware_fixtures.h signing_fixture.h LIBS fenlowe_sim Qt::Core)
add_dependencies(tst_cli fenlowe-cli)
