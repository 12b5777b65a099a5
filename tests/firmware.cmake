# Firmware packages: reader, flash image load, and `fenlowe-cli info`.
fenlowe_add_test(tst_package_reader SOURCES tst_package_reader.cpp firmware_fixtures.h LIBS fenlowe_firmware)
fenlowe_add_test(tst_firmware_image SOURCES tst_firmware_image.cpp firmware_fixtures.h LIBS fenlowe_firmware)
fenlowe_add_test(tst_cli_info SOURCES tst_cli_info.cpp firmware_fixtures.h signing_fixture.h LIBS fenlowe_cli fenlowe_sim Qt::Core)
add_dependencies(tst_cli_info fenlowe-cli)
fenlowe_add_test(tst_terminal_ui SOURCES tst_terminal_ui.cpp LIBS fenlowe_cli)
fenlowe_add_test(tst_package_signature SOURCES tst_package_signature.cpp firmware_fixtures.h signing_fixture.h
                 warning_capture.h LIBS fenlowe_firmware)
