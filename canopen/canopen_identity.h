#pragma once

#include <QString>
#include <QtGlobal>

namespace canopen {

// What a CANopen coupler tells about itself without being changed: its mode
// object (0x5101, read as the update run reads it) and the sub-indexes 1 to 4
// of its identity object 0x1018 that it answers.
struct CouplerIdentity
{
    bool answered = false; // the mode object was read
    quint32 mode = 0;
    // vendor ID, product code, revision, serial number; each only when answered.
    bool has[4] = {false, false, false, false};
    quint32 value[4] = {0, 0, 0, 0};
};

// Reads node `nodeId` behind COM `comPort`, each answer bounded by `timeoutMs`.
// False with `error` when the port cannot be opened; a node that does not
// answer leaves `answered` false.
bool readCouplerIdentity(int comPort, int nodeId, int timeoutMs, CouplerIdentity &identity, QString &error);

// "boot" or "norm" for the two tags the update run knows, else the tag in hex.
QString modeName(quint32 mode);

} // namespace canopen
