#pragma once

#include "core/device_silence.h"
#include "core/update_error.h"
#include "coupler/coupler_timing.h"
#include "coupler/udp_socket.h"

#include <QByteArray>
#include <QString>

// The Ethernet coupler's boot loader dialogue on UDP: frames, reply checks, the
// failure classes and the single request-reply exchanges. Loops over pages,
// progress and messages belong to the update run.
namespace coupler {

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
// The same two page requests written into `buffer` (kReplyBufferSize bytes);
// their length.
int fillWriteDataRequest(quint8 *buffer, quint16 listenPort, quint16 page, const quint8 *pageData);
int fillReadDataRequest(quint8 *buffer, quint16 listenPort, quint16 page);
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
QByteArray describeReply(const QByteArray &reply);

// What the person is shown of a reply that was not the expected one:
// "Reply to WRITE DATA page 256 from 127.0.0.5:10275, 11 bytes: 56 6B 2D ...",
// hex bytes, the first kDetailBytes of them and then "…".
constexpr int kDetailBytes = 32;
QString replyDetail(const QString &request, const UdpEndpoint &from, const QByteArray &reply);

// The three ways an exchange with the boot loader fails. Each carries which
// request failed; the run catches them as CouplerError at one place.
class CouplerError : public UpdateError
{
public:
    enum class Kind { FormatError, SendFailed, Timeout };
    CouplerError(Kind kind, QByteArray text, QString request, QString deviceDetail = QString())
        : UpdateError(std::move(text), std::move(request)), m_kind(kind), m_deviceDetail(std::move(deviceDetail))
    {
    }
    Kind kind() const { return m_kind; }
    // What came back from the coupler instead, or that nothing did; empty when
    // the failure happened on this side (a short send).
    const QString &deviceDetail() const { return m_deviceDetail; }

private:
    Kind m_kind;
    QString m_deviceDetail;
};

// A reply of the wrong length or content.
class FormatErrorException : public CouplerError
{
public:
    FormatErrorException(QByteArray text, const QString &request, const UdpEndpoint &from, const QByteArray &reply)
        : CouplerError(Kind::FormatError, std::move(text), request, replyDetail(request, from, reply))
    {
    }
};

// A send call that did not report the whole request. Its text is
// "function:<name>,bytes_seneded=<n>,error=<code>".
class SendFailedException : public CouplerError
{
public:
    SendFailedException(const QString &name, int bytesSent, int errorCode);
    int bytesSent() const { return m_bytesSent; }
    int errorCode() const { return m_errorCode; }

private:
    int m_bytesSent;
    int m_errorCode;
};

// No reply within the polling window. Its text is empty; the detail says what
// went unanswered and how long the run listened, and on a second line what the
// coupler last answered and how long it has been silent since.
class TimeoutException : public CouplerError
{
public:
    TimeoutException(QString request, QString deviceDetail)
        : CouplerError(Kind::Timeout, QByteArray(), std::move(request), std::move(deviceDetail))
    {
    }
};

// One update's exchanges with the boot loader: each sends one request and, where
// the protocol has one, takes and checks one reply.
class CouplerBootLoader
{
public:
    CouplerBootLoader(UdpSocket &socket, UdpEndpoint &destination, quint16 listenPort,
                      const CouplerTiming &timing);

    void enterBootMode();
    // True when the coupler reports boot mode.
    bool confirmBootMode();
    // WRITE DATA of one page of kPageSize bytes.
    void writePage(quint16 page, const quint8 *data);
    // READ DATA of one page into `data` (kPageSize bytes).
    void readPage(quint16 page, quint8 *data);
    // WRITE CHECKSUM Step 1 and Step 2: the coupler's value is echoed to commit it.
    void writeChecksum();
    // Sends RUN USER MODE; the pause and the mode query that follow are the run's.
    void sendRunUserMode();
    // Waits for one reply from the coupler's address; its length. Throws
    // TimeoutException naming `request` (and `page`, when not negative).
    int receiveReply(quint8 *buffer, const char *request, int page = -1);
    // "WRITE DATA page 257", or the bare name without a page.
    static QString requestLabel(const char *name, int page = -1);

private:
    // `name` is the command's, for a failed send; with `page`, a time-out names the page too.
    void send(const QByteArray &request, const char *name);
    void send(const quint8 *request, int length, const char *name);
    QByteArray exchange(const QByteArray &request, const char *name, int page = -1);
    // The page exchanges, thousands a run, without allocating: sends the first
    // `length` bytes of `buffer` and takes the reply into it. The result views
    // `buffer` and must not outlive it; the failure classes turn a reply into
    // text at once, so it is never kept.
    QByteArray exchangeInPlace(quint8 *buffer, int length, const char *name, int page);
    [[noreturn]] void formatError(QByteArray text, const char *name, int page, const QByteArray &reply) const;

    UdpSocket &m_socket;
    UdpEndpoint &m_destination;
    quint16 m_listenPort;
    CouplerTiming m_timing;
    DeviceSilence m_silence;
};

} // namespace coupler

