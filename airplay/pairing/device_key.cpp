/*
 * Keeps the process's one Ed25519 seed and public key behind a mutex, set by make_device_key and
 * read by device_public_key and device_sign, which both fail until a key is made.
 * get_device_public_key only copies the key it is given and does not touch the stored pair.
 */
#include "airplay/pairing/device_key.h"

#include "airplay/pairing/air_crypto.h"

#include <openssl/crypto.h>

#include <cstring>
#include <mutex>

namespace bd_air {

namespace {

struct device_key_pair {
  std::mutex lock;
  bool made = false;
  uint8_t seed[32] = {};
  uint8_t public_key[32] = {};
};

device_key_pair& pair() {
  static device_key_pair p;
  return p;
}

}  // namespace

bool make_device_key(uint8_t* seed, uint8_t* public_key, bool generate) {
  if (!seed || !public_key) return false;
  // The work happens in local copies, so a failure leaves the stored pair and the caller's buffers
  // as they were.
  uint8_t new_seed[32];
  uint8_t new_public[32];
  if (generate) {
    if (!random_bytes(new_seed, sizeof new_seed)) return false;
  } else {
    std::memcpy(new_seed, seed, sizeof new_seed);
  }
  const bool ok = ed25519_public(new_seed, new_public);
  if (ok) {
    device_key_pair& p = pair();
    std::lock_guard<std::mutex> hold(p.lock);
    std::memcpy(p.seed, new_seed, 32);
    std::memcpy(p.public_key, new_public, 32);
    p.made = true;
    std::memcpy(seed, new_seed, 32);
    std::memcpy(public_key, new_public, 32);
  }
  OPENSSL_cleanse(new_seed, sizeof new_seed);
  return ok;
}

int get_device_public_key(const uint8_t* key, int key_length, uint8_t* out, int* length) {
  if (!key || !out || !length || key_length != 32 || *length < 32) return -1;
  std::memcpy(out, key, 32);
  *length = 32;
  return 0;
}

bool device_public_key(uint8_t out[32]) {
  device_key_pair& p = pair();
  std::lock_guard<std::mutex> hold(p.lock);
  if (!p.made) return false;
  std::memcpy(out, p.public_key, 32);
  return true;
}

bool device_sign(const uint8_t* message, int length, uint8_t signature[64]) {
  device_key_pair& p = pair();
  std::lock_guard<std::mutex> hold(p.lock);
  // The lock is held through signing so that make_device_key cannot replace the seed midway. A
  // negative length is refused before the cast, which would turn -1 into a huge size.
  return p.made && length >= 0 &&
         ed25519_sign(p.seed, {message, static_cast<size_t>(length)}, signature);
}

}  // namespace bd_air
