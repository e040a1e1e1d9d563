/*
 * Ends a sender session: the destructor logs how many audio packets arrived or were lost, then
 * wipes the stream keys through clear_keys and the pairing secrets itself, so that clear_keys
 * alone leaves the pairing usable.
 */
#include "airplay/engine/air_session.h"

#include "airplay/log/air_log.h"

#include <openssl/crypto.h>

namespace bd_air {

air_session::air_session() = default;

air_session::~air_session() {
  if (audio_host_dropped > 0)
    air_log(log_level::warning,
            "AirTunes audio: %llu audio packets arrived, and this host dropped %llu more before "
            "they were read (their port's receive buffer was full)",
            static_cast<unsigned long long>(audio_arrived),
            static_cast<unsigned long long>(audio_host_dropped));
  else if (audio_arrived > 0)
    air_log(log_level::info, "AirTunes audio: %llu audio packets arrived",
            static_cast<unsigned long long>(audio_arrived));
  clear_keys();
  OPENSSL_cleanse(ephemeral_secret, sizeof ephemeral_secret);
  OPENSSL_cleanse(shared_secret, sizeof shared_secret);
}

void air_session::clear_keys() {
  // OPENSSL_cleanse instead of memset, because a compiler may leave out a plain write to memory
  // that is not read again, as in the destructor.
  OPENSSL_cleanse(session_key, sizeof session_key);
  OPENSSL_cleanse(screen_key_data, sizeof screen_key_data);
  OPENSSL_cleanse(audio_key_data, sizeof audio_key_data);
  OPENSSL_cleanse(audio_key, sizeof audio_key);
  session_key_length = 0;
  audio_key_length = 0;
  key_taken = false;
  hash_with_shared_secret = false;
  key_as_given = false;
  audio_ready = false;
  audio_cipher.clear();
  mirror.disable();
}

}  // namespace bd_air
