# The scan command: its ranges in-process, a scan of simulated devices through the program.
fenlowe_add_test(tst_scan SOURCES tst_scan.cpp firmware_fixtures.h test_net.h LIBS fenlowe_sim fenlowe_cli Qt::Core)
add_dependencies(tst_scan fenlowe-cli)
