/*
 * Turns the record of one update run into JSON and back, and asks the system for the user and host
 * names. toHistoryJson() builds on toJson(), and fromJson() reads what either wrote for a run that
 * started. Reading is stricter than writing: a record with the result NotRun or without a start
 * time can be written but is refused when read.
 */
#include "history/update_record.h"

#include <QSysInfo>

#include <pwd.h>
#include <unistd.h>

namespace {

// A null text is JSON null: "nothing was said" differs from "said nothing".
QJsonValue textOrNull(const QString &text)
{
    return text.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// Looks at the type rather than the text, so an empty string passes. A missing key yields an
// undefined value, which is neither string nor null, and therefore fails even where null is
// allowed. On failure `out` keeps what it held.
bool readText(const QJsonObject &object, const char *key, bool nullable, QString &out, QString *error)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isString()) {
        out = value.toString();
        return true;
    }
    if (nullable && value.isNull()) {
        out = QString();
        return true;
    }
    if (error)
        *error = QStringLiteral("'%1' is missing or not %2").arg(QLatin1String(key),
                                                                  nullable ? QStringLiteral("text or null")
                                                                           : QStringLiteral("text"));
    return false;
}

} // namespace

QString UpdateRecord::resultName(Result result)
{
    switch (result) {
    case Result::Updated:
        return QStringLiteral("updated");
    case Result::Cancelled:
        return QStringLiteral("cancelled");
    case Result::NotRun:
        return QStringLiteral("not-run");
    case Result::Failed:
        break;
    }
    return QStringLiteral("failed");
}

// Compares against resultName(), so each spelling stands in one place. NotRun is no candidate:
// "not-run" gives false and leaves `result` alone.
bool UpdateRecord::resultFromName(const QString &name, Result &result)
{
    for (Result candidate : {Result::Updated, Result::Failed, Result::Cancelled})
        if (name == resultName(candidate)) {
            result = candidate;
            return true;
        }
    return false;
}

QString UpdateRecord::timeText(const QDateTime &time)
{
    // The Z is a quoted literal, not derived from the time, so the conversion to UTC must come
    // first: 23:47:02.900 at UTC+2 becomes 21:47:02Z, its fraction cut off.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss'Z'"));
}

QJsonObject UpdateRecord::toJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("family"), family);
    object.insert(QStringLiteral("target"), target);
    object.insert(QStringLiteral("package"), package);
    object.insert(QStringLiteral("sha256"), textOrNull(sha256));
    object.insert(QStringLiteral("result"), resultName(result));
    object.insert(QStringLiteral("message"), textOrNull(message));
    object.insert(QStringLiteral("device"), textOrNull(device));
    // The start time decides both fields, so they are null together; 12.34567 seconds is written
    // as 12.346.
    if (started.isValid()) {
        object.insert(QStringLiteral("started"), timeText(started));
        // Milliseconds are as fine as a wall clock over a network update means anything.
        object.insert(QStringLiteral("seconds"), qRound64(seconds * 1000.0) / 1000.0);
    } else {
        object.insert(QStringLiteral("started"), QJsonValue::Null);
        object.insert(QStringLiteral("seconds"), QJsonValue::Null);
    }
    object.insert(QStringLiteral("identity"), identity);
    object.insert(QStringLiteral("version"), version);
    object.insert(QStringLiteral("signature"), textOrNull(signature));
    object.insert(QStringLiteral("signatureScope"), textOrNull(signatureScope));
    object.insert(QStringLiteral("signatureFingerprint"), textOrNull(signatureFingerprint));
    return object;
}

QJsonObject UpdateRecord::toHistoryJson() const
{
    QJsonObject object = toJson();
    object.insert(QStringLiteral("user"), user);
    object.insert(QStringLiteral("host"), host);
    return object;
}

bool UpdateRecord::fromJson(const QJsonObject &object, UpdateRecord &record, QString *error)
{
    // Filled aside and handed over only when every check has passed, so a failed read leaves
    // `record` as it was.
    UpdateRecord r;
    QString resultText, startedText;
    if (!readText(object, "family", false, r.family, error) || !readText(object, "target", false, r.target, error)
        || !readText(object, "package", false, r.package, error)
        || !readText(object, "sha256", true, r.sha256, error)
        || !readText(object, "result", false, resultText, error)
        || !readText(object, "message", true, r.message, error)
        || !readText(object, "device", true, r.device, error)
        || !readText(object, "started", false, startedText, error)
        || !readText(object, "version", false, r.version, error)
        || !readText(object, "signature", true, r.signature, error)
        || !readText(object, "signatureScope", true, r.signatureScope, error)
        || !readText(object, "signatureFingerprint", true, r.signatureFingerprint, error))
        return false;
    if (!resultFromName(resultText, r.result)) {
        if (error)
            *error = QStringLiteral("'result' is not updated, failed or cancelled: '%1'").arg(resultText);
        return false;
    }
    r.started = QDateTime::fromString(startedText, Qt::ISODate);
    if (!r.started.isValid()) {
        if (error)
            *error = QStringLiteral("'started' is no ISO 8601 time: '%1'").arg(startedText);
        return false;
    }
    // A text with an offset is shifted; one without a zone was parsed as local time.
    r.started = r.started.toUTC();
    const QJsonValue seconds = object.value(QLatin1String("seconds"));
    if (!seconds.isDouble()) {
        if (error)
            *error = QStringLiteral("'seconds' is missing or not a number");
        return false;
    }
    r.seconds = seconds.toDouble();
    // Any JSON type is accepted here. A missing key must not stay undefined, because inserting an
    // undefined value into a QJsonObject removes the key, and toJson() would then drop "identity".
    r.identity = object.value(QLatin1String("identity"));
    if (r.identity.isUndefined())
        r.identity = QJsonValue::Null;
    // Printed by --json without them; the history adds them.
    r.user = object.value(QLatin1String("user")).toString();
    r.host = object.value(QLatin1String("host")).toString();
    record = r;
    return true;
}

QString currentUserName()
{
    // The effective user's account entry, its name copied at once because getpwuid() returns
    // storage that later calls may overwrite. USER serves only when no entry is found.
    if (const passwd *entry = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

QString currentHostName()
{
    return QSysInfo::machineHostName();
}
