#pragma once

#include <QByteArray>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// AES-128 (FIPS-197) inverse cipher in ECB mode: every 16-byte block on its own,
// no chaining, no padding. `key` must be 16 bytes and `in` a multiple of 16 bytes;
// otherwise, or when the cipher reports a failure, false is returned and `out` is
// left alone.
bool aes128EcbDecrypt(const QByteArray &key, const QByteArray &in, QByteArray &out);

// The same cipher set up once for many pieces of one ciphertext.
class Aes128EcbDecryptor
{
public:
    explicit Aes128EcbDecryptor(const unsigned char *key16);
    ~Aes128EcbDecryptor();
    Aes128EcbDecryptor(const Aes128EcbDecryptor &) = delete;
    Aes128EcbDecryptor &operator=(const Aes128EcbDecryptor &) = delete;

    bool isValid() const { return m_ctx != nullptr; }
    // `size` bytes, a multiple of 16; `out` may be `in`.
    bool decrypt(const unsigned char *in, unsigned char *out, int size);

private:
    EVP_CIPHER_CTX *m_ctx = nullptr;
};
