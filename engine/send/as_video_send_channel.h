/*
 * Declares the channel's COM-style interface and the class behind it. Clients get the interface
 * from Create and end their use with Release, since the destructor is private. Calls that change
 * coding settings travel as commands to ApplyCommand, while getters read members under lock_.
 * SendNal adds to the window counters and EncodeAndSend reports and clears them, so both belong to
 * the same locked path.
 */
#pragma once
// The screen-share video send channel: the screen pictures of an IASInput coded as an adaptive
// video stream. A share video controller picks the level from bandwidth, loss and send samples,
// a record generator may add a record layer, a layer selector tells which receivers need each
// NAL unit, and a pacer drops what the bandwidth cannot carry. Packets go to the session on
// the deliverer's thread; pointer shapes to the observer.
//
// Locks as the screen-share send channel's: lock_ for the picture and pointer paths, getters
// and direct setters; the command list's own lock for the queued setters, taken inside lock_
// only by the picture path.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/send/as_packetizer.h"
#include "engine/send/as_send_channel_base.h"
#include "engine/send/as_send_common.h"
#include "engine/send/record_param_gen.h"
#include "engine/send/screen_encoder.h"
#include "engine/send/send_pacer.h"
#include "engine/send/share_video_controller.h"

namespace Morvia {

// Compared by value in QueryInterface, so separately built clients depend on it staying the same.
inline constexpr WdNIID IID_IASVideoSendChannel = {
    0x668C2B87, 0xA595, 0x419B, {0xB1, 0x36, 0x7F, 0x78, 0x65, 0xBD, 0xD1, 0xCF}};

// Callers reach these methods through vtable slots, so their order is part of the binary contract;
// inserting or removing one shifts those after it.
struct IASVideoSendChannel : IASInput {
  virtual int32_t LockChannel() = 0;
  virtual int32_t UnlockChannel() = 0;
  virtual int32_t SetEncryptionFilter(int32_t mode, IBitstreamEncryptionFilter* filter) = 0;
  virtual int32_t SetBitstreamObserver(IBitstreamObserver_RealTime* observer) = 0;
  virtual int32_t SetFec(int32_t enabled, uint8_t payload_type) = 0;
  virtual int32_t GetFec(int32_t* enabled, uint8_t* payload_type) = 0;
  virtual int32_t SetNtpReference(uint32_t low, uint32_t high) = 0;
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t ReportLoss(uint16_t layer, uint16_t first, uint16_t second, uint16_t flag) = 0;
  // The message is checked (10 bytes), then answered with a key picture on every layer.
  virtual int32_t RequestRecovery(const uint8_t* message, uint8_t length) = 0;
  // Loss is cut to 16 bits before it is graded: 65636 becomes 100 and so counts as no loss.
  virtual int32_t SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) = 0;
  virtual int32_t SetRateMode(uint32_t mode, uint32_t level) = 0;
  // Returns kErrFail when the controller has nothing to report.
  virtual int32_t GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height, float* rate,
                                uint32_t* bitrate) = 0;
  virtual int32_t GetByteCounters(uint64_t* sent, uint64_t* dropped) = 0;
  virtual int32_t GetFrameCounters(uint32_t* input_width, uint32_t* input_height,
                                   uint32_t* top_width, uint32_t* top_height, uint32_t* delivered,
                                   uint32_t* with_rects, uint32_t* top_encoded,
                                   uint32_t* top_sent) = 0;
  // Does nothing and returns kOk in the class, but keeps its slot in the vtable.
  virtual int32_t Reserved1() = 0;
  virtual int32_t SetControllerOption(uint8_t value) = 0;
  virtual int32_t Reserved2() = 0;
  virtual int32_t RequestKeyFrameForSize(uint32_t width, uint32_t height) = 0;
  virtual int32_t ReportPerformance(const PerformanceReport* report) = 0;
  virtual int32_t SetDelay(uint32_t ms) = 0;
  virtual int32_t SetPeerNetworkStatus(uint32_t bits_per_second, uint32_t loss) = 0;
  // A nonzero congested makes the other four values irrelevant.
  virtual int32_t ReportPeerStatistics(uint8_t congested, uint32_t produced, uint32_t sent,
                                       uint32_t redundant, uint32_t interval_ms) = 0;
  // The levels and options are copied, so the caller may free them after the call.
  virtual int32_t SetParameterTable(const EncodeLevel* levels, uint32_t count,
                                    const EncodeLevelOptions* options) = 0;
  virtual int32_t SetMaxLevel(uint32_t index) = 0;
  // The count must be from 1 to LayerSelector::kMaxRequests; an empty list is rejected rather than
  // taken as a reset.
  virtual int32_t SetReceiverRequests(const ReceiverRequest* requests, uint32_t count) = 0;
  virtual int32_t SetAdaptationFlagA(uint8_t on) = 0;
  virtual int32_t SetAdaptationFlagB(uint8_t on) = 0;
  virtual int32_t SetAdaptationMode(uint32_t on) = 0;
  virtual int32_t SetMaxSizeClass(int32_t level) = 0;
  virtual int32_t SetGeneratorOption(uint8_t on) = 0;
  virtual int32_t SetBitrateCap(uint32_t bits_per_second) = 0;
};

// The loss value a network status passes on: 0 up to 100 (taken as 16 bits), else 10.
constexpr uint16_t AsVideoLossValue(uint32_t loss) { return uint16_t(loss) <= 100 ? 0 : 10; }

