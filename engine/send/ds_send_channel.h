#pragma once
// The sending end of the DS shared-screen stream: takes screen pictures, encodes them with the
// DS encoder, optionally compresses each coded layer, cuts it into RTP packets with FEC, and
// hands the packets to the session from a send thread of its own; RTCP sender reports take the
// same queue, behind the packets they count. Network and feedback calls from other threads
// only queue commands that the next picture applies.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/share_session.h"
#include "engine/channels/rtp/fec_packet.h"
#include "engine/send/as_packetizer.h"
#include "engine/send/cursor_shape_stream.h"
#include "engine/send/encode_level.h"
#include "engine/send/encode_param_block.h"
#include "engine/send/screen_encoder.h"
#include "engine/send/send_pacer.h"

namespace Morvia {

// Compresses one coded layer (all but its first byte). Status values 1..3 name the method.
struct IDSCompressor {
  virtual int32_t GetOutputSize(const uint8_t* data, uint32_t length, uint32_t* size,
                                int32_t* status) = 0;
  virtual int32_t Compress(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity,
                           int32_t* status) = 0;

 protected:
  ~IDSCompressor() = default;
};

// Receives the serialised pointer messages, one packet per call.
struct IDSCursorSink {
  virtual int32_t OnCursorData(uint32_t kind, const uint8_t* data, uint32_t length) = 0;

 protected:
  ~IDSCursorSink() = default;
};

struct IDSSendChannel : IASInput {
  virtual int32_t SetCompressor(int32_t mode, IDSCompressor* compressor) = 0;
  virtual int32_t SetFec(uint8_t payload_type, uint8_t mode) = 0;
  virtual int32_t GetFec(int32_t* payload_type, uint8_t* mode) = 0;
  virtual int32_t SetTimeReference(uint32_t value1, uint32_t value2) = 0;
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t OnPictureFeedback(uint16_t a, uint16_t b, uint16_t c, uint16_t d) = 0;
  virtual int32_t SetNetworkState(uint32_t bits_per_second, uint32_t loss) = 0;
  // Checked, then without effect: this stream's levels follow bandwidth, not processor load.
  virtual int32_t OnPerformanceLevel(const PerformanceReport* report) = 0;
};

// The channel's identity as registered with the session.
struct IDSSendObj {
  uint32_t channelId = 0;
  IDSSessionObj* session = nullptr;
  IDSCursorSink* cursorSink = nullptr;
};

// The packets and sender reports waiting for the send thread. Shared with the thread so that a
// channel released for the last time on that thread leaves it a valid queue to finish with.
class DsSendQueue;

class CDSSendChannel final : public CWdNUnknown,
                             public IDSSendChannel,
                             public IASInputGuard,
                             public CInputGuard,
                             public IDSSendObj {
 public:
  static constexpr size_t kMaxCommands = 256;

  explicit CDSSendChannel(IQrtEncoderFactory* factory = nullptr);
  MORVIA_FORWARD_UNKNOWN
  int32_t QueryInterface(const WdNIID* iid, void** out) override;

  bool Init(uint32_t id, int32_t encoder_kind, IDSCursorSink* cursor_sink, IDSSessionObj* session);
  void Uninit();

  // IASInput: SetPicture is the picture path, SetCursor the pointer path (to the cursor sink;
  // always 0).
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_count, const ASSize* screen_size, uint32_t time) override;
  // IDSSendChannel
  int32_t SetCompressor(int32_t mode, IDSCompressor* compressor) override;
  int32_t SetFec(uint8_t payload_type, uint8_t mode) override;
  int32_t GetFec(int32_t* payload_type, uint8_t* mode) override;
  int32_t SetTimeReference(uint32_t value1, uint32_t value2) override;
  int32_t RequestKeyFrame() override;
  int32_t OnPictureFeedback(uint16_t a, uint16_t b, uint16_t c, uint16_t d) override;
  int32_t SetNetworkState(uint32_t bits_per_second, uint32_t loss) override;
  int32_t OnPerformanceLevel(const PerformanceReport* report) override;
  // IASInputGuard
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }

  size_t QueuedCommands();
  uint32_t PacerRate();

 private:
  struct Command {
    int code = 0;
    uint32_t time = 0;
    uint32_t values[4] = {};
  };
  ~CDSSendChannel() override;
  void QueueCommand(const Command& command);
  void ApplyCommands();
  int32_t EncodeAndSend(const ScreenPicture& pic, uint32_t time);
  int32_t CompressLayer(const uint8_t* data, uint32_t size, const uint8_t** out,
                        uint32_t* out_size, int32_t* status);
  void SendReport(uint32_t rtp, uint32_t now);

  CCritSec lock_;
  CCritSec command_lock_;
  std::vector<Command> commands_;
  CSimpleBufferPool* pool_ = nullptr;
  uint8_t fec_payload_type_ = 0;
  uint8_t fec_mode_ = 0;
  int32_t compress_mode_ = 0;
  IDSCompressor* compressor_ = nullptr;
  std::vector<uint8_t> compress_buffer_;
  MonotonicSeq capture_seq_;
  uint32_t timestamp_base_ = 0;
  AsPacketizer packetizer_;
  FecSendContext fec_;
  DsEncodeParamBlock params_;
  SendPacer pacer_;
  CDSEncoder encoder_;
  CursorShapeStream cursor_stream_;
  CursorPacketizer cursor_packetizer_;
  RateMeter rate_meter_;
  float rate_in_use_ = -1.0f;
  uint32_t last_width_ = 0;
  uint32_t last_height_ = 0;
  SendClock send_clock_;
  uint32_t last_report_ = 0;
  uint32_t produced_ = 0, sent_ = 0, fec_bytes_ = 0, over_budget_ = 0;
  uint64_t total_packets_ = 0, total_octets_ = 0;
  uint32_t interval_start_ = 0;
  bool loss_free_ = false;
  uint32_t loss_free_since_ = 0;
  bool first_picture_ = false;
  bool initialised_ = false;
  std::shared_ptr<DsSendQueue> queue_;
  CThread thread_;
};

// Null out: kErrInvalidArg; kErrFail when the channel refuses its set-up.
int32_t CreateDSSendChannel(uint32_t id, int32_t encoder_kind, IDSCursorSink* cursor_sink,
                            IDSSessionObj* session, IDSSendChannel** out,
                            IQrtEncoderFactory* factory = nullptr);

}  // namespace Morvia
