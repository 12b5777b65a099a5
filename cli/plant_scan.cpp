/*
 * Finds couplers, modules, EtherCAT slaves and CANopen couplers, matches them with firmware files,
 * and renders the result as a table, JSON or a CSV plan. scan() is the main path: each medium
 * appends its Devices to one vector, then fit() fills in the candidate packages. plan(), toJson()
 * and table() only read that vector. The order of the devices matters: scanEthernet puts each
 * coupler directly before its modules in slot order, and plan() relies on this to merge
 * neighbouring slots into one row.
 */
#include "cli/plant_scan.h"

#include "core/firmware_folder.h"

#include "canopen/canopen_identity.h"
#include "canopen/com_ports.h"
#include "cli/cli_support.h"
#include "core/ipv4_address.h"
#include "core/path_bytes.h"
#include "coupler/coupler_update.h"
#include "firmware/firmware_image.h"
#include "modbus/holding_register.h"
#include "module/isp_tunnel.h"
#include "module/module_update.h"

#include <QCoreApplication>
#include <QtEndian>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <modbus.h>
#include <thread>
#include <vector>

namespace plant_scan {

namespace {

// These two are holding register addresses, handed to libmodbus as they stand, not a code and a
// version to compare with.
constexpr int kCouplerProductCode = 3004;
constexpr int kCouplerVersion = 3006;
// A range may name no more addresses than a /16 holds.
constexpr quint64 kMostAddresses = 65536;

// Pads to at least four digits and never cuts: 42 gives 0x002A, 0x12345 stays whole.
QString hex(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

// One register read that says whether it was answered (the run's reader gives 0 either way).
bool readRegister(modbus_t *context, int address, quint16 &value)
{
    // libmodbus returns the number of registers read, or -1 on failure, so only 1 is an answer.
    // After a false return the caller must not use value.
    if (modbus_read_registers(context, address, 1, &value) == 1)
        return true;
    // A late answer must not be taken for the next read's.
    modbus_flush(context);
    return false;
}

// One address: nothing when it is no coupler, else the coupler and its occupied slots.
QVector<Device> askAddress(quint32 address, const EthernetScan &scan)
{
    QVector<Device> found;
    const QString text = ipv4_address::text(address);
    // This only allocates the context; nothing is sent before modbus_connect.
    modbus_t *context = modbus_new_tcp(text.toLatin1().constData(), scan.modbusPort);
    if (!context)
        return found;
    // The bound covers the connect as well as each answer.
    modbus_client::setResponseTimeout(context, scan.timeoutMs);
    quint16 code = 0;
    quint16 version = 0;
    // The tests stop at the first failure, so an address that refuses the connection costs no
    // register reads. One that connects but leaves either register unanswered is not taken for a
    // coupler.
    if (modbus_connect(context) == 0 && readRegister(context, kCouplerProductCode, code)
        && readRegister(context, kCouplerVersion, version)) {
        Device coupler;
        coupler.family = QStringLiteral("coupler");
        coupler.target = text;
        coupler.modbusPort = scan.modbusPort;
        coupler.productCode = code;
        coupler.version = version;
        coupler.state = QStringLiteral("user");
        found << coupler;
        // An empty or unanswered slot is skipped and does not end the loop, so modules beyond a
        // gap are still found. Each unanswered slot can cost a full timeout.
        for (int n = scan.firstSlot; n <= scan.lastSlot; ++n) {
            quint16 slotCode = 0;
            quint16 slotVersion = 0;
            if (!readRegister(context, module::productCodeRegister(n), slotCode) || slotCode == 0)
                continue;
            if (!readRegister(context, module::firmwareVersionRegister(n), slotVersion))
                continue;
            // The copy brings along the target, port and state; everything that differs for a
            // module is overwritten below.
            Device module = coupler;
            module.family = QStringLiteral("module");
            module.slot = n;
            module.productCode = slotCode;
            module.version = slotVersion;
            found << module;
        }
    }
    // Reached after a failed connect too, so the context is released however the questions went.
    modbus_close(context);
    modbus_free(context);
    // Filled last, from each device's own numbers: had the coupler's identity been set earlier,
    // the module copies would have started out with it.
    for (Device &device : found) {
        device.identity.insert(QStringLiteral("productCode"), qint64(device.productCode));
        device.identity.insert(QStringLiteral("version"), qint64(device.version));
    }
    return found;
}

bool parseAddress(const QString &text, quint32 &address)
{
    return ipv4_address::isAddress(text) && ipv4_address::parse(text, address);
}


} // namespace

// Quotes a cell only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a,"b" becomes "a,""b""". Other text passes unchanged.
QString csvCell(const QString &text)
{
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n'))
        && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString where(const Device &device)
{
    if (device.family == QLatin1String("module"))
        return QStringLiteral("%1 slot %2").arg(device.target).arg(device.slot);
    if (device.family == QLatin1String("ecat"))
        return QStringLiteral("%1 position %2").arg(device.target).arg(device.position);
    return device.target;
}

// Takes A-B, A/N or a single address and appends the addresses to the vector without clearing it.
// Nothing is appended unless the whole text is accepted. The dash is looked for first, so a text
// with both signs is read as A-B.
bool parseRange(const QString &text, QVector<quint32> &addresses, QString &error)
{
    // The bounds are 64 bits wide because 32 would wrap: the size of the full address range would
    // come out as 0, and a loop up to the highest address would never pass it and end.
    quint64 first = 0;
    quint64 last = 0;
    const int dash = text.indexOf(QLatin1Char('-'));
    const int slash = text.indexOf(QLatin1Char('/'));
    quint32 a = 0;
    quint32 b = 0;
    if (dash >= 0) {
        if (!parseAddress(text.left(dash), a) || !parseAddress(text.mid(dash + 1), b)) {
            error = QStringLiteral("'%1' is no range A-B of two IPv4 addresses").arg(text);
            return false;
        }
        if (b < a) {
            error = QStringLiteral("'%1' ends below its start").arg(text);
            return false;
        }
        first = a;
        last = b;
        // Both ends count, hence the + 1: exactly 65536 addresses are still taken.
        if (last - first + 1 > kMostAddresses) {
            error = QStringLiteral("'%1' holds more addresses than a /16").arg(text);
            return false;
        }
    } else if (slash >= 0) {
        const QString bits = text.mid(slash + 1);
        bool number = !bits.isEmpty() && bits.size() <= 2
                      && std::all_of(bits.begin(), bits.end(), [](QChar c) { return c.isDigit(); });
        // A suffix that is empty, longer than two characters or not all digits becomes -1, which
        // the range test below refuses along with a real number out of bounds.
        const int n = number ? bits.toInt() : -1;
        if (!parseAddress(text.left(slash), a) || n < 16 || n > 32) {
            error = QStringLiteral("'%1' is no range A/N of an IPv4 address and N from 16 to 32").arg(text);
            return false;
        }
        // With N = 24 the size is 256 and the mask clears the low eight bits, so an A ending in
        // .77 gives .0 to .255. A need not be the first address of its block.
        const quint64 size = quint64(1) << (32 - n);
        first = a & ~quint32(size - 1);
        last = first + size - 1;
        // Leaves out the network and broadcast addresses: a /24 becomes .1 to .254, a /30 keeps
        // two of its four. A /31 or /32 keeps all it has, since trimming would put first above
        // last and leave nothing to ask.
        if (n <= 30) {
            ++first;
            --last;
        }
    } else {
        if (!parseAddress(text, a)) {
            error = QStringLiteral("'%1' is no IPv4 address, range A-B or A/N").arg(text);
            return false;
        }
        first = last = a;
    }
    for (quint64 address = first; address <= last; ++address)
        addresses << quint32(address);
    return true;
}

// "3-7" gives 3 and 7, and a lone "5" gives 5 and 5. The outputs are written only on success.
bool parseSlots(const QString &text, int &first, int &last, QString &error)
{
    const QStringList parts = text.split(QLatin1Char('-'));
    qint64 a = 0;
    qint64 b = 0;
    // value() returns an empty string for a part that is not there, so no index can run out of
    // range. With a single part both reads use it; three or more parts fail on the size test.
    const bool read = parts.size() <= 2 && parseNumberOption(parts.value(0), 1, 16, a)
                      && parseNumberOption(parts.size() == 2 ? parts.value(1) : parts.value(0), 1, 16, b);
    if (!read || b < a) {
        error = QStringLiteral("--slots takes A-B with 1 <= A <= B <= 16");
        return false;
    }
    first = int(a);
    last = int(b);
    return true;
}

QVector<Device> scanEthernet(const QVector<quint32> &given, const EthernetScan &scan)
{
    // In address order, an address given twice asked once.
    std::vector<quint32> addresses(given.begin(), given.end());
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    // A pool of workers, each with its own context: a silent address holds up
    // only its own worker, for one bound.
    std::vector<QVector<Device>> found(addresses.size());
    // Each fetch of next hands an index to one worker only, and found is sized before the threads
    // start and never grows. The workers therefore write to separate elements and need no lock.
    std::atomic<size_t> next{0};
    std::atomic<int> asked{0};
    // No more threads than addresses; an empty list starts none and returns no devices.
    const size_t workers = std::min(size_t(kParallel), addresses.size());
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            // A worker takes its next index as soon as it is done with the last, so quick
            // addresses make up for silent ones. Each worker stops at the first index past the
            // end.
            for (size_t i = next++; i < addresses.size(); i = next++) {
                found[i] = askAddress(addresses[i], scan);
                const int done = ++asked;
                // Called on the worker threads, possibly several at once, so the callback has to
                // cope with that. Each count from 1 to the total comes once, but a higher one may
                // arrive before a lower one.
                if (scan.progress)
                    scan.progress(done, int(addresses.size()));
            }
        });
    // The threads refer to this function's locals, so they must end before found is read and
    // before it goes out of scope.
    for (std::thread &thread : pool)
        thread.join();

