/*
 * Sends camera and screen pictures as one RTP stream through one encoding class; a second class
 * only measures the size and rate of what it is given. A shared base checks a delivered picture
 * and parks it. On the send thread it then runs the subclass's Process under the channel lock and
 * afterwards, with that lock released, asks the session to send its reports. In the encoding
 * class, measured size and rates go to a level manager, whose parameters drive the encoder; the
 * coded unit is packetized and sent, and its bytes feed back into the pacer and the manager.
 * Sender report data has a lock of its own, which is taken inside the channel lock when both are
 * held.
 */
#include "engine/send/video_send_channel2.h"

#include <algorithm>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"
#include "engine/send/video_picture_check.h"
#include "engine/send/video_send_channel.h"

namespace Morvia {

namespace {

constexpr uint32_t kKeyRequestGapMs = 500;
constexpr uint32_t kOverBudgetGapMs = 500;
constexpr uint32_t kSend2WindowMs = 1000;
constexpr float kScreenRateWithoutMeasure = 5.0f;
constexpr uint32_t kMaxSliceBytesMode0 = 1100;

// A measured rate replaces the current one only outside 5 % of it.
bool TakeRate(float measured, float* current) {
  // The form !(measured > 0) refuses NaN as well as zero and negatives. At a current rate of 30
  // the ignored band is 28.5 to 31.5, so 31 is dropped and 32 taken. At the reset value -1 the
  // band is empty for positive numbers, so the first positive rate is accepted.
  if (!(measured > 0) || (measured >= 0.95f * *current && measured <= 1.05f * *current))
    return false;
  *current = measured;
  return true;
}

}  // namespace

// ---- shared part ----

CVideoSendChannel2Base::CVideoSendChannel2Base(IQrtEncoderFactory* factory)
    : encoder_(factory) {}

// Does no clean-up: a virtual call from here would no longer reach the subclass's UninitEncoders,
// so each subclass destructor calls UninitBase while its own members still exist.
CVideoSendChannel2Base::~CVideoSendChannel2Base() = default;

int32_t CVideoSendChannel2Base::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoSendChannel2 || *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoSendChannel2Ops*>(this), out);
    // The profile interface is the subclass's choice, so a channel answers only to the profile id
    // of its own kind.
    if (*iid == ProfileIid()) return WdNGetInterface(ProfileFace(), out);
    if (*iid == IID_IVideoInputGuard)
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// A failed step returns without undoing the earlier ones; UninitBase, run from the destructor,
// does that. The session learns of the channel last, when everything its calls may reach is set
// up.
bool CVideoSendChannel2Base::InitBase(uint32_t id, uint8_t payload_type, int32_t mode,
                                      IVideoSession2Obj* session) {
  if (!session) return false;
  pool_ = CSimpleBufferPool::Create(16);
  if (!pool_) return false;
  if (!encoder_.Init(mode) || !InitEncoders(mode)) return false;
  packetizer_.Init(payload_type, id);
  if (!level_manager_.Init(uint32_t(mode))) return false;
  channel_id_ = id;
  payload_type_ = payload_type;
  timestamp_base_ = RandomRtpTimestamp();
  capture_seq_.Reset();
  {
    CAutoLock<CCritSec> hold(report_lock_);
    report_ = VideoSenderInfo{};
    report_clock_.ResetMs();
  }
  // -1 means no rate taken yet, which makes TakeRate accept the first positive one.
  input_rate_ = new_picture_rate_ = -1.0f;
  first_frame_ = false;
  if (!thread_.Start(this)) return false;
  session_ = session;
  initialised_ = true;
  session->SetSendChannel(&face_);
  return true;
}

void CVideoSendChannel2Base::UninitBase() {
  // Must come first: the thread runs Process, which uses the encoders, packetizer and pool taken
  // down below.
  thread_.Stop();
  // The session was given a pointer to face_, a member of this object, so it must be detached
  // before the object goes. After a failed InitBase session_ is still null and there is nothing to
  // detach.
  if (session_ && initialised_) session_->ClearSendChannel();
  session_ = nullptr;
  initialised_ = false;
  encoder_.Uninit();
  UninitEncoders();
  level_manager_.Uninit();
  packetizer_.Reset();
  {
    CAutoLock<CCritSec> hold(report_lock_);
    report_clock_.ResetMs();
    report_ = VideoSenderInfo{};
  }
  first_frame_ = false;
  input_rate_ = new_picture_rate_ = -1.0f;
  last_width_ = last_height_ = 0;
  channel_id_ = 0;
  payload_type_ = 0;
  key_requested_ = false;
  new_pictures_ = 0;
  if (pool_) {
    pool_->Drop();
    pool_ = nullptr;
  }
}

