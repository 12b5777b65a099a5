#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <string>

// Base of every device family's exceptions. It says which request failed
// (command, page or block, address) so that the log line and, where a family's
// message leaves room for it, the message name the exchange. The text is kept
// with its length: device bytes may hold 0x00.
class UpdateError : public std::exception
{
public:
    explicit UpdateError(QByteArray text, QString request = QString())
        : m_text(std::move(text)), m_request(std::move(request)), m_c(m_text.constData(), size_t(m_text.size()))
    {
    }

    // The whole text, every byte kept.
    const QByteArray &text() const { return m_text; }
    // The request that failed, such as "WRITE DATA page 17"; empty when none applies.
    const QString &request() const { return m_request; }
    // The text up to its first 0x00 byte; prefer text().
    const char *what() const noexcept override { return m_c.c_str(); }

private:
    QByteArray m_text;
    QString m_request;
    std::string m_c;
};
