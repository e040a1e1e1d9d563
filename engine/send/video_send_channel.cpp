/*
 * Takes camera pictures, encodes them in layers and sends the result as RTP packets through the
 * session. Deliver checks a picture and parks it with the thread object; ProcessPicture later runs
 * it through Process, which calls SendUnit for each encoded unit. Setters that steer the encoder,
 * controller or selector only queue a command under command_lock_, and Process applies the queue
 * before it encodes, so such a setting waits for the next picture. The encryption, observer and
 * FEC setters and the getters take lock_ instead, which is held for a whole picture. Init has to
 * succeed before pictures are delivered.
 */
#include "engine/send/video_send_channel.h"

#include <algorithm>
#include <new>

#include "engine/channels/qos/av_sync.h"
#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"
#include "engine/send/fec_hooks.h"
#include "engine/send/video_picture_check.h"

namespace Morvia {

namespace {

constexpr uint32_t kVideoReportPeriodMs = 5000;
// FEC packets stop once zero loss has been reported for longer than this.
constexpr uint32_t kVideoLossFreeFecOffMs = 60000;
constexpr uint32_t kVideoStatsWindowMs = 1000;
constexpr uint32_t kVideoCongestionReportMs = 500;
constexpr uint32_t kVideoHighRateBps = 143360;
constexpr uint32_t kVideoFecGroupSize = 64;

// Counts quarter turns, so 270 gives 3, and SendUnit multiplies by 90 to get degrees back. An
// angle other than 90, 180 or 270 counts as no rotation.
uint8_t RotationCode(uint32_t flags) {
  return flags == 90 ? 1 : flags == 180 ? 2 : flags == 270 ? 3 : 0;
}

// Feedback whose every instance counts: loss reports and peer statistics (a congestion flag
// must not give way to a later plain sample).
bool IsFeedback(int code) { return code == 4 || code == 9; }
// Codes whose newest command is all that matters; the others keep every entry in order.
bool ReplacesOlder(int code) { return code != 3 && !IsFeedback(code); }

}  // namespace

CVideoSendChannel::CVideoSendChannel(IQrtEncoderFactory* factory) : encoder_(factory) {}

// This also runs after an Init that failed halfway, so Uninit has to cope with parts that were
// never set up.
CVideoSendChannel::~CVideoSendChannel() { Uninit(); }

int32_t CVideoSendChannel::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    // Both ids get the same pointer, which needs an IVideoSendChannel pointer to be usable as an
    // IVideoInput one.
    if (*iid == IID_IVideoSendChannel || *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoSendChannel*>(this), out);
    if (*iid == IID_IVideoInputGuard)
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    if (*iid == IID_IDumpInfo) return WdNGetInterface(static_cast<IDumpInfo*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// A false return leaves the finished steps in place; Uninit, run by the destructor, takes them
// down. The thread starts after the pool, encoder, packetizer and controller are ready, because
// ProcessPicture uses all of them.
bool CVideoSendChannel::Init(uint32_t id, int32_t mode, IVideoSendChannelObserver_RealTime* trace,
                             IVideoSessionObj* session) {
  if (!session) return false;
  pool_ = CSimpleBufferPool::Create(16);
  if (!pool_) return false;
  if (!encoder_.Init(mode, this)) return false;
  packetizer_.Init(id);
  FecSendHooks::InitDefaults(&fec_);
  fec_.fixed_level = 255;
  if (!controller_.Init(uint32_t(mode)) || !generator_.Init()) return false;
  selector_.Reset();
  pacer_.Init();
  pacer_.SetRate(512000);
  channel_id_ = id;
  trace_ = trace;
  timestamp_base_ = RandomRtpTimestamp();
  capture_seq_.Reset();
  frame_rate_ = -1.0f;
  first_frame_ = false;
  loss_free_ = false;
  size_request_count_ = 0;
  report_clock_.ResetMs();
  if (!thread_.Start(this)) return false;
  session_ = session;
  // Uninit calls ClearSendOwner only when this is set, so a session is not asked to clear an owner
  // it never got.
  initialised_ = true;
  session->SetSendOwner(static_cast<IVideoSendChannel*>(this));
  return true;
}

void CVideoSendChannel::Uninit() {
  // The thread stops before anything is torn down, since ProcessPicture works with the session,
  // encoder and pool that go below.
  thread_.Stop();
  if (session_ && initialised_) session_->ClearSendOwner();
  session_ = nullptr;
  initialised_ = false;
  {
    CAutoLock<CCritSec> hold(command_lock_);
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<Command>().swap(commands_);
  }
  encoder_.Uninit();
  FecSendHooks::Clear(&fec_);
  controller_.Uninit();
  generator_.Uninit();
  report_clock_.ResetMs();
  std::vector<uint8_t>().swap(encryption_buffer_);
  bytes_sent_ = bytes_dropped_ = 0;
  processed_ = top_encoded_ = top_sent_ = 0;
  frame_rate_ = -1.0f;
  first_frame_ = loss_free_ = false;
  channel_id_ = 0;
  if (pool_) {
    pool_->Drop();
    pool_ = nullptr;
  }
}

// kOk means only that the picture passed the checks and was parked; what Process made of it is
// read through LastResult. Without extra the rate hint is 30 pictures a second, which Process uses
// while the rate meter gives a negative result.
int32_t CVideoSendChannel::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                   const DeliveryRecord* extra) {
  const int32_t check = CheckVideoFrame(frame);
  if (check != kOk) return check;
  thread_.Park(frame, time_ms, extra ? extra->rate : 30.0f, 0, false);
  // Counted without lock_, hence the atomic: taking the lock here would make the caller wait for a
  // picture that is being encoded.
  delivered_.fetch_add(1, std::memory_order_relaxed);
  return kOk;
}

void CVideoSendChannel::ProcessPicture(const PendingPicture& picture) {
  // Held for the whole picture, so a new filter, observer or FEC setting cannot arrive between two
  // units of it.
  CAutoLock<CCritSec> hold(lock_);
  last_result_ = Process(picture.frame, picture.time, picture.rate);
}

int32_t CVideoSendChannel::LastResult() {
  CAutoLock<CCritSec> hold(lock_);
  return last_result_;
}

// ---- setters ----

void CVideoSendChannel::QueueCommand(Command command) {
  CAutoLock<CCritSec> hold(command_lock_);
  // The limit matches the one ApplyCommands keeps when it fills size_requests_.
  if (command.code == 3 &&
      std::count_if(commands_.begin(), commands_.end(), [](const Command& c) {
        return c.code == 3;
      }) >= kMaxSizeRequests)
    return;  // the first requests are the ones kept
  if (ReplacesOlder(command.code)) {
    // In the older one's place: commands that came between keep applying after it (a maximum
    // level after its table).
    auto same = std::find_if(commands_.begin(), commands_.end(),
                             [&](const Command& c) { return c.code == command.code; });
    // With 11 and 12 queued, a new 11 gives 11 (new), 12; appending it would give 12, 11 and undo
    // the maximum level.
    if (same != commands_.end()) {
      *same = std::move(command);
      return;
    }
  }
  // Only feedback can pile up this far: the oldest goes.
  if (commands_.size() >= kMaxCommands) {
    // Erasing end() is undefined, so without a feedback entry the first command goes instead.
    auto oldest = std::find_if(commands_.begin(), commands_.end(),
                               [](const Command& c) { return IsFeedback(c.code); });
    commands_.erase(oldest != commands_.end() ? oldest : commands_.begin());
  }
  commands_.push_back(std::move(command));
}

size_t CVideoSendChannel::QueuedCommands() {
  CAutoLock<CCritSec> hold(command_lock_);
  return commands_.size();
}

void CVideoSendChannel::QueueCommand(int code, std::initializer_list<uint32_t> values) {
  Command c;
  c.code = code;
  // The time is that of the call, not of the picture that applies the command: the NTP reference
  // (1) and the start of a loss-free run (6) are reckoned from it.
  c.time = timeGetTime();
  // Copies five values at most, the number that ReportPeerStatistics passes.
  std::copy_n(values.begin(), std::min<size_t>(values.size(), 5), c.values);
  QueueCommand(std::move(c));
}

// Takes the lock that ProcessPicture needs, so no picture is processed until UnlockChannel. Queued
// setters still return at once, since they use command_lock_.
int32_t CVideoSendChannel::LockChannel() {
  lock_.Lock();
  return kOk;
}

int32_t CVideoSendChannel::UnlockChannel() {
  lock_.Unlock();
  return kOk;
}

int32_t CVideoSendChannel::SetEncryptionFilter(int32_t mode, IBitstreamEncryptionFilter* filter) {
  if (mode != 0 && !filter) return kErrInvalidArg;
  CAutoLock<CCritSec> hold(lock_);
  encryption_mode_ = mode;
  filter_ = mode != 0 ? filter : nullptr;
  // The buffer holds encrypted output only, so without a filter its memory can go.
  if (!filter_) std::vector<uint8_t>().swap(encryption_buffer_);
  return kOk;
}

int32_t CVideoSendChannel::SetBitstreamObserver(IBitstreamObserver_RealTime* observer) {
  CAutoLock<CCritSec> hold(lock_);
  bitstream_observer_ = observer;
  return kOk;
}

int32_t CVideoSendChannel::SetFec(uint8_t enabled, uint8_t payload_type) {
  CAutoLock<CCritSec> hold(lock_);
  // Tested first, so a refused payload type leaves fec_enabled_ as it was.
  if (!FecSendHooks::SetPayloadType(&fec_, payload_type)) return kErrInvalidArg;
  fec_enabled_ = enabled != 0;
  return kOk;
}

// Both arguments are read before they are written: a nonzero value asks for that setting. With
// *enabled = 1 and *payload_type = 0 only the flag is filled in, and the payload type stays 0.
// Callers must therefore set both beforehand.
int32_t CVideoSendChannel::GetFec(uint8_t* enabled, uint8_t* payload_type) {
  if (!enabled || !payload_type) return kErrInvalidArg;
  CAutoLock<CCritSec> hold(lock_);
  if (*enabled != 0) *enabled = fec_enabled_ ? 1 : 0;
  if (*payload_type != 0) *payload_type = fec_.fec_payload_type;
  return kOk;
}

int32_t CVideoSendChannel::SetNtpReference(uint32_t ntp_low, uint32_t ntp_high) {
  QueueCommand(1, {ntp_low, ntp_high});
  return kOk;
}

int32_t CVideoSendChannel::RequestKeyFrame() {
  QueueCommand(2, {});
  return kOk;
}

int32_t CVideoSendChannel::RequestKeyFrameForSize(uint32_t width, uint32_t height) {
  QueueCommand(3, {width, height});
  return kOk;
}

int32_t CVideoSendChannel::ReportLoss(const uint8_t* message, uint32_t length) {
  if (!message) return kErrInvalidArg;
  if (length != 6) return kErrFail;
  // Bytes 1-2 and 3-4 are 16-bit numbers, high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
  QueueCommand(4, {message[0], uint32_t(message[1]) << 8 | message[2],
                   uint32_t(message[3]) << 8 | message[4], message[5] != 0});
  return kOk;
}

int32_t CVideoSendChannel::ReportPerformance(const PerformanceReport* report) {
  // The cast makes a detail of 0x80000000 or more negative, so it is refused.
  if (!report || report->reportKind < 1 || int32_t(report->detail) < 0 || report->measure < 0)
    return kErrInvalidArg;
  // Built by hand because the report does not fit the five plain values. No time is set, as
  // ApplyCommands reads none for this code.
  Command c;
  c.code = 5;
  c.report = *report;
  QueueCommand(std::move(c));
  return kOk;
}

int32_t CVideoSendChannel::SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) {
  QueueCommand(6, {bits_per_second, loss});
  return kOk;
}