// Runs on the caller's thread and only checks and parks; encoding errors show up later in
// LastResult. Without a delivery record the picture counts as a new camera picture at 30 per
// second.
int32_t CVideoSendChannel2Base::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                        const DeliveryRecord* extra) {
  const int32_t check = CheckVideoFrame(frame);
  if (check != kOk) return check;
  const uint32_t flags = extra ? extra->flags : 0;
  if (flags & kSendFlagScreen) {
    VideoFormat format;
    if (frame->GetFormat(&format) < 0 || format.code != 1) return kErrInvalidArg;
  }
  thread_.Park(frame, time_ms, extra ? extra->rate : 30.0f, flags, true);
  return kOk;
}

void CVideoSendChannel2Base::ProcessPicture(const PendingPicture& picture) {
  {
    CAutoLock<CCritSec> hold(lock_);
    last_result_ = Process(picture);
  }
  // Called outside the channel lock, so setters and getters need not wait for the session's report
  // work.
  if (session_) session_->SendReports();
}

int32_t CVideoSendChannel2Base::LastResult() {
  CAutoLock<CCritSec> hold(lock_);
  return last_result_;
}

// Counts only the requests let through by the time gap, not those it swallowed.
uint32_t CVideoSendChannel2Base::KeyPictureRequests() {
  CAutoLock<CCritSec> hold(lock_);
  return key_pictures_;
}

int32_t CVideoSendChannel2Base::SetNtpReference(uint64_t ntp) {
  CAutoLock<CCritSec> hold(lock_);
  // Channel lock first, then report lock: the same order as in SendLayer, which runs with the
  // channel lock held. Reversing it here could deadlock with the send thread.
  CAutoLock<CCritSec> report(report_lock_);
  report_clock_.SetReference(ntp, timeGetTime());
  return kOk;
}

int32_t CVideoSendChannel2Base::RequestKeyFrame() {
  face_.RequestKeyFrame();
  return kOk;
}

void CVideoSendChannel2Base::SessionFace::RequestKeyFrame() {
  CAutoLock<CCritSec> hold(channel_->lock_);
  const uint32_t now = timeGetTime();
  // A request 500 ms after the last accepted one is ignored, one at 501 ms passes. Ignored
  // requests do not move the time, so a steady stream of them still gets through about twice a
  // second. Unsigned subtraction keeps the gap right when the millisecond timer wraps.
  if (channel_->key_requested_ && now - channel_->key_request_time_ <= kKeyRequestGapMs) return;
  channel_->KeyPicturesNow();
  ++channel_->key_pictures_;
  channel_->key_requested_ = true;
  channel_->key_request_time_ = now;
}

bool CVideoSendChannel2Base::SessionFace::GetSenderReport(VideoSenderInfo* out) {
  if (!out) return false;
  // Takes only the report lock, so a report can be read while a picture is being encoded under the
  // channel lock.
  CAutoLock<CCritSec> hold(channel_->report_lock_);
  if (!channel_->report_clock_.IsValid()) return false;
  *out = channel_->report_;
  return true;
}

bool CVideoSendChannel2Base::TakeSize(IVideoFrame* frame, uint32_t* width, uint32_t* height) {
  VideoFormat format;
  VideoRect rect;
  frame->GetFormat(&format);
  frame->GetRect(&rect);
  *width = rect.width;
  *height = rect.height;
  // One zero side discards the whole rectangle: 640x0 in a 1280x720 format gives 1280x720, not
  // 640x720.
  if (*width == 0 || *height == 0) {
    *width = format.width;
    *height = format.height;
  }
  const bool changed = *width != last_width_ || *height != last_height_;
  last_width_ = *width;
  last_height_ = *height;
  return changed;
}

uint32_t CVideoSendChannel2Base::NextTimestamp(uint32_t time) {
  const uint32_t value = capture_seq_.Next(time);
  // Shifts the random base so that the first timestamp is exactly base * 90. With base 1000 and a
  // first value of 400 the base becomes 600 and the result 90000; a next value of 433 gives 1033 *
  // 90 = 92970, which is 33 ms later at 90 kHz. The flag turns true once this is done.
  if (!first_frame_) {
    timestamp_base_ -= value;
    first_frame_ = true;
  }
  return (timestamp_base_ + value) * 90;
}

