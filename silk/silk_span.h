// Span-based C++ face of the SILK decoder's and encoder's C entry points.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_encoder.h"

namespace silk {

struct HandleDeleter {
  void operator()(silk_dec_handle* h) const { silk_dec_destroy(h); }
};
using DecoderPtr = std::unique_ptr<silk_dec_handle, HandleDeleter>;

// A decoder reset to 32000 Hz, or null when allocation fails.
inline DecoderPtr make_decoder_32k() {
  silk_dec_handle* h = nullptr;
  if (silk_dec_create(&h) != 0) return nullptr;
  silk_dec_reset_32k(h);
  return DecoderPtr(h);
}

inline int32_t capacity_of(std::span<int16_t> out) {
  return static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX));
}

// Samples written, 0 for an empty or oversized payload, -1 on a failed frame.
inline int32_t decode(silk_dec_handle* h, std::span<const uint8_t> payload,
                      std::span<int16_t> out) {
  if (payload.empty() || payload.size() > SILK_MAX_PACKET_LENGTH) return 0;
  int16_t flag = 0;
  return silk_dec_decode(h, payload.data(), static_cast<int16_t>(payload.size()), out.data(),
                         capacity_of(out), &flag);
}

inline int32_t conceal(silk_dec_handle* h, std::span<int16_t> out, int frames) {
  return silk_dec_conceal(h, out.data(), capacity_of(out),
                          static_cast<int16_t>(std::clamp(frames, 0, 5)));
}

// The redundant copy of the packet lost_offset packets back, as the leading part of out (empty when none).
inline std::span<uint8_t> lbrr_search(std::span<const uint8_t> payload, int lost_offset,
                                      std::span<uint8_t> out) {
  if (payload.size() > SILK_MAX_PAYLOAD) return {};
  int16_t n = 0;
  silk_lbrr_search(payload.data(), static_cast<int32_t>(payload.size()), lost_offset, out.data(),
                   static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX)), &n);
  return out.first(static_cast<size_t>(n));
}

// The 20 ms frames a payload holds as its layout reads, 0 when it does not parse.
inline int frames_in(std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > SILK_MAX_PACKET_LENGTH) return 0;
  silk_dec_toc_info toc;
  silk_dec_toc(payload.data(), static_cast<int16_t>(payload.size()), &toc);
  return toc.corrupt ? 0 : toc.frames;
}

// Whether a payload reads as one packet from its first byte to its last: its frames, then the
// redundant copies its last frame announces, each ending where the next begins.
bool reads_whole(std::span<const uint8_t> payload);

// How decode_or_recover got a packet's samples.
struct Recovery {
  bool damaged = false;  // it came but did not decode (oversized, or a frame failed)
  bool rebuilt = false;  // it came back from a later packet's copy
};

// Packet i of a received sequence (lost[j]: packet j did not come): decoded; when lost, or when it
// came but does not decode, from the copy in the next packet, else from the one two packets on (a
// receiver that waits two packets), else concealed for `frames` 20 ms frames, so that a damaged
// packet keeps its place in time as a lost one does. A copy is taken only when it holds `frames`
// frames. Samples written, as decode.
inline int32_t decode_or_recover(silk_dec_handle* h,
                                 const std::vector<std::vector<uint8_t>>& packets,
                                 const std::vector<bool>& lost, size_t i, int frames,
                                 std::span<int16_t> out, Recovery* how = nullptr) {
  Recovery r;
  if (!lost[i]) {
    const int32_t got = decode(h, packets[i], out);
    if (got > 0) {
      if (how) *how = r;
      return got;
    }
    r.damaged = true;
  }
  uint8_t copy[1024];
  std::span<uint8_t> c;
  for (size_t ahead = 1; ahead <= 2 && c.empty(); ahead++)
    if (i + ahead < packets.size() && !lost[i + ahead])
      c = lbrr_search(packets[i + ahead], static_cast<int>(ahead), copy);
  const int32_t got = !c.empty() && frames_in(c) == frames ? decode(h, c, out) : 0;
  r.rebuilt = got > 0;
  if (how) *how = r;
  return got > 0 ? got : conceal(h, out, frames);
}

