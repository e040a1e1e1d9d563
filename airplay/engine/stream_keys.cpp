/*
 * Turns a session key into the AES keys for screen and audio. take_session_key must have succeeded
 * first, because both derivations refuse a session_key_length other than 16. Each derivation then
 * runs choose_key_rule again and follows the two flags it leaves in the session: the key as given,
 * the plain key, or its hash with the shared secret. The results stay in the session, and the
 * screen key goes straight into the mirroring cipher.
 */
#include "airplay/engine/stream_keys.h"

#include "airplay/pairing/air_crypto.h"
#include "airplay/engine/air_session.h"
#include "airplay/pairing/beamdock_key_module.h"
#include "airplay/pairing/session_key_module.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

namespace bd_air {

namespace {

// The number formed by the first two characters of the OS build version ("17A577" -> 17).
int os_major(const std::string& build) {
  int v = 0;
  // Stops at the first non-digit, so "9A334" gives 9 and an empty build gives 0.
  for (size_t i = 0; i < 2 && i < build.size() && build[i] >= '0' && build[i] <= '9'; ++i)
    v = v * 10 + (build[i] - '0');
  return v;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// First 16 bytes of SHA-512 over the session key and the pairing's shared secret.
bool hashed_session_key(const air_session& s, uint8_t out[16]) {
  uint8_t digest[64];
  const bool ok = sha512({{s.session_key, 16}, {s.shared_secret, 32}}, digest);
  std::memcpy(out, digest, 16);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

bool base_key(const air_session& s, uint8_t k[16]) {
  if (s.session_key_length != 16) return false;
  if (s.hash_with_shared_secret) return hashed_session_key(s, k);
  std::memcpy(k, s.session_key, 16);
  return true;
}

}  // namespace

// Only sets flags for the cases it knows: iOS 11 and 12 clear the hash flag, and other models
// leave both flags as they were.
void choose_key_rule(air_session& s) {
  if (s.announce_seen) {
    s.key_as_given = true;
    return;
  }
  const int v = os_major(s.os_build_version);
  if (contains(s.model, "Mac")) {
    s.hash_with_shared_secret = v >= 15;
  } else if (contains(s.model, "iPad") || contains(s.model, "iPhone") ||
             contains(s.model, "iPod")) {
    if (v >= 13)
      s.hash_with_shared_secret = true;
    else if (v >= 11)
      s.hash_with_shared_secret = false;
    else
      s.key_as_given = true;
  }
}

bool derive_stream_key(air_session& s) {
  choose_key_rule(s);
  if (s.session_key_length != 16) return false;
  uint8_t key[16];
  bool ok = true;
  // Here the IV already in the session stays in use.
  if (s.key_as_given || s.stream_connection_id == 0) {
    std::memcpy(key, s.session_key, 16);
  } else {
    uint8_t k[16];
    ok = base_key(s, k);
    const std::string id = std::to_string(s.stream_connection_id);
    const std::string key_label = "AirPlayStreamKey" + id;
    const std::string iv_label = "AirPlayStreamIV" + id;
    uint8_t digest[64];
    ok = ok && sha512({as_bytes(key_label), {k, 16}}, digest);
    std::memcpy(key, digest, 16);
    ok = ok && sha512({as_bytes(iv_label), {k, 16}}, digest);
    std::memcpy(s.screen_iv, digest, 16);
    std::memcpy(s.screen_iv_start, digest, 16);
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(k, sizeof k);
  }
  // The IV must be final by now, since the cipher is started with it; after a failed hash it is
  // not started.
  ok = ok && s.mirror.enable(key, s.screen_iv);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

int derive_audio_key(air_session& s) {
  choose_key_rule(s);
  // Taken as given, the audio key is the session key itself.
  if (!base_key(s, s.audio_key)) return -1;
  // An ANNOUNCE does not clear a hash flag set earlier, so this copy replaces a hashed key.
  if (s.key_as_given) std::memcpy(s.audio_key, s.session_key, 16);
  s.audio_key_length = 16;
  if (!s.audio_cipher.init(s.audio_key)) return -1;
  s.audio_ready = true;
  return 0;
}

bool take_session_key(air_session& s, int stream_kind) {
  const uint8_t* data = stream_kind == BEAMDOCK_STREAM_AUDIO ? s.audio_key_data : s.screen_key_data;
  if (session_key_module::instance().session_key(data, stream_kind, s.session_key) != 0) {
    // A zero length makes later derivations fail instead of using a stale key.
    s.session_key_length = 0;
    return false;
  }
  s.session_key_length = 16;
  return true;
}

}  // namespace bd_air