// Needs the channel lock held. On success total holds the packet bytes handed to the session,
// headers included, which is what Account charges to the budget.
int32_t CVideoSendChannel2Base::SendLayer(const VideoLayerOutput& layer, uint32_t rtp,
                                          uint32_t now, uint32_t* total) {
  *total = 0;
  VideoLayerPackets input;
  input.nalCount = layer.nalCount;
  input.nals = layer.nals;
  input.sizes = layer.sizes;
  input.timestamp = rtp;
  RtpPacketList packets;
  packetizer_.PacketizeLayer(input, pool_, &packets);
  if (packets.empty()) return kErrOutOfMemory;
  for (CSimpleBuffer* b : packets) {
    session_->SendRtp(channel_id_, b->Data(), b->UsedLength());
    *total += b->UsedLength();
  }
  {
    // Taken only after sending, so a report reader never waits for the packets to go out. Counters
    // and clock change together under it, so a report cannot mix two pictures.
    CAutoLock<CCritSec> hold(report_lock_);
    report_.packet_count += uint32_t(packets.size());
    report_.octet_count += *total;
    report_clock_.SetRtpReference(rtp, now);
    uint32_t unused = 0;
    // The clock keeps milliseconds; the report carries the 90 kHz media clock of this picture.
    if (report_clock_.Convert(&report_.ntp, &unused, now)) report_.rtp_timestamp = rtp;
  }
  ReleasePacketList(&packets);
  return kOk;
}

// ---- CVideoSendChannel2 ----

CVideoSendChannel2::~CVideoSendChannel2() { UninitBase(); }

bool CVideoSendChannel2::InitEncoders(int32_t mode) {
  if (!screen_encoder_.Init(mode) || !share_manager_.Init(uint32_t(mode))) return false;
  camera_pacer_.Init();
  // Starting rate until a bandwidth is set. It must not be zero, since the steps skip every
  // picture at a pacer rate of zero.
  camera_pacer_.SetRate(512000);
  screen_pacer_.Init();
  screen_pacer_.SetRate(512000);
  // 0 is neither camera (1) nor screen (2), so the first picture that gets past the pacer check
  // runs EnterMode.
  mode_ = 0;
  return true;
}

void CVideoSendChannel2::UninitEncoders() {
  screen_encoder_.Uninit();
  share_manager_.Uninit();
  mode_ = 0;
  offered_ = in_budget_ = 0;
}

int CVideoSendChannel2::Mode() {
  CAutoLock<CCritSec> hold(lock_);
  return mode_;
}

uint32_t CVideoSendChannel2::CameraPacerRate() {
  CAutoLock<CCritSec> hold(lock_);
  return camera_pacer_.Rate();
}

// In mode 0 no encoder is asked; nothing is lost, because EnterMode requests a key picture anyway.
void CVideoSendChannel2::KeyPicturesNow() {
  if (mode_ == 1) encoder_.RequestKeyFrameAll();
  if (mode_ == 2) screen_encoder_.RequestKeyFrameAll();
}

void CVideoSendChannel2::SetBandwidthLocked(uint32_t bits_per_second) {
  level_manager_.SetBandwidthLimit(bits_per_second);
  share_manager_.SetBandwidthLimit(bits_per_second);
  // The pacers take the managers' effective figure, not the raw argument, so the limits must be
  // set first. An effective bandwidth of zero stops sending for that kind of picture.
  camera_pacer_.SetRate(level_manager_.EffectiveBandwidth());
  screen_pacer_.SetRate(share_manager_.EffectiveBandwidth());
}

int32_t CVideoSendChannel2::SetBandwidth(uint32_t bits_per_second) {
  CAutoLock<CCritSec> hold(lock_);
  SetBandwidthLocked(bits_per_second);
  return kOk;
}

int32_t CVideoSendChannel2::ReportPerformance(const PerformanceReport* report) {
  if (!report || report->reportKind < 1 || int32_t(report->detail) < 0 || report->measure < 0)
    return kErrInvalidArg;
  CAutoLock<CCritSec> hold(lock_);
  // Reaches the camera's level manager only; screen levels do not react to performance reports.
  level_manager_.OnPerformanceLevel(report);
  return kOk;
}

