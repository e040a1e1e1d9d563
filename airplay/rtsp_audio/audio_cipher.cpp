#include "audio_cipher.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace bd_air {

long rtp_payload_offset(const uint8_t* packet, size_t length)
{
    if (!packet || length < 12)
        return -1;
    size_t offset = 12 + 4 * static_cast<size_t>(packet[0] & 0x0F);
    if (packet[0] & 0x10) {
        if (length < offset + 4)
            return -1;
        const size_t words = static_cast<size_t>(packet[offset + 2]) << 8 | packet[offset + 3];
        offset += 4 + 4 * words;
    }
    return offset <= length ? static_cast<long>(offset) : -1;
}

audio_cipher_t::~audio_cipher_t()
{
    clear();
}

void audio_cipher_t::clear()
{
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
    OPENSSL_cleanse(iv_, sizeof iv_);
}

bool audio_cipher_t::set_key(const uint8_t key[16], const uint8_t iv[16])
{
    clear();
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_ || EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
        clear();
        return false;
    }
    memcpy(iv_, iv, sizeof iv_);
    return true;
}

bool audio_cipher_t::decrypt(const uint8_t* in, size_t length, uint8_t* out)
{
    if (!ctx_ || length > static_cast<size_t>(INT32_MAX))
        return false;
    const size_t whole = length & ~static_cast<size_t>(15);
    if (whole > 0) {
        int written = 0;
        if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv_) != 1 ||
            EVP_DecryptUpdate(ctx_, out, &written, in, static_cast<int>(whole)) != 1 ||
            static_cast<size_t>(written) != whole)
            return false;
    }
    if (length > whole && out != in)
        memmove(out + whole, in + whole, length - whole);
    return true;
}

} // namespace bd_air
