#pragma once

#include "canopen/canopen_comm.h"
#include "canopen/canopen_timing.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <vector>

struct FirmwareImage;
class UpdateUi;

// What the person chose for one CANopen coupler update.
struct CanopenUpdateRequest
{
    int portNumber = -1;   // the chosen "COM n"; -1 when none is selected
    QByteArray devicePath; // when not empty, this serial device is opened instead of COM n
    int nodeId = 1;        // 1 to 127; sent as its low byte
    QByteArray packagePath; // absolute path of the chosen package as the file system names it (empty: none chosen)
};

// The device objects of the coupler's boot loader.
namespace canopen {
constexpr quint16 kCommandObject = 0x5100;
constexpr quint16 kModeObject = 0x5101;
constexpr quint16 kWindowObject = 0x5102;
constexpr quint8 kEnterBootStep1 = 0x01;
constexpr quint8 kEnterBootStep2 = 0x02;
constexpr quint8 kStartFirmware = 0x03;
constexpr quint8 kConfirmImage = 0x04;
constexpr quint8 kProgramBlock = 0x06;
constexpr quint8 kFillWindow = 0x07;
constexpr quint8 kProgrammingKeySub = 0x08;
constexpr quint32 kBootTag = 0x626F6F74; // "boot", b in the most significant byte
constexpr quint32 kUserTag = 0x6E6F726D; // "norm"
constexpr quint32 kFlashStart = 0x8000;
constexpr int kBlockSize = 256;
constexpr int kWordsPerBlock = kBlockSize / 4;
} // namespace canopen

// One CANopen coupler update: port, package load, boot entry, block writes through
// the 256-byte window, read-back, comparison and restart, with its progress and
// every message. GUI-free; the tab and the command line drive it through UpdateUi.
class CanopenUpdate
{
    // Its texts are the COP tab's.
    Q_DECLARE_TR_FUNCTIONS(OrvantaRemoteIOFirmwareUpdater)

public:
    enum class Outcome { Succeeded, Failed, Cancelled };

    CanopenUpdate(FirmwareImage &image, std::vector<quint8> &readBack, UpdateUi &ui);

    void setTiming(const CanopenTiming &timing) { m_timing = timing; }
    const CanopenTiming &timing() const { return m_timing; }
    // The keys the coupler's boot loader expects; the build's values by default.
    void setKeys(quint32 commandKey, quint32 programmingKey);

    // The press of "Update": the whole run on a port of its own.
    Outcome run(const CanopenUpdateRequest &request);
    // The run after the port is open (or failed to open), on any transport.
    Outcome burnFirmware(CANopenCOMM &comm, int nodeId, const QByteArray &packagePath);
    // The device dialogue for the image as it is loaded now, from the progress
    // display to the final message.
    Outcome burnLoadedImage(CANopenCOMM &comm, int nodeId);

private:
    // The one place a failed exchange is caught: runs `step`, and on an
    // UpdateError writes the warning line and shows the message of its kind.
    template <typename Step>
    void guarded(Step &&step);
    void reportFailure(const UpdateError &failure);
    // A critical message with what the device refused during the run beside it,
    // and the warning line: `logLine`, or the message when the device refused
    // something; no line for a failure without either.
    // `silence`, when given, goes into the details below what the node refused.
    void showFailure(const QString &title, const QString &text, QString logLine = QString(),
                     const QString &silence = QString());
    // From boot entry to the final message; exchange failures leave it.
    Outcome deviceDialogue();
    bool isBootMode();
    // The mode object's tag as the record of the run shows it.
    static QString modeText(quint32 tag);
    bool isUserMode();
    // Succeeded once the coupler is in its boot loader.
    Outcome enterBootMode();
    bool enterUserMode();
    void writeImage();
    // False when a block could not be read back: the device refused to fill
    // the window or to hand out a word of it.
    bool readBackImage();
    // False when the device refused the command.
    bool download(quint8 subIndex, quint32 value);
    quint32 upload(quint16 index, quint8 subIndex);
    int blockCount() const;

    FirmwareImage &m_image;
    std::vector<quint8> &m_readBack;
    UpdateUi &m_ui;
    CanopenTiming m_timing;
    quint32 m_commandKey;
    quint32 m_programmingKey;
    CANopenCOMM *m_comm = nullptr;
    QString m_portName; // as the open-failure title shows it
    quint8 m_nodeId = 1;
    quint32 m_mode = 0; // the mode object's tag as last read
    int m_progress = 0;
    bool m_running = false;
};
