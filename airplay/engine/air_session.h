// The state of one sender session: keys, pairing secrets, stream state and sender facts.
#pragma once

#include "airplay/pairing/aes_cbc_decryptor.h"
#include "airplay/mirror/mirror_assembler.h"
#include "airplay/audio/rtp_timing.h"

#include "player/h/audio_drops.h"
#include "player/h/liveplay.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bd_air {

constexpr uint8_t k_audio_format_none = 100;

// Writes a line of audio drop counts to the room's log.
void log_audio_drops(const char* line);

struct air_session {
  air_session();
  ~air_session();
  air_session(const air_session&) = delete;
  air_session& operator=(const air_session&) = delete;

  // Drops keys and the flags that belong to them; stops the mirroring stream.
  void clear_keys();

  // Stream keys.
  uint8_t session_key[16] = {};
  int session_key_length = 0;
  uint8_t screen_key_data[72] = {};
  uint8_t audio_key_data[72] = {};
  uint8_t screen_iv[16] = {};
  uint8_t screen_iv_start[16] = {};
  uint8_t audio_key[16] = {};
  int audio_key_length = 0;
  uint8_t audio_iv[16] = {};
  bd_air::aes_cbc_decryptor audio_cipher;

  // Pairing.
  uint8_t ephemeral_secret[32] = {};
  uint8_t own_ephemeral_public[32] = {};
  uint8_t peer_ephemeral_public[32] = {};
  uint8_t shared_secret[32] = {};
  uint8_t peer_signing_key[32] = {};  // the sender's Ed25519 key from "/pair-setup"
  bool has_peer_signing_key = false;
  bool peer_signing_key_pinned = false;  // given by "/pair-setup", not by pair-verify
  bool paired = false;                   // the sender's pair-verify signature checked out

  // Sender facts.
  std::string model;
  std::string os_build_version;
  bool announce_seen = false;
  bool key_taken = false;
  bool hash_with_shared_secret = false;
  bool key_as_given = false;

  // Audio.
  uint8_t audio_format = k_audio_format_none;
  bool audio_ready = false;
  bd_air::rtp_timing_t timing;
  uint32_t audio_stream_type = 96;
  uint64_t audio_connection_id = 0;
  // Audio packets that reached this session (logged when it ends: every one of them plays or
  // is counted as dropped somewhere on the way), and those it drops before the player, by cause.
  // Arrived and dropped by the host together are what the sender sent.
  uint64_t audio_arrived = 0;
  // Audio packets this host dropped before they were read (their port's queue was full), those
  // of them not logged yet, and when they were last logged (steady clock, ms; 0: never).
  uint64_t audio_host_dropped = 0;
  uint64_t audio_host_unsaid = 0;
  uint64_t audio_host_said_ms = 0;
  ns_liveplay::audio_drops_t audio_drops{"AirTunes audio", &log_audio_drops};

  // Mirroring.
  bd_air::mirror_assembler mirror;
  uint64_t stream_connection_id = 0;
  uint64_t stream_type = 0;
  uint8_t last_teardown_type = 0;

  // Playback.
  std::string url;
  double start_position = 0;
  bool start_is_estimated = false;
  uint32_t start_date[2] = {};
  double rate = 0;
  uint32_t slideshow_duration = 0;
  std::string theme;
  bool slideshow_playing = false;
  std::vector<uint8_t> asset;
  uint64_t asset_id = 0;

  std::map<std::string, std::string> properties;
  ns_liveplay::liveplay_it* observer = nullptr;  // not owned
};

}  // namespace bd_air
