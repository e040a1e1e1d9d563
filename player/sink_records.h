// Records that the sinks hand to the engine's video source and to the audio playout engine.
// Both copy a record as plain bytes, so the records are trivially copyable.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ns_liveplay {

// Bytes of zero slack behind every payload a decoder reads: bit readers may touch them.
constexpr int32_t kPayloadSlack = 32;

// Video and photo records queued in the video source. `data` (size + kPayloadSlack bytes,
// from std::malloc) belongs to the record: the plug-in frees it when it decodes or releases it.
struct video_record_t {
  int32_t type;
  int32_t size;
  uint32_t time_ms;
  uint32_t generation;  // the sink's flush count when the record was pushed
  uint8_t* data;
};
static_assert(std::is_trivially_copyable_v<video_record_t>);

// Audio records carry their payload inline: the playout engine's jitter buffer copies and may
// drop records without telling anyone, so nothing may hang off a record. Layout: this header,
// `size` payload bytes, kPayloadSlack zero bytes.
struct audio_record_t {
  int32_t type;
  int32_t size;
  uint32_t time_ms;
  uint16_t sequence;
  uint16_t key;         // 1: the first record for a new decoder
  uint32_t generation;  // the sink's flush count when the record was queued
  int32_t skip_start;   // decoded samples (per channel) the stream drops at the front
  int32_t skip_end;     // and at the end
  int32_t discard;      // 1: decoded only to prime the decoder, nothing played
  int32_t latency_ms;   // the delay the sender asks for (0: none)
};
static_assert(std::is_trivially_copyable_v<audio_record_t>);

// Whether a record of `generation` is older than the sink's `current` one (modulo 2^32).
inline bool older_generation(uint32_t generation, uint32_t current) {
  return int32_t(generation - current) < 0;
}

// Reads the header of an inline audio record of `length` bytes; false when the record cannot
// hold its header, a payload and the slack.
inline bool read_audio_record(const uint8_t* record, int32_t length, audio_record_t& header) {
  if (!record || length < int32_t(sizeof header)) return false;
  std::memcpy(&header, record, sizeof header);
  return header.size > 0 &&
         int64_t(header.size) + kPayloadSlack <= int64_t(length) - int64_t(sizeof header);
}

}  // namespace ns_liveplay
