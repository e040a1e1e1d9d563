#pragma once
// The first-generation video sender: takes camera pictures as an IVideoInput, encodes them on a
// send thread of its own, lets the encode controller and the record-layer generator choose the
// layers, cuts each coded unit into RTP packets with the layer header extension, adds FEC,
// paces against the bandwidth and hands the packets to its video session; RTCP sender reports
// go out with the first picture and then at most every five seconds.
//
// Threads: setters only queue commands (command lock) that the send thread applies before its
// next picture; Deliver parks the picture (the send thread's slot); picture processing, the
// getters, LockChannel/UnlockChannel and the filter, observer and FEC setters hold the channel
// lock. The send thread takes the channel lock, then the command lock; nothing else nests.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/video_session.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/send/bitstream_observer.h"
#include "engine/send/encode_controller.h"
#include "engine/send/encode_level.h"
#include "engine/send/record_param_gen.h"
#include "engine/send/send_pacer.h"
#include "engine/send/video_encoder.h"
#include "engine/send/video_packetizer.h"
#include "engine/send/video_send_thread.h"

namespace Morvia {

inline constexpr WdNIID IID_IVideoSendChannel = {
    0xCF30BCF3, 0xCEA2, 0x4B92, {0x89, 0xCE, 0xCC, 0xE2, 0xA8, 0x59, 0x38, 0xAC}};

struct IVideoSendChannelObserver_RealTime {
  virtual int32_t OnTrace(const char* text, int32_t length) = 0;

 protected:
  ~IVideoSendChannelObserver_RealTime() = default;
};

struct IVideoSendChannel : IVideoInput {
  virtual int32_t LockChannel() = 0;
  virtual int32_t UnlockChannel() = 0;
  virtual int32_t SetEncryptionFilter(int32_t mode, IBitstreamEncryptionFilter* filter) = 0;
  virtual int32_t SetBitstreamObserver(IBitstreamObserver_RealTime* observer) = 0;
  virtual int32_t SetFec(uint8_t enabled, uint8_t payload_type) = 0;
  // Each value is written only when the variable holds a non-zero value on entry.
  virtual int32_t GetFec(uint8_t* enabled, uint8_t* payload_type) = 0;
  virtual int32_t SetNtpReference(uint32_t ntp_low, uint32_t ntp_high) = 0;
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t RequestKeyFrameForSize(uint32_t width, uint32_t height) = 0;
  // 6 bytes: layer, first and second picture id (big-endian), flag.
  virtual int32_t ReportLoss(const uint8_t* message, uint32_t length) = 0;
  virtual int32_t ReportPerformance(const PerformanceReport* report) = 0;
  virtual int32_t SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) = 0;
  virtual int32_t SetDelay(uint32_t ms) = 0;
  virtual int32_t SetPeerNetworkStatus(uint32_t bits_per_second, uint32_t loss) = 0;
  virtual int32_t ReportPeerStatistics(uint32_t flag, uint32_t all_bytes, uint32_t media_bytes,
                                       uint32_t fec_bytes, uint32_t elapsed_ms) = 0;
  virtual int32_t SetRateMode(uint32_t mode, uint32_t level) = 0;
  virtual int32_t SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                                  const EncodeLevelOptions* options) = 0;
  virtual int32_t SetMaxLevel(uint32_t index) = 0;
  virtual int32_t SetReceiverRequests(const ReceiverRequest* requests, uint32_t count) = 0;
  virtual int32_t GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height,
                                float* frame_rate, uint32_t* bitrate) = 0;
  virtual int32_t GetByteCounters(uint64_t* sent, uint64_t* dropped) = 0;
  virtual int32_t GetFrameCounters(uint32_t* input_width, uint32_t* input_height,
                                   uint32_t* top_width, uint32_t* top_height,
                                   uint32_t* delivered, uint32_t* processed,
                                   uint32_t* top_encoded, uint32_t* top_sent) = 0;
  virtual int32_t SetComplexityOptionA(uint8_t value) = 0;
  virtual int32_t SetComplexityOptionB(uint8_t value) = 0;
  virtual int32_t SetSizeDependentSourceLevel(uint32_t value) = 0;
  virtual int32_t SetPerformanceSizeLevel(uint32_t value) = 0;
  virtual int32_t SetRandomAccess(uint8_t value) = 0;
  virtual int32_t SetRecordEnabled(uint8_t value) = 0;
};