int32_t CVideoSendChannel2::SetProfile(const VideoSendProfile* profile) {
  if (!profile) return kErrInvalidArg;
  const uint32_t* w = profile->w;
  if (w[9] > 1) return kErrFail;
  uint32_t slice = w[8];
  // With w[9] at 0 the slice size is kept within 1 to 1100: 0 and 1500 both become 1100, 900
  // stays. With w[9] at 1 the value passes unchanged.
  if (w[9] == 0 && (slice == 0 || slice > kMaxSliceBytesMode0)) slice = kMaxSliceBytesMode0;
  CAutoLock<CCritSec> hold(lock_);
  const auto both = [this](uint32_t value, uint32_t kind) {
    level_manager_.SetCapability(value, kind);
    share_manager_.SetCapability(value, kind);
  };
  // Position in w and capability kind differ: w[3] is kind 2, w[5] to w[7] are kinds 3 to 5 and
  // w[4] is kind 6. w[2] is the bandwidth and goes through SetBandwidthLocked so that the pacers
  // follow. One lock covers it all, so no picture is encoded with half a profile.
  both(w[0], 0);
  both(w[1], 1);
  SetBandwidthLocked(w[2]);
  both(w[3], 2);
  both(w[5], 3);
  both(w[6], 4);
  both(w[7], 5);
  both(w[4], 6);
  both(slice, 8);
  return kOk;
}

int32_t CVideoSendChannel2::SetProfileOption(uint32_t value) {
  CAutoLock<CCritSec> hold(lock_);
  level_manager_.SetAuxOption(value != 0);
  share_manager_.SetLowFrameRate(value != 0);
  return kOk;
}

// Both encoders feed the same packetizer and RTP stream, so a switch has to start with a key
// picture. Clearing size and rates makes the next picture describe its source to the manager
// afresh, and clearing the byte counts keeps one mode's traffic out of the other's samples.
void CVideoSendChannel2::EnterMode(int mode, uint32_t now) {
  if (mode == 1) {
    encoder_.RequestKeyFrameAll();
    camera_pacer_.Restart();
  } else {
    screen_encoder_.RequestKeyFrameAll();
    screen_pacer_.Restart();
  }
  input_rate_ = new_picture_rate_ = -1.0f;
  input_meter_ = RateMeter();
  new_picture_meter_ = RateMeter();
  last_width_ = last_height_ = 0;
  window_start_ = over_budget_time_ = now;
  window_started_ = false;
  offered_ = in_budget_ = 0;
  mode_ = mode;
}

int32_t CVideoSendChannel2::Process(const PendingPicture& picture) {
  const uint32_t now = timeGetTime();
  // Repeats leave the count alone, so a repeated screen picture carries the same frameId as the
  // one it repeats.
  if (!(picture.flags & kSendFlagRepeat)) ++new_pictures_;
  return (picture.flags & kSendFlagScreen) ? ScreenStep(picture, now) : CameraStep(picture, now);
}

// Runs after the picture has been sent, so the pacer's answer drops nothing here; it only steers
// later parameters.
void CVideoSendChannel2::Account(uint32_t total, uint32_t now, bool screen) {
  const bool first = !window_started_;
  offered_ += total;
  SendPacer& pacer = screen ? screen_pacer_ : camera_pacer_;
  if (pacer.Offer(now, total, 0, false) == 0) {
    // EnterMode has just set over_budget_time_ to now, so without the first test an over-budget
    // opening picture would go unnoticed. Later ones count at most once per 500 ms.
    in_budget_ += total;
  } else if (first || now - over_budget_time_ > kOverBudgetGapMs) {
    over_budget_time_ = now;
    if (screen) share_manager_.AdjustReduction(true, 100);
  }
  // The opening picture only starts the window; its bytes stay in the sums and belong to the first
  // sample.
  if (first) {
    window_started_ = true;
    window_start_ = now;
    return;
  }
  if (now - window_start_ <= kSend2WindowMs || offered_ == 0) return;
  if (screen) {
    // The two managers take the sums in opposite order: in-budget bytes first here, offered bytes
    // first in AddSendSample.
    share_manager_.OnSendSample(in_budget_, offered_);
  } else {
    bool decreasing = false;
    level_manager_.AddSendSample(offered_, in_budget_, 0, now - window_start_, &decreasing);
    if (decreasing) camera_pacer_.Restart();
  }
  offered_ = in_budget_ = 0;
  window_start_ = now;
}

