#pragma once

#include "core/update_error.h"
#include "module/module_timing.h"

#include <QByteArray>
#include <QtGlobal>
#include <array>

typedef struct _modbus modbus_t;

namespace readiness {
class Deadline;
}

// The ISP tunnel: a module's boot ROM dialogue carried in Modbus TCP requests
// of function 0x6D, which the coupler forwards to the module's serial line.
namespace module {

constexpr quint8 kUnitId = 0x01;
constexpr quint8 kFunction = 0x6D;
constexpr quint8 kControl = 0x01;
constexpr quint8 kPassThrough = 0x02;
constexpr quint8 kFinish = 0x03;
constexpr quint8 kModeSelect = 0xAA;
constexpr quint8 kModeRelease = 0x55;

// The largest payload one pass-through request carries.
constexpr int kMaxPayload = 128;
// The largest Modbus TCP application data unit: a reply never needs more.
constexpr int kReplyCapacity = 260;
// Where the module's serial answer begins in a reply, and where the data
// after a "0\r\n" return code line begins.
constexpr int kAnswerOffset = 11;
constexpr int kDataOffset = 14;

// A request the tunnel cannot carry (payload empty or above 128 bytes).
class RequestError : public UpdateError
{
public:
    using UpdateError::UpdateError;
};

// Request layouts. Byte 0 is the unit identifier, byte 1 the function code;
// the library frames the whole as one Modbus TCP request.
// 01 6D 00 <subCommand> <byte4> <byte5>: control and finish requests.
QByteArray controlRequest(quint8 subCommand, quint8 byte4, quint8 byte5);
// 01 6D 00 02 N <payload>; throws RequestError for an empty payload or one above 128 bytes.
QByteArray passThroughRequest(const QByteArray &payload);

// The transaction identifier the library's raw-request send writes into every
// request's MBAP header; a response for any other is not ours.
constexpr quint16 kRequestTransaction = 0;

// Length of the Modbus TCP response that `bytes` begins with: 6 + the MBAP length
// field. 0 while fewer than the 7 header bytes are present; -1 when the header
// cannot begin a response (protocol identifier not 0, a length below 2, or a
// response longer than 260 bytes).
int responseLength(const quint8 *bytes, int size);
// Whether a whole response answers one of our requests: its transaction
// identifier is the one our requests carry.
bool responseIsOurs(const QByteArray &response);

// Cuts a TCP byte stream into whole Modbus TCP responses, however it was split.
class ResponseStream
{
public:
    enum class Take { Response, Incomplete, OutOfStep };

    void append(const char *bytes, int size) { m_pending.append(bytes, size); }
    // Moves the first whole response into `response`. OutOfStep when the bytes
    // cannot begin a response: the stream can then never be framed again.
    Take take(QByteArray &response);
    bool isEmpty() const { return m_pending.isEmpty(); }
    int pendingSize() const { return m_pending.size(); }
    void clear() { m_pending.clear(); }

private:
    QByteArray m_pending;
};

// Reply contents the module update reads.
// Offsets 11 to 22 hold "Synchronized".
bool replySynchronized(const quint8 *reply, int size);
// Offsets 14 to 17 hold "5449", the part identification of the large flash layout.
bool replyLargeLayout(const quint8 *reply, int size);
// The answer is "0\r\n" followed by at least `count` data bytes.
bool replyCarriesData(const quint8 *reply, int size, int count);
// The ISP return code the answer to `line` begins with: its first line, after
// the echo of `line` while the module echoes, when that holds only decimal
// digits. -1 when there is none (no answer, or a handshake answer such as "OK").
int replyReturnCode(const quint8 *reply, int size, const QByteArray &line);

// Holding register addresses of module slot n (1 to 16).
constexpr int productCodeRegister(int slot) { return 100 * slot + 29900; }
constexpr int firmwareVersionRegister(int slot) { return 100 * slot + 29901; }

// One reply as last received. It is not cleared between exchanges: an exchange
// that brings nothing leaves the previous reply's bytes and size.
struct ReplyBuffer
{
    std::array<quint8, kReplyCapacity> bytes{};
    int size = 0;

    bool synchronized() const { return replySynchronized(bytes.data(), size); }
    bool largeLayout() const { return replyLargeLayout(bytes.data(), size); }
};

// Single exchanges over a connected libmodbus TCP context (not owned).
//
// The coupler answers a pass-through request only when the module answers
// (raw data bytes get no response), and requests go out through the library's
// raw-request send with transaction identifier 0, so a response is matched to
// its request by time: an exchange sends, then takes the next whole response
// with transaction identifier 0 that completes within its bound, however TCP
// splits it (the MBAP length says where it ends). Before every send, responses
// that came too late for their own exchange are read and dropped, so they never
// pass for the next one's; a response for another transaction is dropped the
// same way whenever it comes, and the exchange goes on waiting for its own.
// A stream that cannot be framed any more, a socket error or the coupler
// closing the connection breaks the tunnel: later exchanges send and receive
// nothing, which the update sees as a failed synchronisation or comparison.
class IspTunnel
{
public:
    // The response timeout is the timing's; a late response that has begun to
    // arrive may take the timing's replyBoundMs to complete.
    explicit IspTunnel(modbus_t *context, const ModuleTiming &timing = ModuleTiming());

    // Sends 01 6D 00 <subCommand> <byte4> <byte5> and takes its confirmation into `reply`.
    bool sendControl(quint8 subCommand, quint8 byte4, quint8 byte5, ReplyBuffer &reply, int boundMs);
    // Sends one ISP command line and takes its reply. True when a whole reply arrived.
    bool sendIspLine(const QByteArray &text, ReplyBuffer &reply, int boundMs);
    // Sends raw data bytes (1 to 128) as a pass-through request; no reply is taken.
    void sendIspData(const quint8 *data, int count);
    // Takes the reply to the latest request within `boundMs`; on false `reply` is unchanged.
    bool receiveReply(ReplyBuffer &reply, int boundMs);

    bool broken() const { return m_broken; }
    // Responses dropped: too late for their exchange, or for another transaction.
    int lateResponses() const { return m_late; }

private:
    void send(const QByteArray &request);
    // Drops whole responses already received; waits up to `boundMs` for one
    // that has begun to arrive.
    void dropLateResponses(int boundMs);
    // Reads what the socket holds, waiting up to the deadline for something;
    // false when nothing came or the stream failed.
    bool readMore(const readiness::Deadline &deadline);
    bool nextResponse(QByteArray &frame, const readiness::Deadline &deadline);
    void breakTunnel(const char *why);

    modbus_t *m_context;
    int m_responseTimeoutMs;
    int m_lateBoundMs;
    int m_late = 0;
    bool m_broken = false;
    ResponseStream m_stream; // bytes read from the socket and not yet taken
};

} // namespace module
