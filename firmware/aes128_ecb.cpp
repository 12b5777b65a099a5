/*
 * Keeps one OpenSSL context that is keyed once in the constructor, so repeated decrypt calls need
 * no further setup.
 */
#include "firmware/aes128_ecb.h"

#include <openssl/evp.h>

Aes128EcbDecryptor::Aes128EcbDecryptor(const unsigned char *key16) : m_ctx(EVP_CIPHER_CTX_new())
{
    if (m_ctx
        && (EVP_DecryptInit_ex(m_ctx, EVP_aes_128_ecb(), nullptr, key16, nullptr) != 1
            || EVP_CIPHER_CTX_set_padding(m_ctx, 0) != 1)) {
        // A context that could not be configured is dropped, leaving null as the one sign of
        // failure that isValid and decrypt test.
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

Aes128EcbDecryptor::~Aes128EcbDecryptor()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

bool Aes128EcbDecryptor::decrypt(const unsigned char *in, unsigned char *out, int size)
{
    if (!m_ctx || size < 0 || size % 16 != 0)
        return false;
    // Without padding every whole block comes out of the update at once.
    int written = 0;
    return size == 0 || (EVP_DecryptUpdate(m_ctx, out, &written, in, size) == 1 && written == size);
}
