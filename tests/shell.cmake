fenlowe_add_test(tst_shell SOURCES tst_shell.cpp LIBS fenlowe_shell Qt::Widgets)
fenlowe_add_test(tst_widget_update_ui SOURCES tst_widget_update_ui.cpp LIBS fenlowe_ui Qt::Widgets)