int32_t CVideoSendChannel::SetDelay(uint32_t ms) {
  QueueCommand(7, {ms});
  return kOk;
}

int32_t CVideoSendChannel::SetPeerNetworkStatus(uint32_t bits_per_second, uint32_t loss) {
  QueueCommand(8, {bits_per_second, loss});
  return kOk;
}

int32_t CVideoSendChannel::ReportPeerStatistics(uint32_t flag, uint32_t all_bytes,
                                                uint32_t media_bytes, uint32_t fec_bytes,
                                                uint32_t elapsed_ms) {
  QueueCommand(9, {flag, all_bytes, media_bytes, fec_bytes, elapsed_ms});
  return kOk;
}

int32_t CVideoSendChannel::SetRateMode(uint32_t mode, uint32_t level) {
  QueueCommand(10, {mode, level});
  return kOk;
}

int32_t CVideoSendChannel::SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                                           const EncodeLevelOptions* options) {
  // The table is checked here because ApplyCommands runs later and has no caller to hand an error
  // to. The levels are then copied, so the caller's array need not outlive the call.
  if (!CEncodeController::LevelTableFits(levels, count, options)) return kErrInvalidArg;
  Command c;
  c.code = 11;
  c.options = *options;
  try {
    c.levels.assign(levels, levels + count);
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  }
  QueueCommand(std::move(c));
  return kOk;
}

