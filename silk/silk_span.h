// Span-based C++ face of the SILK decoder's C entry points.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "silk/silk_decoder.h"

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
inline int32_t decode(silk_dec_handle* h, std::span<const uint8_t> payload, std::span<int16_t> out) {
  if (payload.empty() || payload.size() > SILK_MAX_PACKET_LENGTH) return 0;
  int16_t flag = 0;
  return silk_dec_decode(h, payload.data(), static_cast<int16_t>(payload.size()), out.data(), capacity_of(out), &flag);
}

inline int32_t conceal(silk_dec_handle* h, std::span<int16_t> out, int frames) {
  return silk_dec_conceal(h, out.data(), capacity_of(out), static_cast<int16_t>(std::clamp(frames, 0, 5)));
}

// The redundant copy of the packet lost_offset packets back, as the leading part of out (empty when none).
inline std::span<uint8_t> lbrr_search(std::span<const uint8_t> payload, int lost_offset, std::span<uint8_t> out) {
  if (payload.size() > SILK_MAX_PAYLOAD) return {};
  int16_t n = 0;
  silk_lbrr_search(payload.data(), static_cast<int32_t>(payload.size()), lost_offset, out.data(),
                   static_cast<int32_t>(std::min<size_t>(out.size(), INT32_MAX)), &n);
  return out.first(static_cast<size_t>(n));
}

}  // namespace silk
