#pragma once

#include "ethercat/ecat_timing.h"

#include <QByteArray>
#include <QString>
#include <functional>

// The EtherCAT coupler update: the first slave on a card is brought into BOOT
// and receives a raw firmware file by FoE. Console lines go to standard output.
namespace ethercat {

constexpr int kFirmwareBufferSize = 8 * 1024 * 1024;
constexpr quint16 kUnlockIndex = 0x5000;
constexpr quint8 kUnlockSubIndex = 3;

// The process-wide transfer buffer, allocated once.
quint8 *firmwareBuffer();

// Fills firmwareBuffer() from the file (at most 8 MiB), pads it with 0xFF to a
// multiple of 256 and returns that size through `size`. False when the file
// cannot be opened.
bool readFirmwareFile(const char *path, int &size);

// What a run leaves for its caller beyond the update result.
struct EcatRunReport
{
    bool cardOpened = false;
    QString cardError;     // the capture library's reason when the card could not be opened
    int slavesFound = 0;
    bool bootReached = false;
    bool fileRead = false;
    bool downloaded = false; // the FoE write ran to its last acknowledge
    bool stopped = false;    // stopTransfer cut the run short
};

// One whole run: returns the update result (> 0 success; 0 or negative failure).
// Blocks for seconds to minutes; only one run may be active in the process.
int ecatUpdateFirmware(const char *ifname, quint16 slave, const char *filePath);
int ecatUpdateFirmware(const char *ifname, quint16 slave, const char *filePath, const EcatTiming &timing,
                       EcatRunReport *report = nullptr);

// Where the console lines go: standard output unless a test takes them.
using ConsoleSink = std::function<void(const QByteArray &text)>;
void setConsoleSink(ConsoleSink sink);

// What the engineer needs to know when the card cannot be opened.
QString cardOpenAdvice(const QString &reason);

} // namespace ethercat
