// What the AS channels share: their interfaces towards observers and frame sinks, the recovery
// request they send, the undoing of a frame's payload coding and the per-index request spacing.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/core/engine_iids.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/video_frame.h"

namespace Morvia {

// The AS channels' observer (not reference-counted); called from the channels' threads, never
// under a channel lock.
struct IASRecvChannelObserver {
  // A 10-byte ASRecoveryRequest (see BuildASRecoveryRequest).
  virtual int32_t SendRecoveryRequest(const uint8_t* bytes, uint32_t length) = 0;
  // The sender-clock time (ms) of a frame about to be shown, and the local tick.
  virtual int32_t OnFrameTime(uint64_t frame_time, uint32_t now) = 0;
  // A decoder dump name.
  virtual int32_t OnDumpName(const char* text, uint32_t length) = 0;

 protected:
  ~IASRecvChannelObserver() = default;
};

// The AS-video channels' observer (not reference-counted), called without channel locks held.
struct IASVideoChannelObserver {
  // Asks the sender to repair a layer from a frame on; value and flag name the last admitted
  // frame (0, 0 for a plain key-frame request).
  virtual int32_t RequestRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                                  uint8_t flag) = 0;
  virtual int32_t OnFrameTime(uint64_t frame_time) = 0;
  virtual int32_t OnDumpName(const char* text, uint32_t length) = 0;
  // The delay the stream needs, in ms (at most 5000).
  virtual int32_t OnDelayLevel(uint32_t delay_ms) = 0;

 protected:
  ~IASVideoChannelObserver() = default;
};

// Key-frame watchdog of the AS-video channels: with it on, a stream that goes without a key
// frame asks for one 30 s after the last key frame (1 s after switching on when that key frame
// is older than 501 ms), then 5 s later each time. Its fields are atomics: the frame path and
// the switch run on different threads.
class ASKeyWatchdog {
 public:
  static constexpr uint32_t kInterval = 30000;
  static constexpr uint32_t kSoonInterval = 1000;
  static constexpr uint32_t kBackoff = 5000;
  static constexpr uint32_t kRecentKey = 501;

  // After each admitted (or parsed) frame; true when a key frame is to be asked for.
  bool OnFrame(bool key, uint32_t now);
  void Switch(bool on, uint32_t now);
  void Reset();
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  uint32_t Interval() const { return interval_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<uint32_t> last_key_{0};
  std::atomic<uint32_t> since_{0};  // where the interval counts from
  std::atomic<uint32_t> interval_{kInterval};
};

struct ASFrameSinkInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t frame_number = 0;
  uint8_t layer = 0;
  uint8_t key = 0;  // the frame resets every layer
  uint8_t is_reference = 0;
  uint32_t display_width = 0;
  uint32_t display_height = 0;
};

// Sees each decoded (or parsed) frame's coded bytes with its timing; not reference-counted.
struct IASFrameSink {
  virtual void OnFrame(const uint8_t* data, uint32_t length, uint32_t reserved, uint64_t delay,
                       uint8_t time_mapped, uint64_t frame_time, const ASFrameSinkInfo* info) = 0;

 protected:
  ~IASFrameSink() = default;
};

inline constexpr uint32_t kASMediaPayloadType = 99;
inline constexpr uint32_t kASMaxPacket = 2048;
inline constexpr uint32_t kASRecoveryRequestSize = 10;

// Layer, frame number, reference flag, last decoded frame and whether there is one, last key
// frame and whether there is one; numbers big-endian.
void BuildASRecoveryRequest(uint8_t out[kASRecoveryRequestSize], uint8_t layer, uint16_t frame_no,
                            uint8_t is_reference, uint16_t last_decoded, uint8_t has_last_decoded,
                            uint16_t last_key, uint8_t has_last_key);

// Requests per index 0-4, at most one per index within kGap ms.
class ASRequestSpacing {
 public:
  static constexpr uint32_t kGap = 1001;
  static constexpr uint8_t kIndexes = 5;
  // True (and the time recorded) when a request of this index may go now.
  bool Allow(uint8_t index, uint32_t now);
  void Clear();

 private:
  struct Slot {
    bool used = false;
    uint32_t last = 0;
  } slots_[kIndexes];
};

// Undoes a frame's payload coding (the first byte, the NAL header, stays as it is) into
// `buffer`. False without a decompressor or when it fails.
bool ASDecompressFrame(IDSDecompressor* decompressor, uint8_t coding, const uint8_t* data,
                       uint32_t length, CHeapMem* buffer, const uint8_t** out,
                       uint32_t* out_length);

}  // namespace Morvia