class CVideoSendChannel final : public CWdNUnknown,
                                public IVideoSendChannel,
                                public IVideoInputGuard,
                                public CInputGuard,
                                public CVideoEncoder::IVideoEncoderSink,
                                public IDumpInfo,
                                private IVideoSendThreadOwner {
 public:
  static constexpr size_t kMaxCommands = 256;
  static constexpr int kMaxSizeRequests = 4;

  explicit CVideoSendChannel(IQrtEncoderFactory* factory = nullptr);
  int32_t AddRef() override { return CWdNUnknown::AddRef(); }
  // A last release waits for a picture in progress (see VideoSendThread).
  int32_t Release() override {
    return thread_.ReleaseOwner([this] { return CWdNUnknown::Release(); });
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override;

  bool Init(uint32_t id, int32_t mode, IVideoSendChannelObserver_RealTime* trace,
            IVideoSessionObj* session);

  // IVideoInput
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  // IVideoSendChannel
  int32_t LockChannel() override;
  int32_t UnlockChannel() override;
  int32_t SetEncryptionFilter(int32_t mode, IBitstreamEncryptionFilter* filter) override;
  int32_t SetBitstreamObserver(IBitstreamObserver_RealTime* observer) override;
  int32_t SetFec(uint8_t enabled, uint8_t payload_type) override;
  int32_t GetFec(uint8_t* enabled, uint8_t* payload_type) override;
  int32_t SetNtpReference(uint32_t ntp_low, uint32_t ntp_high) override;
  int32_t RequestKeyFrame() override;
  int32_t RequestKeyFrameForSize(uint32_t width, uint32_t height) override;
  int32_t ReportLoss(const uint8_t* message, uint32_t length) override;
  int32_t ReportPerformance(const PerformanceReport* report) override;
  int32_t SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) override;
  int32_t SetDelay(uint32_t ms) override;
  int32_t SetPeerNetworkStatus(uint32_t bits_per_second, uint32_t loss) override;
  int32_t ReportPeerStatistics(uint32_t flag, uint32_t all_bytes, uint32_t media_bytes,
                               uint32_t fec_bytes, uint32_t elapsed_ms) override;
  int32_t SetRateMode(uint32_t mode, uint32_t level) override;
  int32_t SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                          const EncodeLevelOptions* options) override;
  int32_t SetMaxLevel(uint32_t index) override;
  int32_t SetReceiverRequests(const ReceiverRequest* requests, uint32_t count) override;
  int32_t GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height, float* frame_rate,
                        uint32_t* bitrate) override;
  int32_t GetByteCounters(uint64_t* sent, uint64_t* dropped) override;
  int32_t GetFrameCounters(uint32_t* input_width, uint32_t* input_height, uint32_t* top_width,
                           uint32_t* top_height, uint32_t* delivered, uint32_t* processed,
                           uint32_t* top_encoded, uint32_t* top_sent) override;
  int32_t SetComplexityOptionA(uint8_t value) override;
  int32_t SetComplexityOptionB(uint8_t value) override;
  int32_t SetSizeDependentSourceLevel(uint32_t value) override;
  int32_t SetPerformanceSizeLevel(uint32_t value) override;
  int32_t SetRandomAccess(uint8_t value) override;
  int32_t SetRecordEnabled(uint8_t value) override;
  // IVideoInputGuard
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  // IDumpInfo: this channel writes no dump records.
  int32_t SetDumpOption(const char*) override { return kOk; }
  // IVideoEncoderSink
  void OnEncoderTrace(const char* text, int32_t length) override;

  size_t QueuedCommands();
  // The result of the last processed picture (0, kErrFail or kErrOutOfMemory).
  int32_t LastResult();

 private:
  struct Command {
    int code = 0;
    uint32_t time = 0;
    uint32_t values[5] = {};
    PerformanceReport report;
    EncodeLevelOptions options;
    std::vector<EncodeLevel> levels;
    std::vector<ReceiverRequest> requests;
  };
  ~CVideoSendChannel() override;
  void Uninit();
  void QueueCommand(Command command);
  // A command of up to five values, stamped with the time it came.
  void QueueCommand(int code, std::initializer_list<uint32_t> values);
  void ApplyCommands();
  // IVideoSendThreadOwner
  bool HoldForPicture() override { return TryAddRef(); }
  void ProcessPicture(const PendingPicture& picture) override;
  void DropHold() override { CWdNUnknown::Release(); }
  int32_t Process(IVideoFrame* frame, uint32_t time, float hint);
  int32_t SendUnit(const uint8_t* data, uint32_t size, const VideoNalInfo& info, uint32_t rtp,
                   uint8_t rotation, uint32_t now, const ns_avc::qrtEncSeqParam* controller,
                   const ns_avc::qrtEncSeqParam* in_use);
  int32_t Encrypt(const uint8_t** data, uint32_t* size, uint8_t* key_index);
  void SendReport(uint32_t now);

  uint32_t channel_id_ = 0;
  IVideoSendChannelObserver_RealTime* trace_ = nullptr;
  IVideoSessionObj* session_ = nullptr;
  CCritSec lock_;
  CSimpleBufferPool* pool_ = nullptr;
  bool fec_enabled_ = false;
  uint32_t timestamp_base_ = 0;
  MonotonicSeq capture_seq_;
  int32_t encryption_mode_ = 0;
  IBitstreamEncryptionFilter* filter_ = nullptr;
  std::vector<uint8_t> encryption_buffer_;
  IBitstreamObserver_RealTime* bitstream_observer_ = nullptr;
  VideoPacketizer packetizer_;
  FecSendContext fec_;
  CEncodeController controller_;
  CRecordParamGen generator_;
  LayerSelector selector_;
  SendPacer pacer_;
  CVideoEncoder encoder_;
  RateMeter rate_meter_;
  uint32_t last_width_ = 0, last_height_ = 0;
  float frame_rate_ = -1.0f;
  uint32_t offered_ = 0, sent_ = 0, fec_bytes_ = 0;
  uint32_t window_start_ = 0, over_budget_time_ = 0;
  bool base_over_budget_ = false;
  bool loss_free_ = false;
  uint32_t loss_free_since_ = 0;
  bool first_frame_ = false;
  SendClock report_clock_;
  uint32_t last_report_ = 0;
  uint32_t last_rtp_ = 0, last_rtp_time_ = 0;
  RtcpSenderInfo report_;
  // Statistics.
  uint64_t bytes_sent_ = 0, bytes_dropped_ = 0;
  uint32_t input_width_ = 0, input_height_ = 0, top_width_ = 0, top_height_ = 0;
  std::atomic<uint32_t> delivered_{0};
  uint32_t processed_ = 0, top_encoded_ = 0, top_sent_ = 0;
  uint32_t window_packets_ = 0, window_base_bytes_ = 0;
  int32_t last_result_ = 0;
  struct SizeRequest {
    bool pending = false;
    uint32_t width = 0, height = 0;
  };
  SizeRequest size_requests_[kMaxSizeRequests];
  int size_request_count_ = 0;
  bool key_all_layers_ = false;
  CCritSec command_lock_;
  std::vector<Command> commands_;
  bool initialised_ = false;
  VideoSendThread thread_;
};

// Null out: kErrInvalidArg; kErrFail when the channel refuses its set-up.
int32_t CreateVideoSendChannel(uint32_t id, int32_t mode, IVideoSendChannelObserver_RealTime* trace,
                               IVideoSessionObj* session, IVideoSendChannel** out,
                               IQrtEncoderFactory* factory = nullptr);

}  // namespace Morvia
