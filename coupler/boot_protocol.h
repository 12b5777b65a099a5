#pragma once

#include "coupler/udp_socket.h"

#include <QByteArray>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class UpdateUi;
struct FirmwareImage;

// The Ethernet coupler's boot loader dialogue on UDP: frames, reply checks and the
// request-reply operations of one update.
namespace coupler_boot {

constexpr quint16 kBootPort = 10275;
constexpr int kPageSize = 256;
constexpr int kFirstPage = 256;
constexpr int kReplyBufferSize = 512;

enum Command : quint8 {
    ConfirmBootMode = 0x00,
    ReadData = 0x01,
    WriteData = 0x02,
    RunUserMode = 0x04,
    WriteChecksumStep2 = 0x05,
    WriteChecksumStep1 = 0x06,
    EnterBootMode = 0xAA,
};

constexpr int kHeaderLength = 9;
constexpr int kWriteDataLength = 267;
constexpr int kReadDataLength = 11;
constexpr int kChecksumStep2Length = 13;
constexpr int kConfirmReplyLength = 8;
constexpr int kShortReplyLength = 11;
constexpr int kReadReplyLength = 267;

// Requests. Page-carrying requests start from a 0xFF-filled buffer; only their
// documented length is returned.
QByteArray buildRequest(Command command, quint16 listenPort);
QByteArray buildWriteDataRequest(quint16 listenPort, quint16 page, const quint8 *pageData);
QByteArray buildReadDataRequest(quint16 listenPort, quint16 page);
QByteArray buildChecksumStep2Request(quint16 listenPort, const QByteArray &checksum);

// Number of 256-byte pages for an image length (rounded up; 0 for 0).
int pageCount(int imageLength);

// Reply checks; each is true when the reply passes.
bool checkConfirmReply(const QByteArray &reply, bool *bootMode = nullptr);
bool checkWriteDataReply(const QByteArray &reply, quint16 page);
bool checkReadDataReply(const QByteArray &reply, quint16 page);
bool checkChecksumStep1Reply(const QByteArray &reply);
bool checkChecksumStep2Reply(const QByteArray &reply, const QByteArray &checksum);

// ", bytes_received:<n>, data:[0]=<byte>[1]=<byte>..." with each byte as one character.
std::string describeReply(const QByteArray &reply);

} // namespace coupler_boot

// A reply of the wrong length or content.
class FormatErrorException : public std::exception
{
public:
    explicit FormatErrorException(std::string text) : m_text(std::move(text)) {}
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// A send call that did not report the whole request.
class SendFailedException : public std::exception
{
public:
    SendFailedException(std::string name, int bytesSent, int errorCode);
    const char *what() const noexcept override { return m_text.c_str(); }
    const std::string &name() const { return m_name; }
    int bytesSent() const { return m_bytesSent; }
    int errorCode() const { return m_errorCode; }

private:
    std::string m_name;
    int m_bytesSent;
    int m_errorCode;
    std::string m_text;
};

// No reply within the polling window.
class TimeoutException : public std::exception
{
};

// Pauses and reply waits of a coupler update; the defaults are the device's.
struct CouplerTiming
{
    int bootModePauseMs = 5000;  // after ENTER BOOT MODE and after RUN USER MODE
    int burnStartPauseMs = 1500; // before burning, in a local event loop
    int replyRetries = 15;       // receive tries after the first immediate one
    int replyWaitMs = 10;        // longest wait for readability before each retry
};

// One update's conversation with the boot loader.
class CouplerBootLoader
{
public:
    CouplerBootLoader(UdpSocket &socket, UdpEndpoint &destination, quint16 listenPort,
                      const FirmwareImage &image, std::vector<quint8> &readBack, UpdateUi &ui,
                      int &progressCounter, const CouplerTiming &timing);

    void enterBootMode();
    bool confirmBootMode();
    void writePages();
    void writeChecksum();
    void readPages();
    void runUserMode();
    // Waits for one reply from the coupler's address; its length. Throws TimeoutException.
    int receiveReply(quint8 *buffer);

private:
    // The page loop of writing and reading back: cancel check, timing, progress.
    void forEachPage(const char *name, const std::function<void(int index, quint16 page)> &exchangePage);
    void send(const QByteArray &request, const char *name);
    QByteArray exchange(const QByteArray &request, const char *name);

    UdpSocket &m_socket;
    UdpEndpoint &m_destination;
    quint16 m_listenPort;
    const FirmwareImage &m_image;
    std::vector<quint8> &m_readBack;
    UpdateUi &m_ui;
    int &m_progress;
    CouplerTiming m_timing;
};