int32_t CVideoSendChannel2::CameraStep(const PendingPicture& picture, uint32_t now) {
  // A rate of zero skips the picture without an error and before any mode change or measurement.
  if (camera_pacer_.Rate() == 0) return kOk;
  if (mode_ != 1) EnterMode(1, now);
  uint32_t width = 0, height = 0;
  const bool size_changed = TakeSize(picture.frame, &width, &height);
  float input = input_meter_.AddSample(now);
  // A negative result means there is no measurement yet, so the rate that came with the picture
  // stands in.
  if (input < 0) input = picture.rate;
  const bool input_changed = TakeRate(input, &input_rate_);
  // Only new pictures tick this meter: 15 pictures a second, each repeated once, give an input
  // rate of 30 but a new-picture rate of 15.
  if (!(picture.flags & kSendFlagRepeat)) new_picture_meter_.Tick(now);
  float fresh = new_picture_meter_.GetRate(now);
  if (fresh < 0) fresh = picture.rate;
  const bool fresh_changed = TakeRate(fresh, &new_picture_rate_);
  if (size_changed || input_changed) level_manager_.SetSource(width, height, input_rate_);
  if (fresh_changed) level_manager_.SetFrameRateLimit(new_picture_rate_);

  ns_avc::qrtEncSeqParam* param = nullptr;
  // Source and rate limit must be set before this call so the parameters reflect them. A set
  // returned here is applied in full; otherwise the current set stays and at most its frame rates
  // are renewed. With no set at all the picture is skipped quietly.
  if (level_manager_.GetEncodeParam(&param) && param) {
    encoder_.SetEncodeParams(param);
  } else if (!level_manager_.GetCurrentParam(&param) || !param) {
    return kOk;
  } else if (input_changed || fresh_changed) {
    encoder_.SetFrameRates(param);
  }
  if (encoder_.LayerCount() == 0) return kErrFail;

  uint32_t count = 0;
  VideoLayerOutput layers[kMaxEncoderUnits];
  if (!encoder_.Encode(picture.frame, &count, layers)) return kErrFail;
  // No output is not an error. Returning before NextTimestamp means an unsent picture cannot fix
  // the timestamp base.
  if (count == 0) return kOk;
  if (count > 1) return kErrFail;
  const uint32_t rtp = NextTimestamp(picture.time);
  uint32_t total = 0;
  const int32_t r = SendLayer(layers[0], rtp, now, &total);
  if (r != kOk) return r;
  level_manager_.AddQpStatistics(layers, 1);
  Account(total, now, false);
  return kOk;
}

int32_t CVideoSendChannel2::ScreenStep(const PendingPicture& picture, uint32_t now) {
  if (screen_pacer_.Rate() == 0) return kOk;
  if (mode_ != 2) EnterMode(2, now);
  VideoFormat format;
  VideoRect rect;
  uint8_t* data = nullptr;
  uint32_t length = 0, flags = 0;
  if (!ReadEngineFrame(picture.frame, &format, &data, &length, &rect, &flags)) return kErrFail;
  uint32_t width = 0, height = 0;
  const bool size_changed = TakeSize(picture.frame, &width, &height);
  float input = input_meter_.AddSample(now);
  // Screen pictures ignore the delivered rate and assume 5 per second until the meter has a value.
  if (input < 0) input = kScreenRateWithoutMeasure;
  const bool input_changed = TakeRate(input, &input_rate_);
  if (size_changed || input_changed) share_manager_.SetSource(width, height, input_rate_);

  ns_avc::qrtEncSeqParam* param = nullptr;
  if (share_manager_.GetEncodeParam(&param) && param) {
    screen_encoder_.SetEncodeParams(param);
  } else if (!share_manager_.GetCurrentParam(&param) || !param) {
    return kOk;
  } else if (input_changed) {
    screen_encoder_.SetFrameRates(param);
  }
  if (screen_encoder_.LayerCount() == 0) return kErrFail;

  const bool repeat = (picture.flags & kSendFlagRepeat) != 0;
  const VideoRect dirty{0, 0, width, height};
  ScreenPicture pic;
  pic.frameId = new_pictures_;
  pic.data = data;
  pic.length = length;
  pic.format = {1, format.width, format.height};
  pic.visible = rect.width && rect.height ? rect : VideoRect{0, 0, format.width, format.height};
  // A new picture is marked as changed over its whole area, a repeat as not changed at all. The
  // pointer refers to a local, so it is good only for the Encode call below.
  pic.rects = repeat ? nullptr : &dirty;
  pic.rectCount = repeat ? 0 : 1;
  uint32_t count = 0;
  VideoLayerOutput layers[kMaxEncoderUnits];
  if (!screen_encoder_.Encode(pic, &count, layers)) return kErrFail;
  if (count == 0) return kOk;
  if (count > 1) return kErrFail;
  const uint32_t rtp = NextTimestamp(picture.time);
  uint32_t total = 0;
  const int32_t r = SendLayer(layers[0], rtp, now, &total);
  if (r != kOk) return r;
  Account(total, now, true);
  return kOk;
}

