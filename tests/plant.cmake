# The Plant tab offscreen: a scan of simulated couplers, then an update of two modules through the batch.
fenlowe_add_test(tst_plant_tab SOURCES tst_plant_tab.cpp firmware_fixtures.h tab_test_support.h test_net.h
    LIBS fenlowe_shell fenlowe_sim Qt::Widgets)
add_dependencies(tst_plant_tab fenlowe-cli)
