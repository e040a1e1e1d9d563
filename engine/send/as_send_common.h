#pragma once
// What the two screen-share send channels share: the outside interfaces they call (session
// identity, observer, encryption filter, bitstream observer), their bounded command list and the
// recovery message they parse from a receiver.
#include <cstdint>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/share_session.h"
#include "engine/send/bitstream_observer.h"
#include "engine/send/cursor_shape_stream.h"
#include "engine/send/encode_level.h"
#include "engine/send/send_pacer.h"

namespace Morvia {

// Receives the pointer packets and the codec's trace lines of a screen-share send channel.
struct IASSendChannelObserver_RealTime {
  virtual int32_t OnCursorData(uint32_t kind, const uint8_t* data, uint32_t length) = 0;
  virtual int32_t OnTrace(const char* text, int32_t length) = 0;

 protected:
  ~IASSendChannelObserver_RealTime() = default;
};

// The channel's identity as registered with its session.
struct IASSendObj {
  uint32_t channelId = 0;
  IASSessionObj* session = nullptr;
  IASSendChannelObserver_RealTime* observer = nullptr;
};

// One queued setting or feedback, with its copied payload.
struct AsSendCommand {
  int code = 0;
  uint32_t time = 0;
  uint32_t values[7] = {};
  std::vector<EncodeLevel> levels;
  EncodeLevelOptions options;
  std::vector<ReceiverRequest> requests;
  PerformanceReport report;
};

// Commands from other threads, applied by the next picture. While no picture comes the list
// stays bounded: a setting replaces the older one of its code, and feedback (whose every
// instance counts) gives way, oldest first, at the cap.
class AsSendCommandList {
 public:
  static constexpr size_t kMaxCommands = 256;

  void Queue(AsSendCommand command, bool is_feedback);
  std::vector<AsSendCommand> Take();
  void Clear();
  size_t Count();

 private:
  struct Entry {
    AsSendCommand command;
    bool feedback;
  };
  CCritSec lock_;
  std::vector<Entry> entries_;
};

// A receiver's 10-byte recovery message, multi-byte values big-endian.
struct AsRecoveryMessage {
  static constexpr uint8_t kSize = 10;
  uint8_t layer = 0;
  uint16_t lostId = 0;
  uint8_t lostFlag = 0;
  uint16_t receivedId = 0;
  uint8_t receivedFlag = 0;
  uint16_t keyId = 0;
  uint8_t keyFlag = 0;
};
// Null: kErrInvalidArg; a length other than 10: kErrFail. Flags come out as 0 or 1.
int32_t ParseAsRecoveryMessage(const uint8_t* message, uint8_t length, AsRecoveryMessage* out);

// The pointer shape of an IASInput cursor record.
CursorShape CursorShapeOf(const ASCursorRecord& cursor);

}  // namespace Morvia
