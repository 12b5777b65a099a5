#pragma once

#include "history/run_recorder.h"

#include <QCommandLineOption>

// --json, as every update command takes it: the record of the run as one JSON
// object on standard output, everything else on standard error.
extern const QCommandLineOption jsonOutputOption;

// Ends an update command with its record: adds it to the history (saying on
// standard error when it cannot), prints it when `json` is set and returns
// the exit status (0 only for "updated"), which the history never changes.
int finishUpdateCommand(const UpdateRecord &record, bool json);