int32_t CVideoSendChannel::SetMaxLevel(uint32_t index) {
  QueueCommand(12, {index});
  return kOk;
}

int32_t CVideoSendChannel::SetReceiverRequests(const ReceiverRequest* requests, uint32_t count) {
  if (!requests || count < 1 || count > uint32_t(LayerSelector::kMaxRequests))
    return kErrInvalidArg;
  Command c;
  c.code = 13;
  c.requests.assign(requests, requests + count);
  QueueCommand(std::move(c));
  return kOk;
}

int32_t CVideoSendChannel::GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height,
                                         float* frame_rate, uint32_t* bitrate) {
  CAutoLock<CCritSec> hold(lock_);
  return controller_.GetEncodeInfo(level, width, height, frame_rate, bitrate) ? kOk : kErrFail;
}

int32_t CVideoSendChannel::GetByteCounters(uint64_t* sent, uint64_t* dropped) {
  CAutoLock<CCritSec> hold(lock_);
  if (sent) *sent = bytes_sent_;
  if (dropped) *dropped = bytes_dropped_;
  return kOk;
}

// Each pointer may be null. delivered counts the pictures Deliver accepted and processed those
// that reached Process, so the first can run ahead of the second.
int32_t CVideoSendChannel::GetFrameCounters(uint32_t* input_width, uint32_t* input_height,
                                            uint32_t* top_width, uint32_t* top_height,
                                            uint32_t* delivered, uint32_t* processed,
                                            uint32_t* top_encoded, uint32_t* top_sent) {
  CAutoLock<CCritSec> hold(lock_);
  if (input_width) *input_width = input_width_;
  if (input_height) *input_height = input_height_;
  if (top_width) *top_width = top_width_;
  if (top_height) *top_height = top_height_;
  if (delivered) *delivered = delivered_.load(std::memory_order_relaxed);
  if (processed) *processed = processed_;
  if (top_encoded) *top_encoded = top_encoded_;
  if (top_sent) *top_sent = top_sent_;
  return kOk;
}

