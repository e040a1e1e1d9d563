// A session-key module for the project's own test sender (see key_wrap_scheme.h).
#include "airplay/pairing/beamdock_key_module.h"
#include "tools/key_module/key_wrap_scheme.h"

#include <openssl/crypto.h>

// C linkage and default visibility keep the plain name findable with dlsym. Returns 0 with key_out
// filled, else -1; the wrap key is read from the setting on every call that passes the kind check.
extern "C" __attribute__((visibility("default"))) int beamdock_session_key(
    const unsigned char key_data[72], int stream_kind, unsigned char key_out[16]) {
  if (stream_kind != BEAMDOCK_STREAM_SCREEN && stream_kind != BEAMDOCK_STREAM_AUDIO) return -1;
  unsigned char wrap_key[16];
  if (!bd_keywrap::wrap_key_from_setting(wrap_key)) return -1;
  const bool ok = bd_keywrap::unwrap_session_key(wrap_key, key_data, key_out);
  // Wiped before the result is returned, whether or not the unwrap succeeded.
  OPENSSL_cleanse(wrap_key, sizeof wrap_key);
  return ok ? 0 : -1;
}
