// The two halves of pair-verify: the receiver's signed ephemeral key, then the check of the
// sender's signature.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_air {

struct air_session;

constexpr size_t k_pair_verify_body = 68;
constexpr size_t k_pair_verify_reply = 96;

// First message: body = 4 bytes, the sender's X25519 key, the sender's Ed25519 key. Writes the
// receiver's X25519 key and its encrypted signature (96 bytes). 0, or -1.
int pair_verify_start(air_session& s, const uint8_t* body, size_t length, uint8_t* out,
                      size_t* out_length);

// Second message: body = 4 bytes and the sender's encrypted signature over both ephemeral
// keys. 0 when the signature verifies under the sender's Ed25519 key, else -1.
int pair_verify_finish(air_session& s, const uint8_t* body, size_t length);

}  // namespace bd_air
