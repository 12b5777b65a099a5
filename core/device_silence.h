#pragma once

#include <QElapsedTimer>
#include <QString>

// How long a device has said nothing, and what it last answered.
//
// A transport notes every answer. When a device that was answering stops (a
// pulled cable, a switch powered off: no reset or refusal ever arrives), the
// run gives up once the silence reaches its family's bound, whatever the
// per-exchange waits add up to, and tells the person what went unanswered and
// for how long. The clock is monotonic: a changed wall clock does not count.
class DeviceSilence
{
public:
    // `peer` names the device in the detail ("192.168.0.212:10275", "COM21 node 1");
    // empty leaves it out. The silence starts counting now.
    explicit DeviceSilence(QString peer = QString());

    void setPeer(const QString &peer) { m_peer = peer; }
    // Counts from now, as if the device had just spoken, and forgets the last answer.
    void restart();
    // The device answered `request` just now.
    void answered(const QString &request);
    // The same for a transport that notes thousands of answers a second: the
    // text is made by `label(name, number)` only when something asks for it.
    using Label = QString (*)(const char *name, int number);
    void answered(Label label, const char *name, int number);

    qint64 silentMs() const { return m_since.elapsed(); }
    bool reached(int boundMs) const { return silentMs() >= boundMs; }
    // What is left of `boundMs` before the silence reaches it; 0 once it has.
    int remainingMs(int boundMs) const;
    // `waitMs` shortened so that a wait never outlasts the bound.
    int capped(int waitMs, int boundMs) const;

    QString lastAnswered() const;
    // "no answer from PEER for 30 s after WRITE DATA page 801"; without a peer
    // "no answer for 30 s after ..."; "... since the run began" before any answer.
    QString detail() const;
    // "0.2 s", "4.0 s", "30 s": tenths below ten seconds.
    static QString secondsText(qint64 ms);

private:
    QString m_peer;
    QString m_lastAnswered;
    // The answer noted without its text: `m_label` is null when there is none.
    Label m_label = nullptr;
    const char *m_name = nullptr;
    int m_number = 0;
    QElapsedTimer m_since;
};
