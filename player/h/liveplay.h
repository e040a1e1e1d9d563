// The live media player's interface and the records that cross between the player and the
// protocol engine. Both sides include this header; records are native structs compared by sizeof.
#pragma once

#include <cstdint>

namespace Morvia {
struct IVideoInput;
}

namespace ns_liveplay {

// Results of the player's operations: 0 or one of these.
enum : int {
  k_err_no_memory = -14,
  k_err_bad_count = -26,
  k_err_null_out = -28,
  k_err_not_cached = -29,  // a photo asked for by its key is not in the cache
  k_err_no_stream = -31,
};

enum open_kind : uint32_t {
  k_open_audio = 1,
  k_open_video = 2,
};

// The eleven ALAC parameters in the order of the ALAC "fmtp" line.
struct alac_params_t {
  uint32_t frame_length;
  uint32_t compatible_version;
  uint32_t bit_depth;
  uint32_t pb;
  uint32_t mb;
  uint32_t kb;
  uint32_t channels;
  uint32_t max_run;
  uint32_t max_frame_bytes;
  uint32_t avg_bit_rate;
  uint32_t sample_rate;
};

// open(): audio streams fill kind, alac, channels, sample_rate and alac_params; the video set-up
// by the protocol contexts fills kind = k_open_video, video_enabled = 1 and video_input.
struct open_config_t {
  uint32_t kind;
  uint32_t alac;
  uint32_t channels;
  uint32_t sample_rate;
  uint32_t video_enabled;
  Morvia::IVideoInput* video_input;
  alac_params_t alac_params;
};

enum payload_type : uint32_t {
  k_payload_alac = 1,
  k_payload_aac_eld = 2,
  k_payload_pcm = 4,
  k_payload_h264 = 256,       // one access unit in Annex B form
  k_payload_jpeg = 4096,      // photo or artwork
  k_payload_play_note = 4097  // the built-in picture shown for a play request
};

// Attached to audio and video packets.
struct timing_record_t {
  uint16_t sequence;
  uint64_t time_ms;
  uint32_t latency_ms;  // audio: the delay between arrival and sound the sender asks for (0: none)
};

enum asset_action : uint32_t {
  k_asset_cache = 1,
  k_asset_show = 2,
  k_asset_cache_and_show = 3,
};

// Attached to photos and artwork. The cache keeps a picture for the owner that stored it (the
// sender's session; 0 for none): another owner's request for the same key does not find it.
struct asset_record_t {
  const char* key;
  uint32_t key_length;
  uint32_t action;
  uint64_t owner = 0;
};

// push(): one unit of media. `attached` points to an asset_record_t for k_payload_jpeg and to a
// timing_record_t otherwise, attached_size holding its sizeof; data stays the caller's.
struct packet_t {
  uint32_t payload_type;
  uint32_t unit_bits;  // 16 for PCM, 8 otherwise
  uint32_t attached_size;
  const void* attached;
  const uint8_t* data;
  uint32_t length;
  double start_position;  // k_payload_play_note only
};

enum control_command : int {
  k_control_seek = 1,  // value points to a double: position as a fraction of the duration
  k_control_pause = 2,
  k_control_play = 3,
  k_control_stop = 4,
};

enum query_kind : int {
  k_query_duration = 1,  // out: int32_t
  k_query_position = 2,  // out: double, fraction of the duration
  k_query_value = 3,     // out: int32_t
};

enum set_kind : int {
  k_set_volume = 5,          // value: int
  k_set_add_outputs = 6,     // value: output_list_t
  k_set_remove_outputs = 7,  // value: output_list_t
  k_set_cache_folder = 8,    // value: UTF-8 path, at most 260 bytes
  k_set_rtp_position = 9,    // value: rtp_position_t
  k_set_host_drops = 10,     // value: uint64_t, audio packets this host dropped before they were
                             // read, since the last such call
};

constexpr int k_max_outputs = 16;

struct output_list_t {
  uint32_t count;   // 1..16
  uint32_t adding;  // written by the player
  Morvia::IVideoInput* outputs[k_max_outputs];
};

struct rtp_position_t {
  uint32_t sequence;
  int64_t rtp_time;
};

class liveplay_it {
 public:
  virtual ~liveplay_it() = default;
  virtual int open(const open_config_t* config) = 0;
  virtual int push(const packet_t* packet) = 0;
  virtual int control(int command, void* value) = 0;
  virtual int query(int kind, void* out) = 0;
  virtual int set(int kind, void* value) = 0;
  virtual int close() = 0;
};

// Provided by the player library.
int create_liveplay(liveplay_it** out);
void destroy_liveplay(liveplay_it* player);

}  // namespace ns_liveplay
