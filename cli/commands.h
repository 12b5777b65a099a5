#pragma once

#include <QStringList>

// Each subcommand takes the arguments after its name and returns the exit
// status: 0 success, 1 failure, 2 bad usage.
int runInfo(const QStringList &args);
int runCoupler(const QStringList &args);
