fenlowe_add_test(tst_ecat_frame SOURCES tst_ecat_frame.cpp LIBS fenlowe_ethercat)
fenlowe_add_test(tst_ecat_master SOURCES tst_ecat_master.cpp ecat_inprocess_link.h LIBS fenlowe_ethercat fenlowe_sim)
fenlowe_add_test(tst_ecat_tab SOURCES tst_ecat_tab.cpp ecat_inprocess_link.h LIBS fenlowe_ethercat_tab fenlowe_sim)
# Runs fenlowe-devsim in a network namespace of its own; skips without root.
fenlowe_add_test(tst_ecat_veth SOURCES tst_ecat_veth.cpp veth_fixture.h signing_fixture.h LIBS fenlowe_ethercat)
add_dependencies(tst_ecat_veth fenlowe-cli)
if(TARGET fenlowe-devsim)
  add_dependencies(tst_ecat_veth fenlowe-devsim)
endif()
