#pragma once
// The second-generation video senders. CVideoSendChannel2 encodes camera pictures (parameters
// from the video level manager) and screen pictures (flag bit 0; parameters from the share
// parameter manager) on a send thread of its own, cuts them into plain RTP packets and hands
// every packet to its session, which also reads the sender-report data and asks for key
// pictures through the channel's IVideoSendChannel2Obj. CVideoSendChannel2_H263 only measures
// the pictures it gets; it encodes and sends nothing.
//
// Threads: Deliver parks the picture (the send thread's slot); picture processing, the setters
// and key-picture requests hold the channel lock; the sender-report record has a lock of its
// own, taken inside the channel lock by the send thread and alone by the session. Session
// calls for packets come from the send thread with the channel lock held.
#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/engine_utils.h"
#include "engine/core/video_session.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/send/encode_level.h"
#include "engine/send/screen_encoder.h"
#include "engine/send/send_pacer.h"
#include "engine/send/share_param_manager.h"
#include "engine/send/video_encoder.h"
#include "engine/send/video_level_manager.h"
#include "engine/send/video_packetizer.h"
#include "engine/send/video_send_thread.h"

namespace Morvia {

inline constexpr WdNIID IID_IVideoSendChannel2_H264Profile = {
    0x99868DF3, 0x8770, 0x4C00, {0xA3, 0x92, 0x7D, 0xE2, 0xF9, 0x3D, 0xFD, 0x34}};
inline constexpr WdNIID IID_IVideoSendChannel2_H263Profile = {
    0x58FB50C0, 0x3E17, 0x41DC, {0xA0, 0xC3, 0x5B, 0xBF, 0xBF, 0x57, 0x2B, 0x99}};

// The operations after SetNtpReference (the engine core declares the interface up to there,
// without the send room's records); the object answers IID_IVideoSendChannel2 with this face.
struct IVideoSendChannel2Ops : IVideoSendChannel2 {
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t SetBandwidth(uint32_t bits_per_second) = 0;
  virtual int32_t ReportPerformance(const PerformanceReport* report) = 0;
};

// w0 profile, w1 level, w2 bandwidth, w3 max macroblock rate, w4 kind-6 value, w5 max frame
// size, w6 max buffer, w7 max bit rate, w8 slice bytes, w9 mode (0 or 1).
struct VideoSendProfile {
  uint32_t w[10] = {};
};

struct IVideoSendChannel2_H264Profile : IWdNUnknown {
  virtual int32_t SetProfile(const VideoSendProfile* profile) = 0;
  virtual int32_t SetProfileOption(uint32_t value) = 0;
};

struct IVideoSendChannel2_H263Profile : IWdNUnknown {};

// What both channels share: identity, session, threads, timestamps and the sender report.
class CVideoSendChannel2Base : public CWdNUnknown,
                               public IVideoSendChannel2Ops,
                               public IVideoInputGuard,
                               public CInputGuard,
                               public IDumpInfo,
                               private IVideoSendThreadOwner {
 public:
  int32_t AddRef() override { return CWdNUnknown::AddRef(); }
  // A last release waits for a picture in progress (see VideoSendThread).
  int32_t Release() override {
    return thread_.ReleaseOwner([this] { return CWdNUnknown::Release(); });
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override;

  // IVideoInput
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  // IVideoSendChannel2
  int32_t SetNtpReference(uint64_t ntp) override;
  int32_t RequestKeyFrame() override;
  // IVideoInputGuard
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  // IDumpInfo: these channels write no dump records.
  int32_t SetDumpOption(const char*) override { return kOk; }

  // The result of the last processed picture (0, kErrFail or kErrOutOfMemory).
  int32_t LastResult();
  // Times the active encoder was asked for key pictures on all layers.
  uint32_t KeyPictureRequests();

 protected:
  explicit CVideoSendChannel2Base(IQrtEncoderFactory* factory);
  ~CVideoSendChannel2Base() override;
  bool InitBase(uint32_t id, uint8_t payload_type, int32_t mode, IVideoSession2Obj* session);
  void UninitBase();
  virtual bool InitEncoders(int32_t mode) = 0;
  virtual void UninitEncoders() = 0;
  virtual int32_t Process(const PendingPicture& picture) = 0;
  // Key pictures on all layers of the active encoder.
  virtual void KeyPicturesNow() = 0;
  virtual const WdNIID& ProfileIid() const = 0;
  virtual IWdNUnknown* ProfileFace() = 0;

  // Size from the rectangle (or the picture) into *width/*height; true when it differs from
  // the last size, which it replaces.
  bool TakeSize(IVideoFrame* frame, uint32_t* width, uint32_t* height);
  // RTP timestamp of the picture's capture time.
  uint32_t NextTimestamp(uint32_t time);
  // Packets of one layer to the session, then the report counters and clock; *total gets the
  // bytes.
  int32_t SendLayer(const VideoLayerOutput& layer, uint32_t rtp, uint32_t now, uint32_t* total);

  uint32_t channel_id_ = 0;
  uint8_t payload_type_ = 0;
  IVideoSession2Obj* session_ = nullptr;
  CCritSec lock_;
  CSimpleBufferPool* pool_ = nullptr;
  uint32_t timestamp_base_ = 0;
  MonotonicSeq capture_seq_;
  VideoPacketizer2 packetizer_;
  VideoLevelManager level_manager_;
  CVideoEncoder2 encoder_;
  RateMeter input_meter_, new_picture_meter_;
  uint32_t last_width_ = 0, last_height_ = 0;
  float input_rate_ = -1.0f, new_picture_rate_ = -1.0f;
  bool first_frame_ = false;
  uint32_t new_pictures_ = 0;
  int32_t last_result_ = 0;
  bool key_requested_ = false;
  uint32_t key_request_time_ = 0;
  uint32_t key_pictures_ = 0;

 private:
  // The face the session holds; not reference counted.
  class SessionFace final : public IVideoSendChannel2Obj {
   public:
    explicit SessionFace(CVideoSendChannel2Base* channel) : channel_(channel) {}
    uint32_t GetChannelId() override { return channel_->channel_id_; }
    bool GetSenderReport(VideoSenderInfo* out) override;
    void RequestKeyFrame() override;

   private:
    CVideoSendChannel2Base* channel_;
  };

  // IVideoSendThreadOwner
  bool HoldForPicture() override { return TryAddRef(); }
  void ProcessPicture(const PendingPicture& picture) override;
  void DropHold() override { CWdNUnknown::Release(); }

  SessionFace face_{this};
  CCritSec report_lock_;
  SendClock report_clock_;
  VideoSenderInfo report_;
  bool initialised_ = false;
  VideoSendThread thread_;
};

class CVideoSendChannel2 final : public CVideoSendChannel2Base,
                                 public IVideoSendChannel2_H264Profile {
 public:
  explicit CVideoSendChannel2(IQrtEncoderFactory* factory = nullptr)
      : CVideoSendChannel2Base(factory), screen_encoder_(factory) {}
  int32_t AddRef() override { return CVideoSendChannel2Base::AddRef(); }
  int32_t Release() override { return CVideoSendChannel2Base::Release(); }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    return CVideoSendChannel2Base::QueryInterface(iid, out);
  }
  bool Init(uint32_t id, uint8_t payload_type, int32_t mode, IVideoSession2Obj* session) {
    return InitBase(id, payload_type, mode, session);
  }

  int32_t SetBandwidth(uint32_t bits_per_second) override;
  int32_t ReportPerformance(const PerformanceReport* report) override;
  int32_t SetProfile(const VideoSendProfile* profile) override;
  int32_t SetProfileOption(uint32_t value) override;

  // 0 none yet, 1 camera, 2 screen.
  int Mode();
  uint32_t CameraPacerRate();

 private:
  ~CVideoSendChannel2() override;
  bool InitEncoders(int32_t mode) override;
  void UninitEncoders() override;
  int32_t Process(const PendingPicture& picture) override;
  void KeyPicturesNow() override;
  const WdNIID& ProfileIid() const override { return IID_IVideoSendChannel2_H264Profile; }
  IWdNUnknown* ProfileFace() override {
    return static_cast<IVideoSendChannel2_H264Profile*>(this);
  }
  void SetBandwidthLocked(uint32_t bits_per_second);
  int32_t CameraStep(const PendingPicture& picture, uint32_t now);
  int32_t ScreenStep(const PendingPicture& picture, uint32_t now);
  void EnterMode(int mode, uint32_t now);
  // The statistics window and the pacer's verdict on one picture's bytes.
  void Account(uint32_t total, uint32_t now, bool screen);

  ShareParamManager share_manager_;
  CASEncoder2 screen_encoder_;
  int mode_ = 0;
  SendPacer camera_pacer_, screen_pacer_;
  uint32_t offered_ = 0, in_budget_ = 0;
  uint32_t window_start_ = 0, over_budget_time_ = 0;
  bool window_started_ = false;
};

class CVideoSendChannel2_H263 final : public CVideoSendChannel2Base,
                                      public IVideoSendChannel2_H263Profile {
 public:
  explicit CVideoSendChannel2_H263(IQrtEncoderFactory* factory = nullptr)
      : CVideoSendChannel2Base(factory) {}
  int32_t AddRef() override { return CVideoSendChannel2Base::AddRef(); }
  int32_t Release() override { return CVideoSendChannel2Base::Release(); }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    return CVideoSendChannel2Base::QueryInterface(iid, out);
  }
  bool Init(uint32_t id, uint8_t payload_type, int32_t mode, IVideoSession2Obj* session) {
    return InitBase(id, payload_type, mode, session);
  }
  int32_t SetBandwidth(uint32_t) override { return kOk; }
  int32_t ReportPerformance(const PerformanceReport*) override { return kOk; }

