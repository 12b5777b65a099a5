#pragma once

// The master's link to an in-process slave segment: every frame sent goes
// through EthercatSegment::process at once and what comes back waits for receive().
// Lets the master run without a network card.

#include "ethercat/ec_link.h"
#include "ethercat/ec_master.h"
#include "sim/ethercat_segment.h"

#include <QQueue>
#include <functional>
#include <memory>

class InProcessLink : public ethercat::EcLink
{
public:
    explicit InProcessLink(EthercatSegment &segment, std::function<void()> afterFrame = {})
        : m_segment(segment), m_afterFrame(std::move(afterFrame))
    {
    }

    QByteArray sourceAddress() const override { return QByteArray::fromHex("0012345678a0"); }

    bool send(const QByteArray &frame) override
    {
        const QByteArray back = m_segment.process(frame);
        if (!back.isEmpty())
            m_pending.enqueue(back);
        if (m_afterFrame)
            m_afterFrame();
        return true;
    }

    QByteArray receive(int) override { return m_pending.isEmpty() ? QByteArray() : m_pending.dequeue(); }

private:
    EthercatSegment &m_segment;
    std::function<void()> m_afterFrame;
    QQueue<QByteArray> m_pending;
};

// A card opener for an EcMaster or a run: `cardName` opens `segment`; any
// other name fails as a card without permission would.
inline ethercat::LinkOpener inProcessCard(EthercatSegment &segment, const QByteArray &cardName,
                                          std::function<void()> afterFrame = {})
{
    return [&segment, cardName, afterFrame](const QByteArray &name, QString *error) -> std::unique_ptr<ethercat::EcLink> {
        if (name != cardName) {
            *error = QStringLiteral("%1: You don't have permission to capture on that device")
                         .arg(QString::fromLocal8Bit(name));
            return nullptr;
        }
        return std::make_unique<InProcessLink>(segment, afterFrame);
    };
}