// Decodes a received sequence of packets (lost[j]: packet j did not come) onto the end of pcm,
// each as decode_or_recover gives it, so that every entry keeps its time: a packet that is lost or
// damaged is concealed for as many 20 ms frames as the stream's packets hold. A packet that reads
// as another length than that counts as damaged too (a flipped bit can read a copy as one more
// frame, or end a packet early), unless the next two packets that came read so too: only then has
// the stream changed its packet length. The stream's first length is the first that holds so.
// Counts the damaged packets, and how many of the lost and damaged ones came back from copies and
// how many were concealed.
struct RecoveryCounts {
  long damaged = 0;
  long rebuilt = 0;
  long concealed = 0;
};
inline void decode_sequence(silk_dec_handle* h, const std::vector<std::vector<uint8_t>>& packets,
                            const std::vector<bool>& lost, std::vector<int16_t>* pcm,
                            RecoveryCounts* counts) {
  const size_t n = std::min(lost.size(), packets.size());
  std::vector<bool> gone(lost.begin(), lost.begin() + static_cast<long>(n));
  std::vector<int> length(n);  // frames each packet that came reads as, 0 when it does not read
  for (size_t i = 0; i < n; i++) length[i] = gone[i] ? 0 : frames_in(packets[i]);
  const auto holds = [&](size_t i) {
    if (length[i] == 0) return false;
    int seen = 0;
    for (size_t j = i + 1; j < n && seen < 2; j++) {
      if (gone[j]) continue;
      if (length[j] != length[i]) return false;
      seen++;
    }
    return seen > 0;
  };
  int frames = 0;  // the stream's packet length
  for (size_t i = 0; i < n && frames == 0; i++)
    if (holds(i)) frames = length[i];
  for (size_t i = 0; i < n && frames == 0; i++) frames = length[i];
  frames = std::max(frames, 1);

  std::vector<int16_t> buf(SILK_MAX_PACKET_SAMPLES_32K);
  for (size_t i = 0; i < n; i++) {
    bool out_of_line = false;
    if (!gone[i] && length[i] != frames) {
      if (holds(i))
        frames = length[i];
      else
        out_of_line = true;
    }
    gone[i] = gone[i] || out_of_line;
    Recovery how;
    const int32_t got = decode_or_recover(h, packets, gone, i, frames, buf, &how);
    counts->damaged += how.damaged || out_of_line;
    if (got <= 0) continue;
    pcm->insert(pcm->end(), buf.begin(), buf.begin() + got);
    if (!gone[i] && !how.damaged) continue;
    if (how.rebuilt)
      counts->rebuilt++;
    else
      counts->concealed++;
  }
}

struct EncoderDeleter {
  void operator()(silk_enc_handle* h) const { silk_enc_destroy(h); }
};
using EncoderPtr = std::unique_ptr<silk_enc_handle, EncoderDeleter>;

// An encoder for api_rate samples (8000, 16000 or 32000 Hz) in packets of packet_ms (20, 40, 60
// or 80), or null when allocation fails or the bit rate lies outside 5000..100000.
inline EncoderPtr make_encoder(int32_t bit_rate, int32_t api_rate, int packet_ms = 20) {
  silk_enc_handle* h = nullptr;
  if (silk_enc_create(&h) != 0) return nullptr;
  EncoderPtr p(h);
  if (silk_enc_setup(h, bit_rate, api_rate, api_rate / 1000 * packet_ms) != 0) return nullptr;
  return p;
}

// The packet finished by these samples (a multiple of 10 ms, at most one packet) as the leading
// part of out; empty while a packet is incomplete, in DTX, or on an encoder error.
inline std::span<uint8_t> encode(silk_enc_handle* h, std::span<const int16_t> samples,
                                 std::span<uint8_t> out) {
  if (samples.size() > INT16_MAX) return {};
  const int32_t n =
      silk_enc_encode(h, samples.data(), static_cast<int16_t>(samples.size()), out.data(),
                      static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX)));
  return n > 0 ? out.first(static_cast<size_t>(n)) : std::span<uint8_t>{};
}

}  // namespace silk
