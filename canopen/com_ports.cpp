/*
 * Hands the results of the serial scan to callers as plain pairs of number and device, scanning
 * afresh each call.
 */
#include "canopen/com_ports.h"

#include "canopen/enum_serial_com.h"

namespace com_ports {

QList<Port> list()
{
    QList<Port> ports;
    for (const OrvantaCOMLib::EnumSerialCOM::DATA &data : OrvantaCOMLib::EnumSerialCOM::list())
        ports.append(Port{data.port, data.device});
    return ports;
}

QString devicePath(int number)
{
    return OrvantaCOMLib::EnumSerialCOM::devicePath(number);
}

} // namespace com_ports
