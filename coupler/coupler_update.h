#pragma once

#include "coupler/boot_protocol.h"
#include "coupler/coupler_timing.h"
#include "coupler/udp_socket.h"

#include <QCoreApplication>
#include <QString>
#include <memory>
#include <vector>

struct FirmwareImage;
struct PackageHeader;
class UpdateUi;
typedef struct _modbus modbus_t;

// The coupler's identity check against a package, without a device: the
// product code (register 3004) is the package's or one of its extra codes, the
// version (register 3006) lies in the package's range. The run and the scan
// both decide by these.
bool couplerProductCodeFits(const PackageHeader &header, quint32 productCode);
bool couplerVersionFits(const PackageHeader &header, quint32 version);
bool couplerPackageFits(const PackageHeader &header, quint32 productCode, quint32 version);

// What the person chose for one coupler update.
struct CouplerUpdateRequest
{
    QString ip1, ip2, ip3, ip4; // the four octet fields as typed
    QString listenPortText;     // the listen-port field as typed
    QString packagePath;        // absolute path of the chosen package (empty: none chosen)
};

// One Ethernet coupler update: socket, package load, identity checks over Modbus
// TCP, then the boot loader dialogue with its page loops, progress and messages.
// GUI-free; the tab and the command line drive it through UpdateUi, which also
// stores the settings and enables the button.
class CouplerUpdate
{
    // Its texts are the Coupler tab's.
    Q_DECLARE_TR_FUNCTIONS(CouplerFirmwareWidget)

public:
    enum class Outcome { Succeeded, Failed, Cancelled };

    CouplerUpdate(FirmwareImage &image, std::vector<quint8> &readBack, UpdateUi &ui);
    ~CouplerUpdate();

    void setTiming(const CouplerTiming &timing) { m_timing = timing; }
    const CouplerTiming &timing() const { return m_timing; }
    // Modbus TCP port of the coupler's identity registers (502 on a real device).
    void setModbusPort(int port) { m_modbusPort = port; }

    // The press of "Update": the whole run, every outcome reported through the UpdateUi.
    Outcome run(const CouplerUpdateRequest &request);

    bool checkFirmwareVersion(modbus_t *context);
    bool checkProductCode(modbus_t *context);
    // Runs one burn on the bound socket and reports failures of the restart step.
    Outcome readPendingDatagrams();
    // The burn with its progress display and final messages. Exchange failures
    // leave it as UpdateError; readPendingDatagrams reports them.
    Outcome burnFirmware(UdpSocket &socket, UdpEndpoint &destination);

private:
    // The page loop of writing and reading back: cancel check, timing, progress.
    template <typename Exchange>
    void forEachPage(const char *name, Exchange &&exchangePage);
    void runUserMode(coupler::CouplerBootLoader &boot);
    // The one report of a failed exchange: a warning line naming the request, and its message box.
    void reportFailure(const UpdateError &failure);

    FirmwareImage &m_image;
    std::vector<quint8> &m_readBack;
    UpdateUi &m_ui;
    CouplerTiming m_timing;
    int m_modbusPort = 502;
    std::unique_ptr<UdpSocket> m_socket;
    QString m_address;
    int m_progress = 0;
    bool m_running = false;
};
