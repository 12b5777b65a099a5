#pragma once

#include "history/update_record.h"

#include <QCommandLineOption>

// --json, as every update command takes it: the record of the run as one JSON
// object on standard output, everything else on standard error.
extern const QCommandLineOption jsonOutputOption;

// The record's result for a run's outcome (every family's run has the same three).
template <typename Outcome>
UpdateRecord::Result recordResult(Outcome outcome)
{
    if (outcome == Outcome::Succeeded)
        return UpdateRecord::Result::Updated;
    return outcome == Outcome::Cancelled ? UpdateRecord::Result::Cancelled : UpdateRecord::Result::Failed;
}

// Ends an update command with its record: prints it when `json` is set and
// returns the exit status (0 only for "updated").
int finishUpdateCommand(const UpdateRecord &record, bool json);