// One object serves as client interface, input guard, encoder sink and the session's send object.
// The class is final with a private destructor, so its lifetime rests on the reference count and
// it cannot be placed on the stack.
class CASVideoSendChannel final : public CWdNUnknown,
                                  public AsSendChannelBase<IASVideoSendChannel>,
                                  public IASInputGuard,
                                  public CASVideoEncoder::IASVideoEncoderSink,
                                  public CInputGuard,
                                  public IASSendObj {
 public:
  // How many size requests are kept between two pictures.
  static constexpr int kMaxSizeRequests = 4;

  explicit CASVideoSendChannel(IQrtEncoderFactory* factory = nullptr);
  MORVIA_FORWARD_UNKNOWN
  int32_t QueryInterface(const WdNIID* iid, void** out) override;

  static int32_t Create(uint32_t id, int32_t encoder_mode,
                        IASSendChannelObserver_RealTime* observer, IASSessionObj* session,
                        IASVideoSendChannel** out, IQrtEncoderFactory* factory = nullptr);

  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetNtpReference(uint32_t low, uint32_t high) override;
  int32_t RequestKeyFrame() override;
  int32_t ReportLoss(uint16_t layer, uint16_t first, uint16_t second, uint16_t flag) override;
  int32_t RequestRecovery(const uint8_t* message, uint8_t length) override;
  int32_t SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) override;
  int32_t SetRateMode(uint32_t mode, uint32_t level) override;
  int32_t GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height, float* rate,
                        uint32_t* bitrate) override;
  int32_t GetByteCounters(uint64_t* sent, uint64_t* dropped) override;
  int32_t Reserved1() override { return kOk; }
  int32_t SetControllerOption(uint8_t value) override;
  int32_t Reserved2() override { return kOk; }
  int32_t RequestKeyFrameForSize(uint32_t width, uint32_t height) override;
  int32_t ReportPerformance(const PerformanceReport* report) override;
  int32_t SetDelay(uint32_t ms) override;
  int32_t SetPeerNetworkStatus(uint32_t bits_per_second, uint32_t loss) override;
  int32_t ReportPeerStatistics(uint8_t congested, uint32_t produced, uint32_t sent,
                               uint32_t redundant, uint32_t interval_ms) override;
  int32_t SetParameterTable(const EncodeLevel* levels, uint32_t count,
                            const EncodeLevelOptions* options) override;
  int32_t SetMaxLevel(uint32_t index) override;
  int32_t SetReceiverRequests(const ReceiverRequest* requests, uint32_t count) override;
  int32_t SetAdaptationFlagA(uint8_t on) override;
  int32_t SetAdaptationFlagB(uint8_t on) override;
  int32_t SetAdaptationMode(uint32_t on) override;
  int32_t SetMaxSizeClass(int32_t level) override;
  int32_t SetGeneratorOption(uint8_t on) override;
  int32_t SetBitrateCap(uint32_t bits_per_second) override;
  // Joins the IASInputGuard interface to the CInputGuard implementation; the qualified name keeps
  // the call from recursing into this override.
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  void OnEncoderTrace(const char* text, int32_t length) override;

  // The protection class the controller gives a temporal layer.
  int8_t ProtectionClass(uint32_t temporal_layer);

 private:
  ~CASVideoSendChannel() override;
  bool Init(uint32_t id, int32_t encoder_mode, IASSendChannelObserver_RealTime* observer,
            IASSessionObj* session);
  void Uninit();
  void ApplyCommands();
  void ApplyCommand(const AsSendCommand& c);
  int32_t EncodeAndSend(const ScreenPicture& pic, const ASSize* pair, uint32_t time) override;
  // The size and rate fields it reads come from record, which may be null; pair is optional as
  // well and fills the packet record's position.
  int32_t SendNal(const uint8_t* data, uint32_t size, const AsVideoNalInfo& info,
                  const ns_avc::qrtEncSeqParam* record, bool top, uint32_t rtp, uint32_t now,
                  const ASSize* pair);

  // In milliseconds, added to both video and pointer times before they are scaled to RTP ticks.
  uint32_t timestamp_offset_ = 0;
  // Video and pointer times each have their own sequence, so calls on one path do not move the
  // other's clock.
  MonotonicSeq timestamps_;
  MonotonicSeq cursor_timestamps_;
  CShareVideoController controller_;
  CShareVideoRecordParamGen generator_;
  LayerSelector selector_;
  SendPacer pacer_;
  CASVideoEncoder encoder_;
  // Source size last given to SetSource; zeros make the next picture pass it on again.
  uint32_t last_width_ = 0, last_height_ = 0;
  // Rate last given to SetSource, not the latest measurement; negative means none yet.
  float frame_rate_ = -1.0f;
  // Statistics window.
  uint32_t offered_ = 0, sent_ = 0, fec_bytes_ = 0, over_budget_ = 0, window_start_ = 0;
  // A timeGetTime value that spaces out OnCongestion calls from the picture path.
  uint32_t last_congestion_ = 0;
  // Set by SendNal when a refused base-layer NAL unit is sent anyway, and used up at the end of
  // the picture.
  bool over_budget_mark_ = false;
  bool loss_free_ = false;
  // Meaningful only while loss_free_ is true.
  uint32_t loss_free_since_ = 0;
  // True once a picture has yielded NAL units; that first picture starts the statistics window.
  bool first_frame_ = false;
  // Running totals for GetByteCounters. Unlike the 32-bit window counters they are not cleared
  // when a window closes, hence the 64 bits.
  uint64_t total_bytes_ = 0, dropped_bytes_ = 0;
  uint32_t window_packets_ = 0, window_base_bytes_ = 0;
  struct SizeRequest {
    bool pending = false;
    uint32_t width = 0, height = 0;
  };
  SizeRequest size_requests_[kMaxSizeRequests];
  // Entries below this index are waiting; setting it to 0 empties the list.
  int size_request_count_ = 0;
  // Takes precedence over the size requests, which are looked at only when it is false.
  bool key_all_ = false;
};

}  // namespace Morvia
