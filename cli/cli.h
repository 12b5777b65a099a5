#pragma once

#include <QStringList>

// The whole fenlowe-cli program behind main(): `arguments` as
// path_bytes::arguments() decodes them. Returns the exit status.
int runCli(const QStringList &arguments);
