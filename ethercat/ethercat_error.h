#pragma once

#include "core/update_error.h"

// Failures of the EtherCAT master and the FoE transfer. Each names the request
// that failed ("FoE DATA packet 17", "AL state BOOT") and, when the slave sent
// one, its code (FoE error code, AL status code, SDO abort code).
namespace ethercat {

class EthercatError : public UpdateError
{
public:
    // `result` is the update result the failure stands for: 0 for a time-out,
    // otherwise one of the negative codes of ec_master.h.
    EthercatError(QByteArray text, QString request, int result) : UpdateError(std::move(text), std::move(request)), m_result(result) {}
    EthercatError(QByteArray text, QString request, int result, quint32 code)
        : UpdateError(std::move(text), std::move(request)), m_result(result), m_code(code), m_hasCode(true)
    {
    }

    int result() const { return m_result; }
    // The code the slave sent; meaningful only when hasCode().
    quint32 code() const { return m_code; }
    bool hasCode() const { return m_hasCode; }
    // The text the slave sent beside its code (an FoE error may carry one).
    const QByteArray &slaveText() const { return m_slaveText; }
    void setSlaveText(QByteArray text) { m_slaveText = std::move(text); }

private:
    int m_result = 0;
    quint32 m_code = 0;
    bool m_hasCode = false;
    QByteArray m_slaveText;
};

// No answer within the exchange's bound (also: BUSY for longer than that).
class TimeoutException : public EthercatError
{
public:
    // `silence`: what the slave last answered and how long it has been silent since.
    TimeoutException(QByteArray text, QString request, QString silence = QString())
        : EthercatError(std::move(text), std::move(request), 0), m_silence(std::move(silence))
    {
    }
    const QString &silence() const { return m_silence; }

private:
    QString m_silence;
};

// The mailbox did not carry the exchange: not taken, a mailbox error, or an
// answer of another protocol or service.
class MailboxFailure : public EthercatError
{
public:
    using EthercatError::EthercatError;
};

// FoE ERROR from the slave (code: its FoE error code), or an acknowledge of
// another packet.
class FoeFailure : public EthercatError
{
public:
    using EthercatError::EthercatError;
};

// SDO abort from the slave (code: the abort code).
class SdoAbort : public EthercatError
{
public:
    using EthercatError::EthercatError;
};

// A slave that did not reach a state (code: its AL status code).
class AlStateError : public EthercatError
{
public:
    using EthercatError::EthercatError;
};

} // namespace ethercat