int32_t CVideoSendChannel::SetComplexityOptionA(uint8_t value) {
  QueueCommand(14, {value});
  return kOk;
}

int32_t CVideoSendChannel::SetComplexityOptionB(uint8_t value) {
  QueueCommand(15, {value});
  return kOk;
}

int32_t CVideoSendChannel::SetSizeDependentSourceLevel(uint32_t value) {
  QueueCommand(16, {value});
  return kOk;
}

int32_t CVideoSendChannel::SetPerformanceSizeLevel(uint32_t value) {
  QueueCommand(17, {value});
  return kOk;
}

int32_t CVideoSendChannel::SetRandomAccess(uint8_t value) {
  QueueCommand(18, {value});
  return kOk;
}

int32_t CVideoSendChannel::SetRecordEnabled(uint8_t value) {
  QueueCommand(19, {value});
  return kOk;
}

void CVideoSendChannel::OnEncoderTrace(const char* text, int32_t length) {
  if (trace_) trace_->OnTrace(text, length);
}

// ---- send thread ----

void CVideoSendChannel::ApplyCommands() {
  std::vector<Command> commands;
  {
    CAutoLock<CCritSec> hold(command_lock_);
    // The swap keeps command_lock_ held for a moment only, so setters do not wait while the
    // encoder and controller are changed. A command queued meanwhile applies with the next
    // picture.
    commands.swap(commands_);
  }
  for (const Command& c : commands) {
    const uint32_t* v = c.values;
    switch (c.code) {
      case 1:
        // The two halves form one 64-bit NTP time, tied to the moment the setter was called.
        report_clock_.SetReference(uint64_t(v[1]) << 32 | v[0], c.time);
        break;
      case 2:
        // Only noted here, as are the sized requests below: Process asks the encoder after it has
        // set new parameters, and it finds the layer for a size in a selector that those
        // parameters update.
        key_all_layers_ = true;
        break;
      case 3:
        if (size_request_count_ < kMaxSizeRequests)
          size_requests_[size_request_count_++] = {true, v[0], v[1]};
        break;
      case 4:
        encoder_.ReportLoss(int(v[0]), uint16_t(v[1]), uint16_t(v[2]), v[3] != 0);
        break;
      case 5:
        controller_.OnPerformanceLevel(&c.report);
        generator_.OnPerformanceLevel(&c.report);
        break;
      case 6:
        controller_.SetBandwidth(v[0], uint16_t(v[1]), true);
        pacer_.SetRate(v[0]);
        controller_.SetLossClass(FecSendHooks::UpdateLossLevel(&fec_, c.time, uint16_t(v[1])));
        // A run of zero loss keeps its first time, and a nonzero loss ends it. With zero loss
        // reported at 1000 and 3000 ms the run starts at 1000, and SendUnit leaves FEC out from
        // 61001 ms on.
        if (uint16_t(v[1]) != 0) {
          loss_free_ = false;
        } else if (!loss_free_) {
          loss_free_ = true;
          loss_free_since_ = c.time;
        }
        break;
      case 7:
        controller_.SetDelay(v[0]);
        break;
      case 8:
        // The peer's status goes to the controller alone; the pacer and the FEC loss level follow
        // our own.
        controller_.SetBandwidth(v[0], uint16_t(v[1]), false);
        break;
      case 9:
        // A nonzero flag reports congestion, and the byte counts that came with it go unused.
        if (v[0])
          controller_.OnCongestion(0);
        else
          controller_.AddSendSample(v[1], v[2], v[3], v[4], false);
        break;
      case 10:
        controller_.SetRateMode(v[0], v[1]);
        break;
      case 11:
        controller_.SetEncodeLevels(c.levels.data(), uint32_t(c.levels.size()), &c.options);
        generator_.SetEncodeLevels(c.levels.data(), uint32_t(c.levels.size()), &c.options);
        // Clears what Process compares against, so the picture now being processed hands its size
        // and rate to the controller and generator again under the new table.
        last_width_ = last_height_ = 0;
        frame_rate_ = -1.0f;
        break;
      case 12:
        controller_.SetMaxLevel(v[0]);
        break;
      case 13:
        selector_.SetRequests(int(c.requests.size()), c.requests.data());
        break;
      case 14:
        controller_.SetComplexityOptionA(v[0] != 0);
        break;
      case 15:
        controller_.SetComplexityOptionB(v[0] != 0);
        break;
      case 16:
        controller_.SetSizeDependentSourceLevel(v[0] != 0);
        break;
      case 17:
        controller_.SetPerformanceSizeLevel(int32_t(v[0]));
        break;
      case 18:
        controller_.SetRandomAccess(v[0] != 0);
        break;
      case 19:
        generator_.SetRecordEnabled(v[0] != 0);
        break;
      default:
        break;
    }
  }
}

