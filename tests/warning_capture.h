#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QtGlobal>
#include <cstring>

// Keeps the warning lines one log category writes while it lives. The
// simulators' threads may log at the same moment, so the lines are kept under
// a lock. One capture at a time.
class WarningCapture
{
public:
    explicit WarningCapture(const char *category)
    {
        QMutexLocker locker(&state().lock);
        state().category = category;
        state().lines.clear();
        m_previous = qInstallMessageHandler(keep);
    }
    ~WarningCapture() { qInstallMessageHandler(m_previous); }

    WarningCapture(const WarningCapture &) = delete;
    WarningCapture &operator=(const WarningCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker locker(&state().lock);
        return state().lines;
    }

private:
    struct State
    {
        QMutex lock;
        const char *category = nullptr;
        QStringList lines;
    };
    static State &state()
    {
        static State s;
        return s;
    }
    static void keep(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        QMutexLocker locker(&state().lock);
        if (type == QtWarningMsg && context.category && state().category
            && std::strcmp(context.category, state().category) == 0)
            state().lines << text;
    }

    QtMessageHandler m_previous;
};
