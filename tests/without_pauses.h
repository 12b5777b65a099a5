#pragma once

// fenlowe-cli of a build with the test suites caps each of the device's fixed
// pauses at FENLOWE_TEST_PAUSE_CAP_MS. The simulators need none of them, so a
// run that goes to its end skips them; a test that interrupts a run during a
// pause starts the command with the real ones.

#include <QProcessEnvironment>

inline QProcessEnvironment withoutPauses(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment())
{
    environment.insert(QStringLiteral("FENLOWE_TEST_PAUSE_CAP_MS"), QStringLiteral("0"));
    return environment;
}
