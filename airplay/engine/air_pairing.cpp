/*
 * Proves to a sender that the receiver holds its device key, then checks the sender's proof in
 * turn. The first step stores both ephemeral keys, the shared secret and the sender's signing key
 * in the session; the second reads them back, so it works only after the first. Only a verified
 * signature marks the session as paired.
 */
#include "airplay/engine/air_pairing.h"

#include "airplay/pairing/aes_ctr_stream.h"
#include "airplay/pairing/air_crypto.h"
#include "airplay/engine/air_session.h"
#include "airplay/pairing/device_key.h"

#include <openssl/crypto.h>

#include <cstring>

namespace bd_air {

namespace {

// The AES-CTR stream that hides both signatures: the receiver's at key-stream bytes 0-63,
// the sender's at 64-127.
bool pair_verify_cipher(const air_session& s, aes_ctr_stream& cipher) {
  static constexpr char k_key_label[] = "Pair-Verify-AES-Key";
  static constexpr char k_iv_label[] = "Pair-Verify-AES-IV";
  uint8_t key[64];
  uint8_t iv[64];
  const bool ok = sha512({as_bytes(k_key_label), {s.shared_secret, 32}}, key) &&
                  sha512({as_bytes(k_iv_label), {s.shared_secret, 32}}, iv) && cipher.init(key, iv);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

}  // namespace

int pair_verify_start(air_session& s, const uint8_t* body, size_t length, uint8_t* out,
                      size_t* out_length) {
  if (!body || length != k_pair_verify_body || !out || !out_length ||
      *out_length < k_pair_verify_reply)
    return -1;
  s.paired = false;
  std::memcpy(s.peer_ephemeral_public, body + 4, 32);
  // A pinned key is kept, so a sender that offers another one fails when its signature is checked.
  if (!s.peer_signing_key_pinned) std::memcpy(s.peer_signing_key, body + 36, 32);
  s.has_peer_signing_key = true;
  if (!random_bytes(s.ephemeral_secret, 32) ||
      !x25519_public(s.ephemeral_secret, s.own_ephemeral_public) ||
      !x25519_agree(s.ephemeral_secret, s.peer_ephemeral_public, s.shared_secret))
    return -1;

  uint8_t message[64];
  std::memcpy(message, s.own_ephemeral_public, 32);
  std::memcpy(message + 32, s.peer_ephemeral_public, 32);
  uint8_t signature[64];
  aes_ctr_stream cipher;
  if (!device_sign(message, sizeof message, signature) || !pair_verify_cipher(s, cipher) ||
      !cipher.apply(signature, out + 32, 64))
    return -1;
  std::memcpy(out, s.own_ephemeral_public, 32);
  *out_length = k_pair_verify_reply;
  return 0;
}

int pair_verify_finish(air_session& s, const uint8_t* body, size_t length) {
  // Cleared before any check, so a failed second message also ends an earlier pairing.
  s.paired = false;
  if (!body || length != k_pair_verify_body || !s.has_peer_signing_key) return -1;
  aes_ctr_stream cipher;
  // The cipher is new and starts at key-stream byte 0, so 64 bytes are used up to reach the
  // sender's part.
  uint8_t skip[64] = {};
  uint8_t signature[64];
  if (!pair_verify_cipher(s, cipher) || !cipher.apply(skip, skip, sizeof skip) ||
      !cipher.apply(body + 4, signature, 64))
    return -1;
  uint8_t message[64];
  // Each side signs its own ephemeral key first, hence the reverse of the order used in the first
  // step.
  std::memcpy(message, s.peer_ephemeral_public, 32);
  std::memcpy(message + 32, s.own_ephemeral_public, 32);
  if (!ed25519_verify(s.peer_signing_key, {message, sizeof message}, signature)) return -1;
  s.paired = true;
  return 0;
}

}  // namespace bd_air
