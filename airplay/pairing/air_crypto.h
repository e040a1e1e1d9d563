// The pairing and authentication primitives, all from OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace bd_air {

using bytes_view = std::span<const uint8_t>;

bool random_bytes(uint8_t* out, size_t length);

// SHA-512 over the parts in order.
bool sha512(std::initializer_list<bytes_view> parts, uint8_t out[64]);

bool x25519_public(const uint8_t secret[32], uint8_t public_key[32]);
bool x25519_agree(const uint8_t secret[32], const uint8_t peer_public[32], uint8_t shared[32]);

bool ed25519_public(const uint8_t seed[32], uint8_t public_key[32]);
bool ed25519_sign(const uint8_t seed[32], bytes_view message, uint8_t signature[64]);
bool ed25519_verify(const uint8_t public_key[32], bytes_view message, const uint8_t signature[64]);

// MD5 of the data as 32 hexadecimal digits.
std::string hex_md5(std::string_view data, bool upper_case);

inline bytes_view as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace bd_air
