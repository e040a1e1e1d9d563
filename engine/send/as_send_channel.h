#pragma once
// The screen-share send channel: takes screen pictures with their changed rectangles, codes
// them with the screen-content encoder at the quality its parameter block sets, cuts each NAL
// unit into RTP packets with the screen-share header extension and FEC, and hands them to its
// session on the deliverer's thread; pointer shapes go to the observer as small packets.
//
// Locks: lock_ (the channel lock) is held by the picture and pointer paths, the getters and the
// direct setters for their whole run; setters of the feedback kind only queue a command under
// the command list's own lock, which the picture path takes inside lock_ to apply them. The
// session, observer and filters are called with lock_ held.
#include <cstdint>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/send/as_packetizer.h"
#include "engine/send/as_send_channel_base.h"
#include "engine/send/as_send_common.h"
#include "engine/send/cursor_shape_stream.h"
#include "engine/send/encode_param_block.h"
#include "engine/send/screen_encoder.h"

namespace Morvia {

inline constexpr WdNIID IID_IASSendChannel = {
    0x8066834F, 0x60EE, 0x4778, {0x9A, 0x59, 0x6D, 0x3F, 0xFC, 0x1E, 0xE9, 0x3E}};

struct IASSendChannel : IASInput {
  virtual int32_t LockChannel() = 0;
  virtual int32_t UnlockChannel() = 0;
  virtual int32_t SetEncryptionFilter(int32_t mode, IBitstreamEncryptionFilter* filter) = 0;
  virtual int32_t SetBitstreamObserver(IBitstreamObserver_RealTime* observer) = 0;
  virtual int32_t SetFec(int32_t enabled, uint8_t payload_type) = 0;
  virtual int32_t GetFec(int32_t* enabled, uint8_t* payload_type) = 0;
  virtual int32_t SetNtpReference(uint32_t low, uint32_t high) = 0;
  virtual int32_t ReportUsedIPicture(uint16_t layer, uint16_t pic_id) = 0;
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t RequestRecovery(const uint8_t* message, uint8_t length) = 0;
  virtual int32_t SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) = 0;
  virtual int32_t SetAuxParams(int32_t first, int32_t second) = 0;
  virtual int32_t GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height, float* rate,
                                uint32_t* bitrate) = 0;
  virtual int32_t GetByteCounters(uint64_t* sent, uint64_t* second) = 0;
  virtual int32_t GetFrameCounters(uint32_t* input_width, uint32_t* input_height,
                                   uint32_t* top_width, uint32_t* top_height, uint32_t* delivered,
                                   uint32_t* with_rects, uint32_t* top_encoded,
                                   uint32_t* top_sent) = 0;
  // Four 8-bit flags: a 1 fps layer, a 5 fps layer, the full rate (twice).
  virtual int32_t SetTemporalLayers(const uint8_t* flags) = 0;
  virtual int32_t SetRandomAccess(uint8_t on) = 0;
  virtual int32_t SetSingleTemporalLayer(uint8_t on) = 0;
  virtual int32_t SetIdrRandomAccess(uint8_t on) = 0;
};

// Which receiver classes need a NAL unit: per spatial and temporal layer, 15 (not needed) for
// the classes below the layer's own, 0 for the rest; key pictures are needed by all.
class LayerClassMap {
 public:
  void Reset();
  void SetRecord(const ns_avc::qrtEncSeqParam* seq);
  void SetFlags(uint32_t flags);
  void Lookup(int spatial, int temporal, bool key, uint8_t classes[4]) const;

 private:
  void Rebuild();
  bool built_ = false;
  const ns_avc::qrtEncSeqParam* seq_ = nullptr;
  bool flags_[4] = {};
  uint8_t table_[5][5][4] = {};
};

class CASSendChannel final : public CWdNUnknown,
                             public AsSendChannelBase<IASSendChannel>,
                             public IASInputGuard,
                             public CASEncoder::IASEncoderSink,
                             public CInputGuard,
                             public IASSendObj {
 public:
  static constexpr uint32_t kDefaultBitrate = 262144;

  explicit CASSendChannel(IQrtEncoderFactory* factory = nullptr);
  MORVIA_FORWARD_UNKNOWN
  int32_t QueryInterface(const WdNIID* iid, void** out) override;

  // Null out: kErrInvalidArg; kErrFail when the channel refuses its set-up (no session).
  static int32_t Create(uint32_t id, int32_t encoder_mode,
                        IASSendChannelObserver_RealTime* observer, IASSessionObj* session,
                        IASSendChannel** out, IQrtEncoderFactory* factory = nullptr);

  // IASInput: SetCursor is the pointer path, SetPicture (in the base) the picture path.
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  // IASSendChannel
  int32_t SetNtpReference(uint32_t low, uint32_t high) override;
  int32_t ReportUsedIPicture(uint16_t layer, uint16_t pic_id) override;
  int32_t RequestKeyFrame() override;
  int32_t RequestRecovery(const uint8_t* message, uint8_t length) override;
  int32_t SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) override;
  int32_t SetAuxParams(int32_t first, int32_t second) override;
  int32_t GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height, float* rate,
                        uint32_t* bitrate) override;
  int32_t GetByteCounters(uint64_t* sent, uint64_t* second) override;
  int32_t SetTemporalLayers(const uint8_t* flags) override;
  int32_t SetRandomAccess(uint8_t on) override;
  int32_t SetSingleTemporalLayer(uint8_t on) override;
  int32_t SetIdrRandomAccess(uint8_t on) override;
  // IASInputGuard
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  // IASEncoderSink: from the codec's threads, without the channel lock.
  void OnEncoderTrace(const char* text, int32_t length) override;

 private:
  ~CASSendChannel() override;
  bool Init(uint32_t id, int32_t encoder_mode, IASSendChannelObserver_RealTime* observer,
            IASSessionObj* session);
  void Uninit();
  void ApplyCommands();
  int32_t EncodeAndSend(const ScreenPicture& pic, const ASSize* pair, uint32_t time) override;

  MonotonicSeq timestamps_;
  AsEncodeParamBlock params_;
  LayerClassMap class_map_;
  uint32_t target_bitrate_ = kDefaultBitrate;
  CASEncoder encoder_;
  uint32_t last_width_ = 0, last_height_ = 0;
  float frame_rate_ = -1.0f;
  // Statistics window.
  uint32_t window_bytes_ = 0, window_bytes2_ = 0, window_fec_bytes_ = 0, window_start_ = 0;
  uint32_t window_packets_ = 0, window_base_bytes_ = 0;
  bool fec_hold_ = false;
  uint32_t loss_zero_since_ = 0;
  bool first_frame_ = false;
  // Read by the getters.
  uint64_t total_bytes_ = 0;
};

}  // namespace Morvia
