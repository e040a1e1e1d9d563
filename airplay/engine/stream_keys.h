// Which stream-key derivation a sender needs, and the screen and audio keys that follow.
#pragma once

namespace bd_air {

struct air_session;

// Sets the session's key-as-given and hash-with-shared-secret flags from what the sender said
// about itself (an ANNOUNCE, its model and OS build version).
void choose_key_rule(air_session& s);

// Makes the screen key and IV and restarts the mirroring stream; false when it cannot.
bool derive_stream_key(air_session& s);

// Makes the audio key: 0, or -1 when it cannot.
int derive_audio_key(air_session& s);

// Asks the session-key module for the key that goes with the stream's key data.
bool take_session_key(air_session& s, int stream_kind);

}  // namespace bd_air