// Needs last_rtp_ and last_rtp_time_ from a picture: 20 ms after it the report's RTP time is 20 *
// 90 = 1800 ticks further on. Without a clock reference it returns early and leaves last_report_
// alone, so a later picture tries again.
void CVideoSendChannel::SendReport(uint32_t now) {
  uint32_t unused = 0;
  if (!report_clock_.Convert(&report_.ntp, &unused, now)) return;
  // The clock keeps milliseconds; the report carries the 90 kHz media clock.
  report_.rtp_timestamp = last_rtp_ + (now - last_rtp_time_) * 90;
  uint8_t buffer[100];
  size_t n = 0;
  if (!rtcp_build_sr(channel_id_, report_, nullptr, 0, buffer, sizeof buffer, &n)) return;
  session_->SendRtcp(channel_id_, buffer, uint32_t(n));
  last_report_ = now;
}

// On success data and size point into encryption_buffer_, which the next encrypted unit
// overwrites; SendUnit has sent its packets by then.
int32_t CVideoSendChannel::Encrypt(const uint8_t** data, uint32_t* size, uint8_t* key_index) {
  if (*size < 2) return kErrFail;
  const int32_t r = EncryptNalUnit(filter_, *data, *size, &encryption_buffer_, key_index);
  if (r != kOk) return r;
  *data = encryption_buffer_.data();
  *size = uint32_t(encryption_buffer_.size());
  return kOk;
}

