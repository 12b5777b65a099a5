# The batch command: its plan reader in-process, and whole batches against the simulators.
fenlowe_add_test(tst_batch_plan SOURCES tst_batch_plan.cpp firmware_fixtures.h LIBS fenlowe_cli Qt::Core)
fenlowe_add_test(tst_batch SOURCES tst_batch.cpp firmware_fixtures.h LIBS fenlowe_sim fenlowe_cli Qt::Core)
add_dependencies(tst_batch fenlowe-cli fenlowe-devsim)
