#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <string>

namespace OrvantaCOMLib {

// The serial ports present, each under a "COM n" number that stays with the
// adapter across replugs and reboots:
//  - ttyS<k> with a UART behind it (sysfs type not 0) is COM k+1 (k below 99);
//  - any other serial device (ttyUSB, ttyACM, ...) gets a number from 100 to 999
//    derived from its /dev/serial/by-id name, or its /dev/serial/by-path name
//    when it has none, or its kernel name as the last resort; when two devices
//    land on one number, the one whose name sorts later takes the next free one;
//  - FENLOWE_COM_PORTS adds devices by path, ':'-separated, each "PATH" (numbered
//    from the path) or "N=PATH" (COM N); an entry is listed while its path exists.
// The scan reads sysfs and the udev links only: it opens no device, since an
// open raises the modem lines, which attached equipment may act on.
// FENLOWE_SERIAL_ROOT, when set, is prefixed to /sys and /dev for the scan (an
// empty folder there lists only the FENLOWE_COM_PORTS entries).
class EnumSerialCOM
{
public:
    struct DATA
    {
        qint32 port = 0;
        std::wstring name; // left empty on this system
        QString device;    // the Linux device behind the number
    };

    // Where the scan looks; the defaults are the system's.
    struct Roots
    {
        QString sysClassTty = QStringLiteral("/sys/class/tty");
        QString dev = QStringLiteral("/dev");
        QString byId = QStringLiteral("/dev/serial/by-id");
        QString byPath = QStringLiteral("/dev/serial/by-path");
        static Roots under(const QString &prefix);
    };

    // The scan of `roots` plus the extra entries (FENLOWE_COM_PORTS syntax).
    EnumSerialCOM(const Roots &roots, const QString &extra);
    // The system's ports with the environment's settings.
    EnumSerialCOM();

    // Ascending by port number, each number once; possibly empty.
    QList<DATA> ports() const;

    // Shorthands over the system's ports.
    static QList<DATA> list();
    // The device behind "COM n", empty when no such port is present.
    static QString devicePath(int portNumber);
    // The number a device name hashes to, 100 to 999.
    static int hashedNumber(const QString &key);

private:
    Roots m_roots;
    QString m_extra;
};

} // namespace OrvantaCOMLib

Q_DECLARE_METATYPE(OrvantaCOMLib::EnumSerialCOM::DATA)
