# What the tabs share beside the update dialogs: the dotted IPv4 address and the
# firmware folder listing.
fenlowe_add_test(tst_ipv4_address SOURCES tst_ipv4_address.cpp LIBS fenlowe_core Qt::Core)
fenlowe_add_test(tst_firmware_folder SOURCES tst_firmware_folder.cpp LIBS fenlowe_ui Qt::Widgets)
