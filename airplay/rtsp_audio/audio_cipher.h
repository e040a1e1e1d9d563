// Payload of an AirTunes audio RTP packet and its AES-128-CBC decryption.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bd_air {

// Offset of the payload behind the RTP header (CSRC list and header extension included), or -1
// when the packet is shorter than its header says.
long rtp_payload_offset(const uint8_t* packet, size_t length);

class audio_cipher_t {
public:
    audio_cipher_t() = default;
    ~audio_cipher_t();
    audio_cipher_t(const audio_cipher_t&) = delete;
    audio_cipher_t& operator=(const audio_cipher_t&) = delete;

    // Every packet restarts the chain at `iv`.
    bool set_key(const uint8_t key[16], const uint8_t iv[16]);
    void clear();
    bool has_key() const { return ctx_ != nullptr; }

    // Decrypts the whole 16-byte blocks of `in` into `out` and copies the 0-15 trailing bytes as
    // they are. `out` holds `length` bytes and may equal `in`.
    bool decrypt(const uint8_t* in, size_t length, uint8_t* out);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
    uint8_t iv_[16] {};
};

} // namespace bd_air