// Commands come first, so the picture is encoded under the settings queued before it. Then the
// order is source size, parameters, key frame requests and the encode, each relying on the one
// before. kOk also covers a picture that sends nothing, for example because there are no
// parameters yet.
int32_t CVideoSendChannel::Process(IVideoFrame* frame, uint32_t time, float hint) {
  ApplyCommands();
  ++processed_;
  VideoFormat format;
  VideoRect rect;
  uint8_t* bytes = nullptr;
  uint32_t length = 0, flags = 0;
  if (!ReadEngineFrame(frame, &format, &bytes, &length, &rect, &flags)) return kErrFail;
  uint32_t width = rect.width, height = rect.height;
  if (width == 0 || height == 0) {
    width = format.width;
    height = format.height;
  }
  const uint8_t rotation = RotationCode(flags);
  input_width_ = width;
  input_height_ = height;
  // The input size is stored before this return, so GetFrameCounters shows it even while the rate
  // is 0.
  if (pacer_.Rate() == 0) return kOk;
  const uint32_t now = timeGetTime();

  float measured = rate_meter_.AddSample(now);
  if (measured < 0) measured = hint;
  bool rate_changed = false;
  // Small swings are ignored: at 30 pictures a second, 28.5 to 31.5 counts as unchanged. The reset
  // value -1 puts the upper bound at -1.05, so the first positive rate always counts as a change.
  if (measured > 0 && (measured < 0.95f * frame_rate_ || measured > 1.05f * frame_rate_)) {
    frame_rate_ = measured;
    rate_changed = true;
  }
  if (rate_changed || width != last_width_ || height != last_height_) {
    last_width_ = width;
    last_height_ = height;
    controller_.SetSource(width, height, frame_rate_);
    generator_.SetSource(width, height, frame_rate_);
  }

  ns_avc::qrtEncSeqParam* fresh = nullptr;
  const bool new_controller = controller_.GetEncodeParam(&fresh) && fresh;
  ns_avc::qrtEncSeqParam* current = nullptr;
  const bool has_current = controller_.GetCurrentParam(&current, nullptr) && current;
  // A new parameter set wins over the current one; with neither there is nothing to encode with.
  const ns_avc::qrtEncSeqParam* ctrl = new_controller ? fresh : has_current ? current : nullptr;
  if (!ctrl) return kOk;
  if (new_controller || rate_changed) generator_.SetBaseParam(ctrl);
  ns_avc::qrtEncSeqParam* generated = nullptr;
  const bool new_generator = generator_.GetEncodeParam(&generated);
  const ns_avc::qrtEncSeqParam* record = generator_.GetRecordParam();
  // The encoder runs on the generator's set when there is one, while the selector and the top
  // layer in SendUnit keep to the controller's. The two must not be mixed up below.
  const ns_avc::qrtEncSeqParam* in_use = record ? record : ctrl;
  if (new_controller || new_generator) {
    encoder_.SetEncodeParams(in_use);
    bool layer_flags[kMaxEncodeLayers] = {};
    // Taken after SetEncodeParams, so the key frame requests refer to layers of the new set. The
    // loop is bounded by the layer count and by the array.
    generator_.TakeLayerFlags(layer_flags);
    for (int i = 0; i < in_use->nSpatialLayerNum && i < int(kMaxEncodeLayers); ++i)
      if (layer_flags[i]) encoder_.RequestKeyFrame(i);
    selector_.SetParams(ctrl);
  } else if (rate_changed) {
    // A change of rate alone needs no full parameter set.
    encoder_.SetFrameRates(in_use);
    selector_.UpdateRates(ctrl);
  }

  // A request for all layers covers the sized ones, which are then dropped unread. A sized request
  // that matches no layer is dropped too.
  if (key_all_layers_) {
    encoder_.RequestKeyFrameAll();
    key_all_layers_ = false;
  } else {
    for (int i = 0; i < size_request_count_; ++i) {
      SizeRequest& r = size_requests_[i];
      int layer = 0;
      if (r.pending && selector_.LayerForSize(r.width, r.height, &layer))
        encoder_.RequestKeyFrame(layer);
      r.pending = false;
    }
  }
  size_request_count_ = 0;

  uint32_t count = 0;
  const uint8_t* units[kMaxEncoderUnits] = {};
  uint32_t sizes[kMaxEncoderUnits] = {};
  VideoNalInfo infos[kMaxEncoderUnits];
  if (!encoder_.Encode(frame, &count, units, sizes, infos)) return kErrFail;
  // From here on count is at least 1, which infos[count - 1] below relies on.
  if (count == 0) return kOk;

  const uint32_t value = capture_seq_.Next(time);
  const bool first_picture = !first_frame_;
  // Makes the first picture start at the random base, with unsigned wrap-around. With base 1000
  // and values 5000 and 5033, the base becomes -4000 modulo 2^32, and the RTP times are 1000 * 90
  // = 90000 and 1033 * 90 = 92970.
  if (first_picture) timestamp_base_ -= value;
  const uint32_t rtp = (timestamp_base_ + value) * 90;
  report_clock_.SetRtpReference(rtp, now);
  last_rtp_ = rtp;
  last_rtp_time_ = now;
  // Comes after last_rtp_ and last_rtp_time_ are set, since SendReport counts from them. The first
  // picture does not wait for the period.
  if (report_clock_.IsValid() && (first_picture || now - last_report_ > kVideoReportPeriodMs))
    SendReport(now);
  first_frame_ = true;

  // SendUnit sets this when the pacer refuses a base unit that is sent all the same.
  base_over_budget_ = false;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = SendUnit(units[i], sizes[i], infos[i], rtp, rotation, now, ctrl, in_use);
    // An error ends the picture: its remaining units are not sent and the statistics below are
    // skipped.
    if (r != kOk) return r;
  }
  const bool last_is_record = generator_.IsRecordLayer(infos[count - 1].spatialLayer);
  // The record layer is looked for in the last unit only. If it is the sole unit, nothing was sent
  // and there is nothing to count.
  if (count == 1 && last_is_record) return kOk;

  // The first picture may report at once, as over_budget_time_ holds no earlier report yet; after
  // that reports are more than 500 ms apart.
  if (base_over_budget_ &&
      (first_picture || now - over_budget_time_ > kVideoCongestionReportMs)) {
    controller_.OnCongestion(1);
    over_budget_time_ = now;
  }
  if (first_picture) {
    window_start_ = now;
  } else if (now - window_start_ > kVideoStatsWindowMs && offered_ != 0) {
    window_packets_ = window_base_bytes_ = 0;
    controller_.AddSendSample(offered_, sent_, fec_bytes_, now - window_start_, true);
    offered_ = sent_ = fec_bytes_ = 0;
    window_start_ = now;
  }
  // The record layer's unit is left out, since it is not part of what the controller steers.
  controller_.AddQpStatistics(infos, count - (last_is_record ? 1 : 0));
  return kOk;
}