  uint32_t MeasuredWidth();
  float MeasuredRate();

 private:
  ~CVideoSendChannel2_H263() override;
  bool InitEncoders(int32_t) override { return true; }
  void UninitEncoders() override {}
  int32_t Process(const PendingPicture& picture) override;
  void KeyPicturesNow() override { encoder_.RequestKeyFrameAll(); }
  const WdNIID& ProfileIid() const override { return IID_IVideoSendChannel2_H263Profile; }
  IWdNUnknown* ProfileFace() override {
    return static_cast<IVideoSendChannel2_H263Profile*>(this);
  }
};

// Null out: kErrInvalidArg; kErrFail when the channel refuses its set-up. *out answers
// IID_IVideoSendChannel2 and is an IVideoSendChannel2Ops.
int32_t CreateVideoSendChannel2(uint32_t id, uint8_t payload_type, int32_t mode,
                                IVideoSession2Obj* session, IVideoSendChannel2** out,
                                IQrtEncoderFactory* factory = nullptr);
int32_t CreateVideoSendChannel2_H263(uint32_t id, uint8_t payload_type, int32_t mode,
                                     IVideoSession2Obj* session, IVideoSendChannel2** out,
                                     IQrtEncoderFactory* factory = nullptr);

// Makes these channels and the first-generation one the video sessions' send-channel
// factories where none is installed.
void InstallVideoSendChannelFactories();

}  // namespace Morvia
