# Updates interrupted from outside, then run again, for every family that has
# a simulator; the killed runs go through fenlowe-cli.
fenlowe_add_test(tst_recovery SOURCES tst_recovery.cpp firmware_fixtures.h
  LIBS fenlowe_coupler fenlowe_module fenlowe_canopen fenlowe_ethercat fenlowe_sim)
add_dependencies(tst_recovery fenlowe-cli)
