/*
 * Holds what the AS channels share: the recovery request's byte layout, two limits on how often
 * requests go out, and the undoing of payload coding. Both limiters compare 32-bit millisecond
 * ticks by unsigned difference, so they keep working when the tick wraps.
 */
#include "engine/channels/as/as_channel_common.h"

namespace Morvia {

void BuildASRecoveryRequest(uint8_t out[kASRecoveryRequestSize], uint8_t layer, uint16_t frame_no,
                            uint8_t is_reference, uint16_t last_decoded, uint8_t has_last_decoded,
                            uint16_t last_key, uint8_t has_last_key) {
  out[0] = layer;
  out[1] = uint8_t(frame_no >> 8);
  out[2] = uint8_t(frame_no);
  out[3] = is_reference ? 1 : 0;
  out[4] = uint8_t(last_decoded >> 8);
  out[5] = uint8_t(last_decoded);
  out[6] = has_last_decoded ? 1 : 0;
  out[7] = uint8_t(last_key >> 8);
  out[8] = uint8_t(last_key);
  out[9] = has_last_key ? 1 : 0;
}

bool ASRequestSpacing::Allow(uint8_t index, uint32_t now) {
  if (index >= kIndexes) return false;
  Slot& s = slots_[index];
  // From 0xFFFFFF00 to 0x00000100 the difference is 512, so the request is refused. A refusal
  // leaves `last` alone, so steady callers still get one through per gap; `used` tells a fresh
  // slot from one used at tick 0.
  if (s.used && now - s.last < kGap) return false;
  s.used = true;
  s.last = now;
  return true;
}

void ASRequestSpacing::Clear() {
  for (Slot& s : slots_) s = Slot{};
}

bool ASKeyWatchdog::OnFrame(bool key, uint32_t now) {
  // Key frames are noted even while the watchdog is off, because Switch needs their age.
  if (key) {
    last_key_.store(now, std::memory_order_relaxed);
    since_.store(now, std::memory_order_relaxed);
  }
  if (!enabled_.load(std::memory_order_relaxed)) return false;
  if (key) {
    interval_.store(kInterval, std::memory_order_relaxed);
    return false;
  }
  const uint32_t interval = interval_.load(std::memory_order_relaxed);
  if (now - since_.load(std::memory_order_relaxed) <= interval) return false;
  // since_ stays put and the interval grows instead: after a key frame at 100000 the requests come
  // at 130001 and 135001.
  interval_.store(interval + kBackoff, std::memory_order_relaxed);
  return true;
}

void ASKeyWatchdog::Switch(bool on, uint32_t now) {
  // Switching on again must not restart a running interval.
  if (on == enabled_.load(std::memory_order_relaxed)) return;
  if (on) {
    const bool recent = now - last_key_.load(std::memory_order_relaxed) < kRecentKey;
    interval_.store(recent ? kInterval : kSoonInterval, std::memory_order_relaxed);
    // A key frame older than that counts from now: one request after the interval, not one per
    // frame until the backoff catches up with the key frame's age.
    if (!recent) since_.store(now, std::memory_order_relaxed);
  }
  enabled_.store(on, std::memory_order_relaxed);
}

void ASKeyWatchdog::Reset() {
  enabled_.store(false, std::memory_order_relaxed);
  last_key_.store(0, std::memory_order_relaxed);
  since_.store(0, std::memory_order_relaxed);
  interval_.store(kInterval, std::memory_order_relaxed);
}

bool ASDecompressFrame(IDSDecompressor* decompressor, uint8_t coding, const uint8_t* data,
                       uint32_t length, CHeapMem* buffer, const uint8_t** out,
                       uint32_t* out_length) {
  // A decompressed frame is never larger than a packet backlog's worth of data.
  constexpr uint32_t kMaxFrame = kASMaxPacket * 2048;
  if (!decompressor || !data || length < 2) return false;
  uint32_t n = 0;
  // The stated size is checked before anything is reserved. The extra byte is for the header, and
  // `out` will point into `buffer`, so it lasts only as long as that content.
  if (decompressor->GetDecompressedSize(coding, data + 1, length - 1, &n) != 0 || n >= kMaxFrame ||
      !buffer->Reserve(size_t(n) + 1)) {
    return false;
  }
  uint8_t* b = buffer->Data();
  b[0] = data[0];
  if (decompressor->Decompress(coding, data + 1, length - 1, b + 1, &n) != 0 ||
      size_t(n) + 1 > buffer->Size()) {
    return false;
  }
  *out = b;
  *out_length = n + 1;
  return true;
}

}  // namespace Morvia
