#pragma once

#include <QStringList>

// The whole fenlowe-cli program behind main(): `arguments` as
// QCoreApplication::arguments(). Returns the exit status.
int runCli(const QStringList &arguments);