// ---- CVideoSendChannel2_H263 ----

CVideoSendChannel2_H263::~CVideoSendChannel2_H263() { UninitBase(); }

// Only measures: it updates the size and rates that the getters read and sends no packets.
int32_t CVideoSendChannel2_H263::Process(const PendingPicture& picture) {
  const uint32_t now = timeGetTime();
  uint32_t width = 0, height = 0;
  TakeSize(picture.frame, &width, &height);
  float input = input_meter_.AddSample(now);
  if (input < 0) input = picture.rate;
  TakeRate(input, &input_rate_);
  if (!(picture.flags & kSendFlagRepeat)) new_picture_meter_.Tick(now);
  float fresh = new_picture_meter_.GetRate(now);
  if (fresh < 0) fresh = picture.rate;
  TakeRate(fresh, &new_picture_rate_);
  return kOk;
}

uint32_t CVideoSendChannel2_H263::MeasuredWidth() {
  CAutoLock<CCritSec> hold(lock_);
  return last_width_;
}

// Returns -1 until a positive rate has been taken.
float CVideoSendChannel2_H263::MeasuredRate() {
  CAutoLock<CCritSec> hold(lock_);
  return input_rate_;
}

// ---- factories ----

namespace {

template <class Channel>
int32_t CreateSend2(uint32_t id, uint8_t payload_type, int32_t mode, IVideoSession2Obj* session,
                    IVideoSendChannel2** out, IQrtEncoderFactory* factory) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) Channel(factory);
  if (!channel) return kErrOutOfMemory;
  // This reference holds the channel during set-up. If Init fails, releasing it runs the
  // destructor, which undoes a partial set-up; on success QueryInterface gives the caller a
  // reference before this one is dropped.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(id, payload_type, mode, session)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IVideoSendChannel2, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

int32_t SessionSend2H264(uint32_t v0, uint32_t v1, uint32_t value, IVideoSession2Obj* session,
                         IVideoSendChannel2** out) {
  // The payload type keeps only the low byte of v1: 352 would arrive as 96.
  return CreateVideoSendChannel2(v0, uint8_t(v1), int32_t(value), session, out);
}

int32_t SessionSend2H263(uint32_t v0, uint32_t v1, uint32_t value, IVideoSession2Obj* session,
                         IVideoSendChannel2** out) {
  return CreateVideoSendChannel2_H263(v0, uint8_t(v1), int32_t(value), session, out);
}

// Here v1 is the mode and the third value is ignored, unlike in the two adapters above. The typed
// local is needed because out points to a base interface pointer and the conversion has to happen
// on assignment.
int32_t SessionSend(uint32_t v0, uint32_t v1, uint32_t, IVideoSessionObj* session,
                    IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  IVideoSendChannel* channel = nullptr;
  const int32_t r = CreateVideoSendChannel(v0, int32_t(v1), nullptr, session, &channel);
  *out = channel;
  return r;
}

}  // namespace

int32_t CreateVideoSendChannel2(uint32_t id, uint8_t payload_type, int32_t mode,
                                IVideoSession2Obj* session, IVideoSendChannel2** out,
                                IQrtEncoderFactory* factory) {
  return CreateSend2<CVideoSendChannel2>(id, payload_type, mode, session, out, factory);
}

int32_t CreateVideoSendChannel2_H263(uint32_t id, uint8_t payload_type, int32_t mode,
                                     IVideoSession2Obj* session, IVideoSendChannel2** out,
                                     IQrtEncoderFactory* factory) {
  return CreateSend2<CVideoSendChannel2_H263>(id, payload_type, mode, session, out, factory);
}

// Fills only empty slots, so a factory installed earlier keeps its place and a second call changes
// nothing.
void InstallVideoSendChannelFactories() {
  VideoChannelFactories f = GetVideoChannelFactories();
  if (!f.create_video_send) f.create_video_send = &SessionSend;
  if (!f.create_video_send2[kVideoSend2H264]) f.create_video_send2[kVideoSend2H264] = &SessionSend2H264;
  if (!f.create_video_send2[kVideoSend2H263]) f.create_video_send2[kVideoSend2H263] = &SessionSend2H263;
  SetVideoChannelFactories(&f);
}

}  // namespace Morvia
