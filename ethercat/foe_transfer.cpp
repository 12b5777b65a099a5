/*
 * Sends one image to a slave by FoE over the master's mailbox, in lockstep: a write request with
 * the file name and password goes out first, then numbered DATA packets, each held back until the
 * one before it is acknowledged. Every pass of the outer loop sends one packet and the inner loop
 * finds the answer that belongs to it. An acknowledge moves the offset on, BUSY leaves it alone so
 * that the same packet is built again, and other outcomes leave as exceptions. The stop callback
 * is polled around each exchange and handed to the mailbox wait.
 */
#include "ethercat/foe_transfer.h"

#include "core/device_silence.h"
#include "ethercat/ec_frame.h"
#include "ethercat/ec_master.h"
#include "ethercat/ethercat_error.h"

#include "core/readiness_wait.h"

#include <QLoggingCategory>

#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcEthercat)

namespace ethercat {

namespace {

QString packetName(quint32 packet)
{
    return packet == 0 ? QStringLiteral("FoE write request") : QStringLiteral("FoE DATA packet %1").arg(packet);
}

} // namespace

FoeTransfer::FoeTransfer(EcMaster &master, quint16 slave, int timeoutMs, std::function<bool()> stop)
    : m_master(master), m_slave(slave), m_timeoutMs(timeoutMs), m_stop(std::move(stop))
{
}

// Returns 1 for a finished write but, after a stop, the working counter of the last DATA sent,
// which can be positive too; only the stopped flag tells the two apart.
int FoeTransfer::write(const QByteArray &fileName, quint32 password, const char *data, int size)
{
    m_stopped = false;
    if (!m_master.mailboxUsable(m_slave))
        throw MailboxFailure("the slave has no usable mailbox", packetName(0), kErrMailboxTooSmall);
    const int mailboxSize = m_master.ec_slave(m_slave).SM[0].SMlength;
    const int room = mailboxSize - kMailboxHeaderLength - kFoeHeaderLength;
    // A null `data` is accepted for size 0: the file is then a single empty DATA packet.
    if (room <= 0 || size < 0 || (size > 0 && !data))
        throw MailboxFailure("the file does not fit the mailbox", packetName(0), kErrMailboxTooSmall);
    const QByteArray name = fileName.left(room);

    m_master.flushMailbox(m_slave);
    DeviceSilence silence(QStringLiteral("slave %1").arg(m_slave));

    quint32 packet = 0; // the write request is acknowledged as packet 0
    int offset = 0;
    int chunk = 0;
    int lastDataWkc = 0; // of the last DATA whose send succeeded
    std::optional<readiness::Deadline> busySince;
    auto stop = [&] {
        m_stopped = true;
        qCDebug(lcEthercat) << "FoE write stopped at" << packetName(packet);
        return lastDataWkc;
    };
    for (;;) {
        if (stopRequested())
            return stop();
        const QString request = packetName(packet);
        const QByteArray service =
            packet == 0 ? buildFoeWriteRequest(password, name) : buildFoeData(packet, data + offset, chunk);
        // The counter is taken anew on each pass, so a packet repeated after BUSY goes out under a
        // fresh one.
        const QByteArray mailbox =
            buildMailbox(MailboxFoe, m_master.takeMailboxCounter(m_slave), service, mailboxSize);
        const MailboxExchange ex = m_master.mailboxSend(m_slave, mailbox, m_timeoutMs);
        if (ex.sendWkc <= 0)
            throw MailboxFailure("the slave did not take the mailbox", request, kErrMailboxSendFailed);
        // The write request is left out, so a stop before the first DATA returns 0.
        if (packet > 0)
            lastDataWkc = ex.sendWkc;
        if (stopRequested())
            return stop();

        // The answer: ACK of this packet, BUSY (send it again), or ERROR.
        QByteArray answer = ex.answer;
        bool answered = ex.answered;
        FoeMessage foe;
        for (;;) {
            if (!answered && !m_master.mailboxReceive(m_slave, &answer, m_timeoutMs, m_stop)) {
                // The wait also ends without an answer on a stop, which must not be reported as a
                // silent slave.
                if (stopRequested())
                    return stop();
                throw TimeoutException("no answer", request, silence.detail());
            }
            if (!parseFoe(EcMaster::mailboxService(answer, MailboxFoe, request), &foe))
                throw MailboxFailure("answer of another mailbox protocol", request, kErrUnexpectedMailbox);
            // A second acknowledge of the previous packet (its request went out
            // twice when a frame was late) is no answer to this one.
            if (foe.opCode == FoeAck && packet > 0 && foe.value + 1 == packet) {
                // Drops the answer that came with the send, so the next turn waits for a new one.
                answered = false;
                continue;
            }
            break;
        }
        silence.answered(request);
        switch (foe.opCode) {
        case FoeAck:
            if (foe.value != packet)
                throw FoeFailure(QByteArray("acknowledge of packet ") + QByteArray::number(foe.value), request,
                                 kErrFoePacketNumber);
            busySince.reset();
            if (packet > 0) {
                offset += chunk;
                if (m_progress)
                    m_progress(offset);
                // A segment shorter than the room ends the file.
                if (chunk < room)
                    return 1;
            }
            ++packet;
            // With a room of 116, 256 bytes go as 116, 116 and 24; 232 bytes go as 116, 116 and an
            // empty packet, as only a short one ends the file.
            chunk = qMin(room, size - offset);
            break;
        case FoeBusy:
            qCDebug(lcEthercat) << "FoE write: slave busy" << foe.done << "/" << foe.entire;
            // The time runs from the first BUSY in a row; later ones do not extend it, an
            // acknowledge clears it.
            if (!busySince)
                busySince.emplace(m_timeoutMs);
            else if (busySince->passed())
                throw TimeoutException("the slave stayed busy", request);
            break; // the same packet again
        case FoeError: {
            FoeFailure failure("FoE error from the slave", request, kErrFoeError, foe.value);
            failure.setSlaveText(foe.data);
            throw failure;
        }
        default:
            throw MailboxFailure("unexpected FoE answer", request, kErrUnexpectedMailbox);
        }
    }
}

} // namespace ethercat
