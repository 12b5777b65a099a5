#pragma once

#include "ethercat/ethercat_identity.h"
#include "firmware/package_reader.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

struct LoadParameters;

// Finding the plant's devices without changing anything on them: Modbus TCP
// identity reads of couplers and their slots, and the CANopen coupler's mode and
// identity object. Only reads go out: no write, no boot entry.
namespace plant_scan {

// The addresses of one --ip value (host order, ascending): one address, "A-B"
// with B not below A, or "A/N" with N from 16 to 32 (host bits of A ignored;
// network and broadcast left out up to /30). False with the usage error's text.
bool parseRange(const QString &text, QVector<quint32> &addresses, QString &error);
// "A-B" or "A" within 1 to 16, A not above B. False with the usage error's text.
bool parseSlots(const QString &text, int &first, int &last, QString &error);

// At most this many addresses are asked at once.
constexpr int kParallel = 64;

struct Device
{
    QString family;   // "coupler", "module", "ecat", "cop"
    QString target;   // the address, the card, "COM21"
    int slot = 0;     // a module's slot
    int position = 0; // an EtherCAT slave's position
    QJsonObject identity;
    QString state;
    QStringList fits;  // base names of the fitting packages
    QStringList fitPaths; // their absolute paths, in the same order
    bool checked = false;
    int modbusPort = 502;
    quint32 productCode = 0; // coupler and module: what the registers read
    quint32 version = 0;
};

struct EthernetScan
{
    int modbusPort = 502;
    int firstSlot = 1;
    int lastSlot = 16;
    int timeoutMs = 300;
    // Called from the scan's worker threads after each address, with how many
    // have been asked and how many there are; may be empty.
    std::function<void(int asked, int total)> progress;
};

// The couplers among `addresses` and their occupied slots, in address and slot
// order. Each connect and each answer waits at most timeoutMs; kParallel
// addresses are asked at once.
QVector<Device> scanEthernet(const QVector<quint32> &addresses, const EthernetScan &scan);

// The CANopen coupler at node `nodeId` behind the port; no device when it does
// not answer its mode. False with the reason when the port cannot be opened.
bool scanCanopen(int comPort, int nodeId, int timeoutMs, QVector<Device> &devices, QString &error);

// The slaves on `card`, numbered from 1 as the master numbers them: SII
// identity and AL state. Only the station addresses are written, no AL control.
// False with the reason when the card cannot be opened. `opener` replaces the
// raw card (tests).
bool scanEthercat(const QString &card, int timeoutMs, QVector<Device> &devices, QString &error,
                  const ethercat::LinkOpener &opener = {});

// A package file and its header as the family's load reads it.
struct Package
{
    QString path;
    QString name;
    PackageHeader header;
};

// The packages of `folders` that load as the family's run would load them
// (header read by `parameters`), by name.
QVector<Package> loadPackages(const QStringList &folders, const LoadParameters &parameters);
// The files matching `nameFilters` in `folders`, first folder first, one per name.
QVector<Package> listFiles(const QStringList &folders, const QStringList &nameFilters);

// The folders a tab lists for the firmware folder `name` ("Coupler Firmware").
QStringList firmwareFolders(const QString &name);

// Sets `fits` and `checked`: couplers and modules by their family's identity
// check, the EtherCAT coupler and the CANopen coupler to their own folder's files.
void fit(QVector<Device> &devices, const QVector<Package> &couplerPackages,
         const QVector<Package> &modulePackages, const QVector<Package> &ecatFiles,
         const QVector<Package> &copFiles);

// The batch plan (its CSV columns) for the devices with exactly one checked fit:
// a row per coupler, a row per run of consecutive slots of one coupler with the
// same package. `leftOut` names each device left out and why.
QByteArray plan(const QVector<Device> &devices, QStringList &leftOut);

// What to scan, checked: the addresses of every range, the cards and the ports.
struct Request
{
    QVector<quint32> addresses;
    EthernetScan ethernet;
    QStringList cards;
    struct ComPort
    {
        int port = 0;
        int node = 1;
    };
    QVector<ComPort> comPorts;
    QString packagesFolder; // empty: the Coupler and Module firmware folders
};

// Scans everything the request names and fits the packages to what answered,
// as `fenlowe-cli scan` does. `errors` gets one text per card or port that
// could not be opened; the rest is still scanned.
QVector<Device> scan(const Request &request, QStringList &errors, const ethercat::LinkOpener &opener = {});

// "127.0.0.3 slot 2", "eth1 position 1", "COM21": where a device is, in words.
QString where(const Device &device);

// The product code and the version (or revision) as the table shows them: "0x0702", or "-".
QString productText(const Device &device);
QString versionText(const Device &device);
// One cell of a CSV file, quoted when it needs to be.
QString csvCell(const QString &text);

QJsonArray toJson(const QVector<Device> &devices);
// One line per device, with a header line.
QString table(const QVector<Device> &devices);

} // namespace plant_scan
