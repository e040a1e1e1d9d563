/*
 * Packs a 16-byte session key into the 72-byte key data and gets it back, using OpenSSL's AES-128
 * key wrap. Both directions go through run, which differs only in the direction flag and the
 * lengths. The wrap key is supplied by the caller, usually from wrap_key_from_setting.
 */
#include "tools/key_module/key_wrap_scheme.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace bd_keywrap {

namespace {

// Four characters without a terminating zero, so it is copied and compared by length.
constexpr char k_magic[4] = {'B', 'D', 'K', 'W'};

// expect is the total output length: wrapping turns 16 bytes into 24, as key wrap adds an 8-byte
// check block, and unwrapping turns 24 back into 16.
bool run(bool wrap, const uint8_t key[16], const uint8_t* in, int in_length, uint8_t* out,
         int expect) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  // OpenSSL refuses wrap-mode ciphers through EVP unless this flag is set before the init call.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, tail = 0;
  // The null IV selects the default initial value of RFC 3394. When unwrapping, that value is
  // checked, so a wrong key or altered data fails here.
  const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_wrap(), nullptr, key, nullptr, wrap) == 1 &&
                  EVP_CipherUpdate(ctx, out, &n, in, in_length) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + n, &tail) == 1 && n + tail == expect;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

bool wrap_key_from_setting(uint8_t key[16]) {
  const char* text = std::getenv("BEAMDOCK_TEST_WRAP_KEY");
  if (!text || !*text) {
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    return true;
  }
  if (std::strlen(text) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    char byte[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    key[i] = static_cast<uint8_t>(std::strtoul(byte, &end, 16));
    // Both characters must have been consumed: "4g" stops after the 4 and is refused. The digits
    // before it are already in key by then, so key means nothing after a false result.
    if (end != byte + 2) return false;
  }
  return true;
}

bool wrap_session_key(const uint8_t wrap_key[16], const uint8_t session_key[16],
                      uint8_t key_data[72]) {
  // Clearing first leaves bytes 28-71 zero once the marker and the 24 wrapped bytes are in place.
  std::memset(key_data, 0, 72);
  std::memcpy(key_data, k_magic, 4);
  return run(true, wrap_key, session_key, 16, key_data + 4, 24);
}

bool unwrap_session_key(const uint8_t wrap_key[16], const uint8_t key_data[72],
                        uint8_t session_key[16]) {
  if (std::memcmp(key_data, k_magic, 4) != 0) return false;
  // The unwrap goes to a local buffer, so session_key stays untouched on failure; the buffer is
  // wiped either way.
  uint8_t out[32];
  const bool ok = run(false, wrap_key, key_data + 4, 24, out, 16);
  if (ok) std::memcpy(session_key, out, 16);
  OPENSSL_cleanse(out, sizeof out);
  return ok;
}

}  // namespace bd_keywrap
