fenlowe_add_test(tst_ethercat_frame SOURCES tst_ethercat_frame.cpp LIBS fenlowe_ethercat)
fenlowe_add_test(tst_ethercat_master SOURCES tst_ethercat_master.cpp ethercat_inprocess_link.h LIBS fenlowe_ethercat fenlowe_sim)
fenlowe_add_test(tst_ethercat_tab SOURCES tst_ethercat_tab.cpp ethercat_inprocess_link.h LIBS fenlowe_ethercat_tab fenlowe_sim)
# Runs fenlowe-devsim in a network namespace of its own; skips without root.
fenlowe_add_test(tst_ethercat_veth SOURCES tst_ethercat_veth.cpp veth_fixture.h signing_fixture.h LIBS fenlowe_ethercat)
add_dependencies(tst_ethercat_veth fenlowe-cli)
if(TARGET fenlowe-devsim)
  add_dependencies(tst_ethercat_veth fenlowe-devsim)
endif()
