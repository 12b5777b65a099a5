#pragma once

#include <QJsonValue>
#include <QString>
#include <utility>

// The one way an update run (or a package load) reaches the person and its host:
// the progress display, the cancel state, message boxes, the settings of the
// update and the "Update" button. The tabs implement it with QProgressDialog and
// QMessageBox, the command line with a terminal, tests with a recorder. Runs
// never touch QtWidgets themselves.
class UpdateUi
{
public:
    enum class Icon { Information, Warning, Critical };
    // Where a message box is parented: on the tab (window-modal to it) or on nothing.
    enum class Parent { Tab, None };

    virtual ~UpdateUi() = default;

    virtual void showMessage(Icon icon, const QString &title, const QString &text,
                             Parent parent = Parent::Tab) = 0;

    // Creates a fresh progress display and shows it at `value`.
    virtual void progressStart(const QString &label, const QString &cancelText,
                               int minimum, int maximum, int value) = 0;
    virtual void progressLabel(const QString &label) = 0;
    virtual void progressRange(int minimum, int maximum) = 0;
    // Setting the value is also where a window-modal dialog lets "Abort" through.
    virtual void progressValue(int value) = 0;
    virtual bool cancelled() const = 0;
    virtual void progressClose() = 0;

    // Every fixed pause of a run goes through here. It lasts `ms` whatever
    // happens: a press on Abort (or Ctrl-C) during it is recorded for
    // cancelled(), not acted on, so the run notices it where it always does.
    // The window keeps processing events meanwhile; the default sleeps.
    virtual void pause(int ms);

    // The run calls this at the moment its family stores the person's entries;
    // a tab writes its fields to the settings store, the command line stores nothing.
    virtual void saveSettings() {}
    // Enables or disables the "Update" button while a run is under way.
    virtual void setUpdateEnabled(bool enabled) { (void)enabled; }
    // The package about to be used carries a valid signature of this trusted
    // key: its name, whose folder it lies in ("plant" or "user") and the
    // SHA-256 of its raw bytes. The window only logs it; the command line
    // tells the person.
    virtual void packageSigned(const QString &keyName, const QString &scope, const QString &fingerprint)
    {
        (void)keyName;
        (void)scope;
        (void)fingerprint;
    }

    // What the device itself said about the failure that follows: its error
    // code with the standard's text, or the reply that was not the expected
    // one. The next warning or critical message carries it beside the design's
    // text (the window as the box's detailed text, the command line as a
    // "Device: " line after the message). Any message takes it, so it never
    // reaches a later run.
    void deviceSaid(const QString &detail)
    {
        m_deviceDetail = detail;
        m_detailForAnyIcon = false;
    }
    // The same for an outcome that is no failure but leaves the devices in a
    // state the person must know of (the modules a cancelled range had already
    // updated): the next message carries it whatever its icon.
    void outcomeDetail(const QString &detail)
    {
        m_deviceDetail = detail;
        m_detailForAnyIcon = true;
    }
    const QString &deviceDetail() const { return m_deviceDetail; }

    // For a host that keeps a record of the run; the others ignore both.
    // What the run read from the device before writing (an identity register,
    // a slot's product code, the boot loader's mode), under `key`; a later
    // value under the same key replaces it.
    virtual void identityRead(const QString &key, const QJsonValue &value)
    {
        (void)key;
        (void)value;
    }
    // The image as it will be written, once the package has loaded.
    virtual void imageLoaded(const quint8 *data, qint64 length)
    {
        (void)data;
        (void)length;
    }

protected:
    // The detail for the message being shown; it is forgotten.
    QString takeDeviceDetail()
    {
        m_detailForAnyIcon = false;
        return std::exchange(m_deviceDetail, QString());
    }
    // The detail a message with `icon` shows: a success or other information
    // says nothing of an earlier refusal. Forgotten either way.
    QString takeDeviceDetail(Icon icon)
    {
        const bool shown = icon != Icon::Information || m_detailForAnyIcon;
        const QString detail = takeDeviceDetail();
        return shown ? detail : QString();
    }

private:
    QString m_deviceDetail;
    bool m_detailForAnyIcon = false;
};

// The application message box: titled with the application name, parented to the tab.
void showMessage(UpdateUi &ui, UpdateUi::Icon icon, const QString &text);
