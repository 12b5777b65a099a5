#pragma once

#include <QList>
#include <QString>

// The COM ports of this machine, for code outside the CANopen family: the
// numbers and devices of the serial scan, without its Windows-shaped record.
namespace com_ports {

struct Port
{
    int number = 0;  // "COM n"
    QString device; // the Linux device behind it
};

// Ascending by number, each number once; possibly empty.
QList<Port> list();
// The device behind "COM n", empty when no such port is present.
QString devicePath(int number);

} // namespace com_ports