// Takes one unit through observer, encryption, packets, FEC and pacer to the session. kOk also
// covers a unit that is only observed or that the pacer refuses; an error makes Process give up
// the rest of the picture.
int32_t CVideoSendChannel::SendUnit(const uint8_t* data, uint32_t size, const VideoNalInfo& info,
                                    uint32_t rtp, uint8_t rotation, uint32_t now,
                                    const ns_avc::qrtEncSeqParam* controller,
                                    const ns_avc::qrtEncSeqParam* in_use) {
  const int top = controller->nSpatialLayerNum - 1;
  const bool is_top = int(info.spatialLayer) == top;
  if (is_top) {
    ++top_encoded_;
    top_width_ = uint32_t(controller->pLayers[top].stSize.nWidth);
    top_height_ = uint32_t(controller->pLayers[top].stSize.nHeight);
  }
  // Comes before encryption, so the observer gets the unit as the encoder made it.
  if (bitstream_observer_ && generator_.IsTopLayer(info.spatialLayer)) {
    uint64_t ntp = 0;
    uint32_t rtp_now = 0;
    const bool valid = report_clock_.Convert(&ntp, &rtp_now, now);
    BitstreamPictureRecord pic;
    pic.width = pic.extra[0] = top_width_;
    pic.height = pic.extra[1] = top_height_;
    pic.picId = info.picId;
    pic.spatialLayer = info.spatialLayer;
    pic.idr = info.idr;
    pic.baseLayer = info.baseLayer;
    bitstream_observer_->OnBitstream(data, size, uint32_t(rotation) * 90, 0, 0, valid ? 1 : 0,
                                     valid ? wdn::ntp_to_ms(ntp) : 0, &pic);
  }
  if (generator_.IsRecordLayer(info.spatialLayer)) return kOk;  // observed, never sent

  uint8_t key_index = 0;
  // Mode 1 encrypts each unit that is sent, mode 2 those of the base layer only. If encryption
  // fails, the unit is not sent at all.
  if (filter_ && (encryption_mode_ == 1 || (encryption_mode_ == 2 && info.baseLayer))) {
    const int32_t r = Encrypt(&data, &size, &key_index);
    if (r != kOk) return r;
  }

  uint32_t layer_rate = 0;
  // A layer outside the set counts as rate 0. A negative rate is raised to 0, because the cast
  // would turn it into a huge one and pass the high-rate test.
  if (info.spatialLayer < in_use->nSpatialLayerNum)
    layer_rate = uint32_t(std::max(in_use->pLayers[info.spatialLayer].nBitrate, 0));
  const bool high_rate = layer_rate > kVideoHighRateBps;
  const uint8_t fec_class = layer_index_map_lookup(info.temporalLayers, info.temporalId, high_rate);
  const bool has_class = fec_class != 255;
  const int8_t protection = controller_.ProtectionClass(info.temporalId);
  // 255 stands for no fixed level, as in Init.
  fec_.fixed_level = protection < 0 ? 255 : uint8_t(protection);
  controller_.SetFecMapFlag(high_rate ? 1 : 0);

  VideoPacketRecord rec;
  rec.classCount = uint8_t(selector_.ClassesFor(info.spatialLayer, info.temporalId, rec.classes));
  uint8_t pacing_class = SendPacer::kNoClass;
  // The unit is paced under the lowest of its classes, for example 1 out of 3, 1 and 2. Without
  // classes kNoClass stays.
  for (int i = 0; i < rec.classCount; ++i) pacing_class = std::min(pacing_class, rec.classes[i]);
  rec.data = data;
  rec.size = size;
  rec.timestamp = rtp;
  rec.picId = info.picId;
  rec.picId2 = info.picId2;
  rec.spatialLayer = info.spatialLayer;
  rec.fecClass = has_class ? uint8_t(fec_class & 7) : 0;
  rec.fecGroupSize = kVideoFecGroupSize;
  rec.baseLayer = info.baseLayer;
  rec.idr = info.idr;
  rec.keyPicture = info.keyPicture;
  rec.hasClass = has_class ? 1 : 0;
  rec.rotation = rotation;
  rec.keyIndex = key_index;
  const bool fec_on = fec_enabled_ && !(loss_free_ && now - loss_free_since_ > kVideoLossFreeFecOffMs);
  // Small base pictures go in small packets so that their FEC packets can rebuild one; without
  // FEC packets for them the split only makes the picture likelier to be lost.
  const bool split = has_class && fec_class == 0 && fec_on &&
                     FecSendHooks::ParityCount(&fec_, int(VideoPacketizer::PacketCount(size, true)),
                                               rec.fecClass) > 0;
  RtpPacketList packets;
  packetizer_.Packetize(rec, pool_, &packets, split);
  if (packets.empty()) return kErrOutOfMemory;

  if (has_class) {
    if (fec_on) {
      RtpPacketList fec;
      // Protect works on the finished media packets. Its own packets join the same list, so they
      // are paced, counted and released together; fec_bytes_ also counts them apart.
      FecSendHooks::Protect(&fec_, packets, pool_, &fec);
      for (CSimpleBuffer* b : fec) fec_bytes_ += b->UsedLength();
      packets.insert(packets.end(), fec.begin(), fec.end());
    }
    controller_.SetFecEnabled(fec_on);
  } else if (!fec_enabled_) {
    // A unit without a class does not tell whether FEC is running, so it changes the controller's
    // setting only when FEC is switched off.
    controller_.SetFecEnabled(false);
  }

  uint32_t total = 0;
  for (CSimpleBuffer* b : packets) total += b->UsedLength();
  // Counted before the pacer decides: with 3000 bytes offered and 1000 of them dropped, sent_ ends
  // at 2000, and the controller is given both figures.
  offered_ += total;
  window_packets_ += uint32_t(packets.size());
  if (info.baseLayer) window_base_bytes_ += total;

  // The pacer takes or refuses the unit's packets as a whole. A refused unit outside the base
  // layer is dropped; a refused base unit still goes out, and Process then reports congestion.
  const bool refused = pacer_.Offer(now, total, pacing_class, false) != 0;
  if (refused && !info.baseLayer) {
    bytes_dropped_ += total;
    ReleasePacketList(&packets);
    return kOk;
  }
  for (CSimpleBuffer* b : packets) session_->SendRtp(channel_id_, b->Data(), b->UsedLength());
  // These totals run on for the sender reports, while sent_ starts again with each statistics
  // window.
  report_.packet_count += uint32_t(packets.size());
  report_.octet_count += total;
  sent_ += total;
  bytes_sent_ += total;
  if (is_top) ++top_sent_;
  if (refused) base_over_budget_ = true;
  ReleasePacketList(&packets);
  return kOk;
}

int32_t CreateVideoSendChannel(uint32_t id, int32_t mode, IVideoSendChannelObserver_RealTime* trace,
                               IVideoSessionObj* session, IVideoSendChannel** out,
                               IQrtEncoderFactory* factory) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* channel = new (std::nothrow) CVideoSendChannel(factory);
  if (!channel) return kErrOutOfMemory;
  // This reference keeps the channel alive through Init. QueryInterface takes the caller's own, so
  // the Release after it leaves the caller as holder, or lets the channel go if the query failed.
  channel->CWdNUnknown::AddRef();
  if (!channel->Init(id, mode, trace, session)) {
    channel->CWdNUnknown::Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IVideoSendChannel, reinterpret_cast<void**>(out));
  channel->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
