#pragma once

#include "ethercat/ec_master.h"
#include "ethercat/ethercat_timing.h"
#include "firmware/package_signature.h"
#include "firmware/package_vetting.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <optional>

class UpdateUi;

// The EtherCAT coupler update: the first slave on a card is brought into BOOT
// and receives a raw firmware file by FoE. The window's worker and
// `fenlowe-cli ecat` both run it; its outcome texts and success rule live here.
namespace ethercat {

constexpr quint16 kUnlockIndex = 0x5000;
constexpr quint8 kUnlockSubIndex = 3;

// The most of a file that is sent: a longer one is cut to its first 8 MiB.
constexpr int kFirmwareBufferSize = 8 * 1024 * 1024;

// Where the console lines go: the run's one channel for the sequence's
// printf-style lines.
using ConsoleSink = std::function<void(const QByteArray &text)>;
// The sequence's own place for them.
void writeToStandardOutput(const QByteArray &text);

// What the person chose for one run.
struct EthercatUpdateRequest
{
    QByteArray card;     // the capture library's device name of the network card
    QByteArray filePath; // the firmware file, as the bytes the file system takes
    quint16 slave = 1;   // slave position
    EthercatTiming timing;
    LinkOpener openLink; // empty: the card itself, through openCardLink()
    ConsoleSink console = writeToStandardOutput; // empty: the lines go nowhere
    // Empty: the plant's and the user's settings when the run starts.
    std::optional<SignaturePolicy> signaturePolicy;
};

// What a run leaves for its caller.
struct EthercatRunReport
{
    int result = 0;          // the update result: > 0 the last FoE exchange's working counter
    bool cardOpened = false;
    QString cardError;       // why the card could not be opened (and why the helper could not)
    int slavesFound = 0;
    bool bootReached = false;
    bool fileRead = false;
    bool fileRefused = false; // no regular file: refused before the card was opened
    bool downloaded = false; // the FoE write ran to its last acknowledge
    bool stopped = false;    // the stop cut the run short
    SignatureCheck signature; // of the file as read, before the card was opened
    QString signatureRefusal; // why the file was refused; then nothing was sent
    // What the slave said about the failure, with the standard's text for its
    // code: an FoE error, the AL status code of a refused state, and the
    // unlock's SDO abort when the run failed after it. Empty when it said nothing.
    QString deviceSaid;
    // The slave's vendor ID and product code from its SII, as read when the
    // network was scanned; empty when no slave was found.
    QJsonObject identity;
    // SHA-256 of the bytes the FoE write was given (the file with its 0xFF
    // fill); null when the file was not read.
    QString sha256;
};

// The outcome as the person sees it.
struct EthercatOutcome
{
    // As the other families' runs end; what the run's record keeps.
    enum class Result { Succeeded, Failed, Cancelled };

    bool succeeded = false;
    Result result = Result::Failed;
    QString text;   // "Update firmware successfully." or "Update Firmware failed."
    QString detail; // what to do about it; empty when there is nothing to add
    QString deviceSaid; // what the slave said about the failure; empty when nothing
};

// Fills `buffer` (kFirmwareBufferSize bytes) from the file, at most 8 MiB, pads
// it with 0xFF to a multiple of 256 and returns that size through `size`, and
// the bytes read from the file through `fileBytes` when given. The run reads
// its file the same way. False when the file cannot be opened or read, or is
// no regular file.
bool readFirmwareFile(const char *path, quint8 *buffer, int &size, int *fileBytes = nullptr);

// The file as a run takes it: read once, at most kFirmwareBufferSize bytes,
// and its signature checked on those bytes under `policy` (empty: the plant's
// and the user's settings now). The run does this before the card is opened;
// a command's check does the same without a card.
VettedPackage vetFirmwareFile(const QByteArray &path, const std::optional<SignaturePolicy> &policy);

// One whole run. The file is read and its signature checked before the card is
// opened; a refused file (no regular file, or its signature) leaves the run
// there. Blocks for seconds to minutes, so the window runs it on a worker
// thread. `ui.cancelled()` is the stop flag; the download's progress goes to
// `ui` in bytes, and the pauses between two reads of a slave's state go
// through `ui.pause()`, so a worker's UpdateUi pauses without the GUI
// thread's event loop. Two runs on one card would answer each other's frames:
// its callers run one at a time (the window through its one worker, the
// command line once per process).
EthercatRunReport ecatUpdateFirmware(const EthercatUpdateRequest &request, UpdateUi &ui);

// The success rule and the texts, for the window and the command line alike:
// success only for a download that ran to its last acknowledge; a stopped run
// is no success but cancelled. `left`: the person left the run before its end
// (the window's Abort), so no outcome was shown and a run that did not
// succeed counts as cancelled too.
EthercatOutcome ethercatOutcome(const EthercatRunReport &report, bool left = false);

// What the engineer needs to know when the card cannot be opened.
QString cardOpenAdvice(const QString &reason);

// Where a card list comes from: listNetworkCards, or a stand-in.
using CardLister = std::function<bool(QVector<NetworkCard> *cards, QString *error)>;

// Why a card list offers nothing to choose from.
enum class CardList { Listed, NoCards, Failed };

// The cards to choose from, through `lister`. When there is none, the console
// says why, the same from the window and the command line: the capture
// library's failure (with its text in `error`) on standard error, no card at
// all on standard output.
CardList listCardsToChoose(const CardLister &lister, QVector<NetworkCard> *cards, QString *error);

} // namespace ethercat
