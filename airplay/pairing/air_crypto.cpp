/*
 * Wraps OpenSSL's EVP calls for random bytes, hashing, X25519 key agreement and Ed25519 signatures
 * behind functions on raw byte arrays. Functions that need key or context objects build their own,
 * held in unique_ptr types so that an early return frees them, and keep nothing for the next call.
 * Failure comes back as false, or as an empty string from hex_md5, and an output buffer should be
 * used only after success.
 */
#include "airplay/pairing/air_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace bd_air {

namespace {

struct pkey_free {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;

// Rebuilds the key object from its 32 secret bytes, from which OpenSSL computes the public half. n
// goes in as the room in public_key and comes back as the bytes written.
bool raw_public(int type, const uint8_t secret[32], uint8_t public_key[32]) {
  pkey_ptr key(EVP_PKEY_new_raw_private_key(type, nullptr, secret, 32));
  size_t n = 32;
  return key && EVP_PKEY_get_raw_public_key(key.get(), public_key, &n) == 1 && n == 32;
}

}  // namespace

bool random_bytes(uint8_t* out, size_t length) {
  return RAND_bytes(out, static_cast<int>(length)) == 1;
}

bool sha512(std::initializer_list<bytes_view> parts, uint8_t out[64]) {
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return false;
  // Feeding the parts one after another hashes their concatenation with no separator, so "a" and
  // "bc" give the same digest as "abc".
  for (bytes_view p : parts)
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return false;
  unsigned int n = 0;
  return EVP_DigestFinal_ex(ctx.get(), out, &n) == 1 && n == 64;
}

bool x25519_public(const uint8_t secret[32], uint8_t public_key[32]) {
  return raw_public(EVP_PKEY_X25519, secret, public_key);
}

bool x25519_agree(const uint8_t secret[32], const uint8_t peer_public[32], uint8_t shared[32]) {
  pkey_ptr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32));
  pkey_ptr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32));
  if (!own || !peer) return false;
  pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  size_t n = 32;
  // A low-order peer key gives an all-zero secret, which OpenSSL refuses: that fails the pairing.
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
         EVP_PKEY_derive(ctx.get(), shared, &n) == 1 && n == 32;
}

bool ed25519_public(const uint8_t seed[32], uint8_t public_key[32]) {
  return raw_public(EVP_PKEY_ED25519, seed, public_key);
}

bool ed25519_sign(const uint8_t seed[32], bytes_view message, uint8_t signature[64]) {
  pkey_ptr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  size_t n = 64;
  // Ed25519 does its own hashing, so the digest argument is null and the message goes in whole, in
  // one call.
  return key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestSign(ctx.get(), signature, &n, message.data(), message.size()) == 1 && n == 64;
}

bool ed25519_verify(const uint8_t public_key[32], bytes_view message, const uint8_t signature[64]) {
  pkey_ptr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, 32));
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  // A wrong signature and an OpenSSL error both come back as false; the caller cannot tell them
  // apart.
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature, 64, message.data(), message.size()) == 1;
}

std::string hex_md5(std::string_view data, bool upper_case) {
  uint8_t digest[16];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr) != 1 || n != 16)
    return {};
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  const char* digits = upper_case ? upper : lower;
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // The high four bits come first: a byte of 0x9c gives '9' at 2 * i and 'c' right after it.
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  return out;
}

}  // namespace bd_air