    // Joined by address rather than by time of answer, so the same plant gives the same order on
    // each scan.
    QVector<Device> devices;
    for (const QVector<Device> &one : found)
        devices += one;
    return devices;
}

// False means that the reading failed and error is set by it. A bus on which nothing answered
// returns true and adds no device.
bool scanCanopen(int comPort, int nodeId, int timeoutMs, QVector<Device> &devices, QString &error)
{
    canopen::CouplerIdentity identity;
    if (!canopen::readCouplerIdentity(comPort, nodeId, timeoutMs, identity, error))
        return false;
    if (identity.answered) {
        Device device;
        device.family = QStringLiteral("cop");
        device.target = QStringLiteral("COM%1").arg(comPort);
        device.state = canopen::modeName(identity.mode);
        // The names go by index with identity.has and identity.value, so their order must match. A
        // value the device did not give is left out rather than stored as 0, and the table then
        // shows "-" for it.
        static const char *const keys[] = {"vendorId", "productCode", "revision", "serial"};
        for (int i = 0; i < 4; ++i) {
            if (identity.has[i])
                device.identity.insert(QLatin1String(keys[i]), qint64(identity.value[i]));
        }
        devices << device;
    }
    return true;
}

bool scanEthercat(const QString &card, int timeoutMs, QVector<Device> &devices, QString &error,
                  const ethercat::LinkOpener &opener)
{
    QVector<ethercat::SlaveIdentity> slaves;
    if (!ethercat::readSlaves(card, timeoutMs, opener, slaves, error))
        return false;
    // Each slave read is listed, but only position 1 is offered files later, in fit().
    for (const ethercat::SlaveIdentity &slave : slaves) {
        Device device;
        device.family = QStringLiteral("ecat");
        device.target = card;
        device.position = slave.position;
        device.identity.insert(QStringLiteral("vendorId"), qint64(slave.vendorId));
        device.identity.insert(QStringLiteral("productCode"), qint64(slave.productCode));
        device.identity.insert(QStringLiteral("revision"), qint64(slave.revision));
        // Without a state reading, state keeps its initial value instead of showing a decoded
        // guess.
        if (slave.stateRead)
            device.state = ethercat::stateName(slave.alStatus);
        devices << device;
    }
    return true;
}

// Lists readable files folder by folder, by name without regard to case within each. The headers
// stay default-constructed here; loadPackages fills them where they are needed.
QVector<Package> listFiles(const QStringList &folders, const QStringList &nameFilters)
{
    QVector<Package> files;
    QStringList names;
    for (const QString &folder : folders) {
        const QFileInfoList entries =
            QDir(folder).entryInfoList(nameFilters, QDir::Files | QDir::Readable, QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo &entry : entries) {
            // A name already found in an earlier folder hides the same name in a later one, so the
            // order of the folders is their precedence. The comparison is case-sensitive.
            if (names.contains(entry.fileName()))
                continue;
            names << entry.fileName();
            files.push_back({entry.absoluteFilePath(), entry.fileName(), PackageHeader()});
        }
    }
    return files;
}

QVector<Package> loadPackages(const QStringList &folders, const LoadParameters &parameters)
{
    QVector<Package> packages;
    // Each entry is a copy, so packageLoads can write the header into it before it is kept. A file
    // that does not load is left out of the list, and its message goes no further.
    for (Package package : listFiles(folders, {QStringLiteral("*.hex"), QStringLiteral("*.HEX")})) {
        QString message;
        // Under the plant's and the user's signature policy, as a run would load it.
        if (packageLoads(parameters, path_bytes::encode(package.path), SignaturePolicy::fromSettings(), message,
                         &package.header))
            packages << package;
    }
    return packages;
}

QStringList firmwareFolders(const QString &name)
{
    // As the tabs find them; the filters and the order play no part in where.
    return FirmwareFolder(name, {}, FirmwareFolder::Order::AsListed, Qt::CaseSensitive).folders(QString());
}

// Fills fits, fitPaths and checked for devices straight from a scan. It appends to the lists, so a
// second call on the same devices would enter each match twice.
void fit(QVector<Device> &devices, const QVector<Package> &couplerPackages, const QVector<Package> &modulePackages,
         const QVector<Package> &ecatFiles, const QVector<Package> &copFiles)
{
    for (Device &device : devices) {
        const bool coupler = device.family == QLatin1String("coupler");
        if (coupler || device.family == QLatin1String("module")) {
            // checked says that package headers were compared with this device, not that one
            // fitted: a coupler without a match is checked and has an empty list.
            device.checked = true;
            for (const Package &package : coupler ? couplerPackages : modulePackages) {
                const bool fits = coupler ? couplerPackageFits(package.header, device.productCode, device.version)
                                          : modulePackageFits(package.header, device.productCode, device.version);
                if (fits) {
                    // Names and paths are added in pairs, so the same index in both lists means
                    // the same file.
                    device.fits << package.name;
                    device.fitPaths << package.path;
                }
            }
        } else if ((device.family == QLatin1String("ecat") && device.position == 1)
                   || device.family == QLatin1String("cop")) {
            // For these two families every file found is listed with no comparison, and checked
            // stays false to say so. plan() therefore never picks one of them, even when there is
            // just one file. EtherCAT slaves at other positions get no list at all.
            device.checked = false;
            for (const Package &file : device.family == QLatin1String("cop") ? copFiles : ecatFiles) {
                device.fits << file.name;
                device.fitPaths << file.path;
            }
        }
    }
}

// Writes one CSV row for each update that is beyond doubt: a checked device with exactly one
// fitting package. Every other device goes to leftOut with its reason. If no device qualifies, the
// result is the heading line alone.
QByteArray plan(const QVector<Device> &devices, QStringList &leftOut)
{
    QStringList rows{QStringLiteral("family,ip,modbus-port,package,start,end")};
    // The first reason that applies is the one reported. The call also appends to leftOut, so it
    // is made at most once per device.
    auto usable = [&](const Device &device) {
        QString why;
        if (device.family == QLatin1String("ecat") && device.position != 1)
            why = QStringLiteral("an IO slave, no package");
        else if (!device.checked)
            why = QStringLiteral("unchecked");
        else if (device.fits.isEmpty())
            why = QStringLiteral("none fits");
        else if (device.fits.size() > 1)
            why = QStringLiteral("several fit (%1)").arg(device.fits.join(QStringLiteral(", ")));
        if (why.isEmpty())
            return true;
        leftOut << QStringLiteral("%1 %2: %3").arg(device.family, where(device), why);
        return false;
    };
    // A coupler's modules first: updating the coupler restarts it under them.
    for (int i = 0; i < devices.size(); ++i) {
        const Device &device = devices[i];
        if (device.family != QLatin1String("module") || !usable(device))
            continue;
        // Extends the row over the slots that directly follow behind the same coupler with the
        // same package. With one package for slots 1, 2, 3 and 5, this gives a row 1 to 3 and a
        // row 5 to 5.
        int last = i;
        // The devices added here are not passed to usable(): device has exactly one path, so a
        // checked neighbour with an equal list qualifies too. The bounds test must come first, as
        // the others read the next element.
        while (last + 1 < devices.size() && devices[last + 1].family == QLatin1String("module")
               && devices[last + 1].target == device.target && devices[last + 1].slot == devices[last].slot + 1
               && devices[last + 1].checked && devices[last + 1].fitPaths == device.fitPaths)
            ++last;
        rows << QStringLiteral("module,%1,%2,%3,%4,%5")
                    .arg(device.target)
                    .arg(device.modbusPort)
                    .arg(csvCell(device.fitPaths.first()))
                    .arg(device.slot)
                    .arg(devices[last].slot);
        // Moves on to the last merged module, so the loop's own step lands on the first one not
        // yet covered.
        i = last;
    }
    for (const Device &device : devices) {
        if (device.family == QLatin1String("module"))
            continue;
        // EtherCAT and CANopen devices are passed to usable() as well, though they get no row,
        // because the call is what enters their reason in leftOut.
        if (!usable(device))
            continue;
        // The two trailing commas leave start and end empty, keeping the row at the heading's six
        // columns.
        if (device.family == QLatin1String("coupler"))
            rows << QStringLiteral("coupler,%1,%2,%3,,")
                        .arg(device.target)
                        .arg(device.modbusPort)
                        .arg(csvCell(device.fitPaths.first()));
    }
    return (rows.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

QJsonArray toJson(const QVector<Device> &devices)
{
    QJsonArray array;
    for (const Device &device : devices) {
        QJsonObject object;
        object.insert(QStringLiteral("family"), device.family);
        object.insert(QStringLiteral("target"), device.target);
        if (device.family == QLatin1String("module"))
            object.insert(QStringLiteral("slot"), device.slot);
        if (device.family == QLatin1String("ecat"))
            object.insert(QStringLiteral("position"), device.position);
        object.insert(QStringLiteral("identity"), device.identity);
        object.insert(QStringLiteral("state"), device.state);
        // A slave at another position has no fits or checked key at all, which keeps it apart from
        // a device whose list of fits is empty.
        if (!(device.family == QLatin1String("ecat") && device.position != 1)) {
            object.insert(QStringLiteral("fits"), QJsonArray::fromStringList(device.fits));
            object.insert(QStringLiteral("checked"), device.checked);
        }
        array.append(object);
    }
    return array;
}

QString productText(const Device &device)
{
    const QJsonObject &id = device.identity;
    // Read as a double because toInt falls back to its default above the int range, while a double
    // holds every 32-bit value exactly. A missing code gives "-", not 0.
    return id.contains(QStringLiteral("productCode")) ? hex(quint32(id.value(QStringLiteral("productCode")).toDouble()))
                                                      : QStringLiteral("-");
}

QString versionText(const Device &device)
{
    const QJsonObject &id = device.identity;
    // Ethernet devices carry "version", the other families "revision"; whichever is there fills
    // the one column.
    const QString key = id.contains(QStringLiteral("version")) ? QStringLiteral("version") : QStringLiteral("revision");
    return id.contains(key) ? hex(quint32(id.value(key).toDouble())) : QStringLiteral("-");
}

QString table(const QVector<Device> &devices)
{
    // A negative width aligns to the left. The widths are minimums: a longer cell, such as a long
    // card name, pushes the rest of its row to the right and is not cut.
    QString text = QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
                       .arg(QStringLiteral("FAMILY"), -8)
                       .arg(QStringLiteral("WHERE"), -16)
                       .arg(QStringLiteral("SLOT/POS"), -8)
                       .arg(QStringLiteral("PRODUCT"), -10)
                       .arg(QStringLiteral("VERSION"), -10)
                       .arg(QStringLiteral("STATE"), -8)
                       .arg(QStringLiteral("FITS"));
    for (const Device &device : devices) {
        // Slots and positions count from 1, so 0 means that the device has none, and a coupler
        // shows "-".
        const QString place = device.slot ? QString::number(device.slot)
                                          : device.position ? QString::number(device.position) : QStringLiteral("-");
        const QString product = productText(device);
        const QString version = versionText(device);
        QString fits = device.fits.isEmpty() ? QStringLiteral("-") : device.fits.join(QStringLiteral(", "));
        if (!device.fits.isEmpty() && !device.checked)
            fits += QStringLiteral(" (unchecked)");
        text += QStringLiteral("%1 %2 %3 %4 %5 %6 %7\n")
                    .arg(device.family, -8)
                    .arg(device.target, -16)
                    .arg(place, -8)
                    .arg(product, -10)
                    .arg(version, -10)
                    .arg(device.state, -8)
                    .arg(fits);
    }
    return text;
}

QVector<Device> scan(const Request &request, QStringList &errors, const ethercat::LinkOpener &opener)
{
    QVector<Device> devices = scanEthernet(request.addresses, request.ethernet);
    QString error;
    // A card or port that fails adds its error and the scan goes on, so the devices found
    // elsewhere are still returned. Cards and ports are asked one after another, with the same
    // timeout as the Ethernet addresses.
    for (const QString &card : request.cards)
        if (!scanEthercat(card, request.ethernet.timeoutMs, devices, error, opener))
            errors << error;
    for (const Request::ComPort &com : request.comPorts)
        if (!scanCanopen(com.port, com.node, request.ethernet.timeoutMs, devices, error))
            errors << error;

    // A folder of the caller's own replaces both the coupler and the module folders. Its files are
    // then loaded twice, once under each family's parameters, and may be kept in either list, both
    // or neither. The EtherCAT and CANopen files still come from their usual folders.
    const bool ownFolder = !request.packagesFolder.isEmpty();
    const QStringList couplerFolders = ownFolder ? QStringList{path_bytes::absoluteFilePath(request.packagesFolder)}
                                                 : firmwareFolders(QStringLiteral("Coupler Firmware"));
    const QStringList moduleFolders = ownFolder ? couplerFolders : firmwareFolders(QStringLiteral("Module Firmware"));
    // Runs after all three media have been asked, since it only sees the devices already in the
    // vector.
    fit(devices, loadPackages(couplerFolders, LoadParameters::coupler()),
        loadPackages(moduleFolders, LoadParameters::module()),
        listFiles(firmwareFolders(QStringLiteral("ECAT Firmware")), {QStringLiteral("*.bin"), QStringLiteral("*.BIN")}),
        listFiles(firmwareFolders(QStringLiteral("COP Firmware")), {QStringLiteral("*.hex"), QStringLiteral("*.HEX")}));
    return devices;
}

} // namespace plant_scan
