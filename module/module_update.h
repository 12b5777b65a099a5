#pragma once

#include "core/device_silence.h"
#include "module/isp_tunnel.h"
#include "module/module_timing.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QString>
#include <vector>

struct FirmwareImage;
struct PackageHeader;
class UpdateUi;

// A slot's identity check against a package, without a device: the product code
// (register 100 * n + 29900) is the package's own (a module takes no extra
// codes), the version (100 * n + 29901) lies in its range. The run and the scan
// both decide by these.
bool moduleProductCodeFits(const PackageHeader &header, quint32 productCode);
bool moduleVersionFits(const PackageHeader &header, quint32 version);
bool modulePackageFits(const PackageHeader &header, quint32 productCode, quint32 version);

// What the person chose for one module update.
struct ModuleUpdateRequest
{
    QString address;     // the coupler's dotted address text, as entered
    int port = 502;      // the coupler's Modbus TCP port
    QString packagePath; // absolute path of the chosen package (empty: none chosen)
    int start = 1;       // first module number, 1 to 16
    int end = 1;         // last module number, start to 16
    bool advanceMode = false; // skips both identity checks
};

// One IO module update: connection to the coupler, package load, identity
// checks of every chosen slot, then for each module the ISP dialogue through
// the coupler's tunnel, read-back, comparison and start of the new firmware.
// GUI-free; the tab and the command line drive it through UpdateUi.
class ModuleUpdate
{
    // Its texts are the Module tab's.
    Q_DECLARE_TR_FUNCTIONS(ModuleFirmwareWidget)

public:
    enum class Outcome { Succeeded, Failed, Cancelled };

    // `readBack` must hold the image's capacity.
    ModuleUpdate(FirmwareImage &image, std::vector<quint8> &readBack, UpdateUi &ui);

    void setTiming(const ModuleTiming &timing) { m_timing = timing; }
    const ModuleTiming &timing() const { return m_timing; }

    // The press of "Update": connects to the coupler, runs updateModules and
    // closes the connection. Every outcome is reported through the UpdateUi.
    Outcome run(const ModuleUpdateRequest &request);

    // The whole update on a connected context.
    Outcome updateModules(modbus_t *context, const ModuleUpdateRequest &request);

    bool checkProductCode(modbus_t *context, int start, int end);
    bool checkFirmwareVersion(modbus_t *context, int start, int end);

private:
    enum class ModuleResult { Updated, Cancelled };

    // Throws ModuleFailure when the module cannot be synchronised or its flash
    // differs from the image.
    ModuleResult updateModule(module::IspTunnel &tunnel, int n);
    // The one catch site's work: the warning line, the detail and the design's message.
    void reportFailure(const UpdateError &failure);
    // The modules of the range updated so far ("modules 1-2", "module 1"); empty when none.
    QString updatedModules() const;
    void enterIspMode(module::IspTunnel &tunnel, int n);
    void writeFlashBlock(module::IspTunnel &tunnel, int flashAddress, bool largeLayout);
    // True when every read command brought its data.
    bool readFlash(module::IspTunnel &tunnel);
    void startUserCode(module::IspTunnel &tunnel);
    // One ISP line and its reply. `what` names it in the silence detail (the
    // line itself when empty). Throws ModuleFailure once the module has been
    // silent for the timing's silence bound.
    bool exchange(module::IspTunnel &tunnel, const QByteArray &line, const QString &what = QString());
    // A control or finish request and its confirmation, under the same bound.
    void control(module::IspTunnel &tunnel, quint8 subCommand, quint8 byte4, quint8 byte5);
    // Notes an answer to `what`, or throws once the silence has reached its bound.
    void noteAnswer(bool received, const QString &what);
    // Why the identity checks refused `modules`, for the box's details.
    QString identityRefusal(const QStringList &modules, const QString &read) const;
    // Hands what a slot's register gave to the host's record of the run.
    void noteIdentity(int module, const QString &key, quint32 value);

    FirmwareImage &m_image;
    std::vector<quint8> &m_readBack;
    UpdateUi &m_ui;
    ModuleTiming m_timing;
    module::ReplyBuffer m_reply;
    int m_progress = 0;
    int m_start = 1;   // first module of the range under way
    int m_updated = 0; // modules of the range verified and started so far
    int m_module = 0;  // module under way
    // The first ISP return code other than 0 in the module's run, with the
    // line that got it; empty while every answer was CMD_SUCCESS.
    QString m_refusal;
    // What the identity checks read, by module number.
    QJsonObject m_identity;
    // Since the coupler or module last answered anything in the ISP dialogue.
    DeviceSilence m_silence;
    // The module under way answered "?" with "Synchronized".
    bool m_synchronised = false;
    // Its flash compared equal with the image.
    bool m_verified = false;
    // "module 3: no answer for 30 s after ..." once the silence ended the run.
    QString m_silenceDetail;
};
