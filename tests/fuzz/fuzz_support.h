#pragma once

// What the fuzz targets share: a quiet UpdateUi, packages encrypted under the
// build's key, and a package file in memory that the load opens by path.

#include "core/update_ui.h"

#include "build_values.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <openssl/evp.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace fuzz {

// Keeps only the number of messages (the load must show exactly one on
// failure) and of pauses, which never wait: a fuzzer's input must not.
class CountingUi : public UpdateUi
{
public:
    int messages = 0;
    int pauses = 0;
    void pause(int) override { ++pauses; }
    void showMessage(Icon, const QString &, const QString &, Parent) override { ++messages; }
    void progressStart(const QString &, const QString &, int, int, int) override {}
    void progressLabel(const QString &) override {}
    void progressRange(int, int) override {}
    void progressValue(int) override {}
    bool cancelled() const override { return false; }
    void progressClose() override {}
};

// Debug lines for every input would drown the fuzzer's own output.
inline void quietLogs()
{
    QLoggingCategory::setFilterRules(QStringLiteral("fenlowe.*.debug=false"));
}

// `plain` zero-padded to whole blocks and encrypted as a package; empty for empty input.
inline QByteArray encryptPackage(QByteArray plain)
{
    if (plain.size() % 16)
        plain.append(QByteArray(16 - plain.size() % 16, '\0'));
    QByteArray cipher(plain.size(), Qt::Uninitialized);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool ok = ctx
        && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                              reinterpret_cast<const unsigned char *>(build_values::packageKey), nullptr) == 1
        && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1
        && (plain.isEmpty()
            || EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(cipher.data()), &written,
                                 reinterpret_cast<const unsigned char *>(plain.constData()), plain.size()) == 1);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok || written != plain.size())
        std::abort();
    return cipher;
}

// One file in memory for the whole run; its path opens it as a regular file.
class MemoryFile
{
public:
    MemoryFile() : m_fd(::memfd_create("package", MFD_CLOEXEC))
    {
        if (m_fd < 0)
            std::abort();
        m_path = "/proc/self/fd/" + QByteArray::number(m_fd);
    }
    const QByteArray &path() const { return m_path; }
    void set(const QByteArray &bytes)
    {
        if (::ftruncate(m_fd, 0) != 0 || ::pwrite(m_fd, bytes.constData(), size_t(bytes.size()), 0) != bytes.size())
            std::abort();
    }

private:
    int m_fd;
    QByteArray m_path;
};

} // namespace fuzz
