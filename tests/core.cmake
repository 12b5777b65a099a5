# Core: the readiness wait the transports share.
fenlowe_add_test(tst_readiness_wait SOURCES tst_readiness_wait.cpp LIBS fenlowe_core Threads::Threads)
# Core: the settings file format both Qt versions share.
fenlowe_add_test(tst_settings_format SOURCES tst_settings_format.cpp LIBS fenlowe_core)
