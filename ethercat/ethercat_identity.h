#pragma once

#include "ethercat/ec_master.h"

#include <QString>
#include <QVector>

namespace ethercat {

// What one slave of a segment tells about itself without being changed: the
// identity in its SII and its AL state.
struct SlaveIdentity
{
    int position = 0; // from 1, as the master numbers the slaves
    quint32 vendorId = 0;
    quint32 productCode = 0;
    quint32 revision = 0;
    bool stateRead = false;
    quint16 alStatus = 0;
};

// The slaves on `card`, each answer bounded by `timeoutMs`. Only reads, and the
// station addresses the master gives every slave to address it; no AL control
// write. False with `error` when the card cannot be opened.
bool readSlaves(const QString &card, int timeoutMs, const LinkOpener &opener, QVector<SlaveIdentity> &slaves,
                QString &error);

// "INIT", "PRE-OP", "BOOT", "SAFE-OP" or "OP"; another value in hex.
QString stateName(quint16 alStatus);

} // namespace ethercat
