// Computes reference DES blocks and MD5 digests with libcrypto and reverses bits within bytes. The
// macro must precede the OpenSSL headers, which would otherwise mark the DES calls as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "oracle.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace credtest {

Block standard_des(const Block &key, const Block &in, bool encrypt)
{
    DES_cblock k;
    DES_key_schedule ks;
    for (int i = 0; i < 8; i++)
        k[i] = key[i];
    // Takes the key as given, with no parity or weak-key check.
    DES_set_key_unchecked(&k, &ks);
    DES_cblock src, dst;
    for (int i = 0; i < 8; i++)
        src[i] = in[i];
    DES_ecb_encrypt(&src, &dst, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    Block out;
    for (int i = 0; i < 8; i++)
        out[i] = dst[i];
    return out;
}

Block reverse_bits(const Block &b)
{
    Block r;
    for (int i = 0; i < 8; i++) {
        uint8_t v = 0;
        // Bit 0 moves to bit 7 and so on: 0x06 becomes 0x60.
        for (int bit = 0; bit < 8; bit++)
            if (b[i] & (1u << bit))
                v |= (uint8_t)(0x80u >> bit);
        r[i] = v;
    }
    return r;
}

std::array<uint8_t, 16> md5(const std::string &data)
{
    std::array<uint8_t, 16> out{};
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) || len != 16)
        throw std::runtime_error("MD5");
    return out;
}

} // namespace credtest
