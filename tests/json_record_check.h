/*
 * Parses the captured standard output of a command and holds it to one fixed record shape,
 * stopping at the first check that fails. The checks run from the outside in: line shape, JSON
 * syntax, the set of keys, then the kind of the values. Each failure writes its reason through
 * `why`, which must therefore point to a string, and returns an empty object. The macro declares
 * the object in the caller's scope, outside its do block, so the test can go on using it, while
 * QVERIFY2 leaves the test function on failure.
 */
#pragma once

// What every update command prints with --json: one object, alone on standard
// output, with the run's fields of the kinds they always have.

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

namespace json_record {

// Checks `out` and returns the object; `why` tells what is wrong when the
// object comes back empty.
inline QJsonObject parse(const QByteArray &out, QString *why)
{
    // The newline must be the last byte and the only one, so empty output, indented JSON or a log
    // line before the record fails here.
    if (!out.endsWith('\n') || out.count('\n') != 1) {
        *why = QStringLiteral("standard output is not one line: ") + QString::fromLocal8Bit(out);
        return {};
    }
    QJsonParseError error{};
    // The parser accepts the trailing newline as whitespace, so `out` goes in uncut.
    const QJsonDocument document = QJsonDocument::fromJson(out, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *why = QStringLiteral("no JSON object (%1): %2").arg(error.errorString(), QString::fromLocal8Bit(out));
        return {};
    }
    const QJsonObject object = document.object();
    const QStringList keys{"family", "target",  "package", "sha256",   "result",  "message",  "device",
                           "started", "seconds", "identity", "version", "signature", "signatureScope",
                           "signatureFingerprint"};
    // Both lists are sorted so that only membership counts: an extra key fails just as a missing
    // one does.
    QStringList present = object.keys();
    QStringList expected = keys;
    present.sort();
    expected.sort();
    if (present != expected) {
        *why = QStringLiteral("keys %1").arg(present.join(QLatin1Char(',')));
        return {};
    }
    static const QRegularExpression utcSeconds(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    static const QRegularExpression sha(QStringLiteral("^[0-9a-f]{64}$"));
    const auto textOrNull = [&](const char *key) {
        return object.value(QLatin1String(key)).isString() || object.value(QLatin1String(key)).isNull();
    };
    // A value that is not a string gives an empty toString(), so `started` and `version` need no
    // separate kind check. `sha256` may be null, but a string must be 64 lowercase hex digits.
    if (!object.value(QLatin1String("family")).isString() || !object.value(QLatin1String("target")).isString()
        || !object.value(QLatin1String("package")).isString() || !textOrNull("message") || !textOrNull("device")
        || !textOrNull("sha256") || !object.value(QLatin1String("signature")).isNull()
        || !object.value(QLatin1String("signatureScope")).isNull()
        || !object.value(QLatin1String("signatureFingerprint")).isNull()
        || !utcSeconds.match(object.value(QLatin1String("started")).toString()).hasMatch()
        || !object.value(QLatin1String("seconds")).isDouble() || object.value(QLatin1String("seconds")).toDouble() < 0
        || object.value(QLatin1String("version")).toString() != QLatin1String("1.7.4.0")
        || (!object.value(QLatin1String("identity")).isNull() && !object.value(QLatin1String("identity")).isObject())
        || (object.value(QLatin1String("sha256")).isString()
            && !sha.match(object.value(QLatin1String("sha256")).toString()).hasMatch())) {
        *why = QStringLiteral("a field of the wrong kind: ") + QString::fromLocal8Bit(out);
        return {};
    }
    // The key check has passed, so this object is never empty and emptiness can stand for failure.
    return object;
}

} // namespace json_record

// In a Qt Test function: the record on `out`, or the test fails.
#define PARSE_JSON_RECORD(object, out)                                                                              \
    QJsonObject object;                                                                                             \
    do {                                                                                                            \
        QString why_;                                                                                               \
        object = json_record::parse(out, &why_);                                                                    \
        QVERIFY2(!object.isEmpty(), qPrintable(why_));                                                              \
    } while (false)
