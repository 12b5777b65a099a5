# The standards' code tables behind what a device said.
fenlowe_add_test(tst_device_codes SOURCES tst_device_codes.cpp LIBS fenlowe_core)
