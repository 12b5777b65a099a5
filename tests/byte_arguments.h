#pragma once

#include "core/path_bytes.h"

#include <QProcess>
#include <QStringList>

// Sets `process` up to run `program` with `arguments` as the bytes
// path_bytes::encode() makes of them. QProcess hands arguments on as UTF-8,
// which drops a byte kept from invalid UTF-8; such a command line goes
// through /bin/sh, whose printf makes each byte from an octal escape.
inline void setByteArguments(QProcess &process, const QString &program, const QStringList &arguments)
{
    bool plain = true;
    for (const QString &argument : arguments)
        for (const QChar c : argument)
            if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF)
                plain = false;
    if (plain) {
        process.setProgram(program);
        process.setArguments(arguments);
        return;
    }
    QStringList formats;
    for (const QString &argument : arguments) {
        QString format;
        for (const char c : path_bytes::encode(argument))
            format += (quint8(c) >= 0x20 && quint8(c) < 0x7F && c != '\\' && c != '%')
                          ? QString(QLatin1Char(c))
                          : QStringLiteral("\\%1").arg(quint8(c), 3, 8, QLatin1Char('0'));
        formats << format;
    }
    // The trailing "." keeps a final newline from the command substitution.
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments(QStringList{QStringLiteral("-c"),
                                     QStringLiteral("for a do b=$(printf -- \"$a.\"); set -- \"$@\" \"${b%.}\"; shift; "
                                                    "done; exec \"$0\" \"$@\""),
                                     program}
                         + formats);
}
