#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// What one update run did, from the window, a command or a batch row: the
// object `--json` prints and the row the history keeps. GUI-free.
struct UpdateRecord
{
    // NotRun is a batch row that never started: it is reported, never kept
    // in the history, and read back by nothing.
    enum class Result { Updated, Failed, Cancelled, NotRun };

    QString family;  // "coupler", "module", "cop" or "ecat"
    QString target;  // the address, COM port, serial device or network card
    QString package; // the path as given
    QString sha256;  // of the image written; null when the package was not loaded
    Result result = Result::Failed;
    QString message; // the final box's text; null after a cancel
    QString device;  // what the device said about its refusal; null when nothing
    QDateTime started; // UTC; invalid for a run that never started (then "started" and "seconds" are null)
    double seconds = 0;
    QJsonValue identity = QJsonValue::Null; // what the run read before writing
    QString version;   // Fenlowe's
    QString signature; // the key that signed the package; null when unsigned
    QString signatureScope;       // "plant" or "user": whose folder that key lies in; null when unsigned
    QString signatureFingerprint; // SHA-256 of the key's raw bytes, 64 hex digits; null when unsigned
    QString user;      // who ran it; kept by the history, not printed by --json
    QString host;
    QString runId;     // a batch row's id, by which its batch finds this record; never printed

    // The run's own fields, as `--json` prints them.
    QJsonObject toJson() const;
    // The same plus user and host, as the history lists them.
    QJsonObject toHistoryJson() const;
    // Reads either form back; false (and `error`) when a field is missing or of the wrong kind.
    static bool fromJson(const QJsonObject &object, UpdateRecord &record, QString *error = nullptr);

    static QString resultName(Result result);
    static bool resultFromName(const QString &name, Result &result);
    // "2026-12-16T21:47:02Z": UTC with whole seconds.
    static QString timeText(const QDateTime &time);
};

// This user's login name and this machine's name, for the history.
QString currentUserName();
QString currentHostName();
