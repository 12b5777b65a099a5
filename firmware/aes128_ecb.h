#pragma once

#include <QByteArray>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

// AES-128 (FIPS-197) inverse cipher in ECB mode: every 16-byte block on its own,
// no chaining, no padding, set up once for many pieces of one ciphertext.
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
