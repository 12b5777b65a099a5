# The run records and their history: the store under concurrent writers,
# `fenlowe-cli history`, an unwritable history, and the window's History dialog.
fenlowe_add_test(tst_history SOURCES tst_history.cpp firmware_fixtures.h test_net.h json_record_check.h
                 LIBS fenlowe_history fenlowe_shell fenlowe_sim Qt::Widgets)
add_dependencies(tst_history fenlowe-cli)
