/*
 * Turns screen pictures into paced RTP packets and steers the encoder by feedback. The setters
 * defined here leave the encoder, controller, generator and selector alone; they queue command
 * records that EncodeAndSend drains before it handles a picture. EncodeAndSend then settles the
 * parameters, serves key-picture requests, encodes, and passes the NAL units in turn to SendNal,
 * which packetizes, adds FEC and asks the pacer. The byte counts SendNal gathers go back to the
 * controller about once a second and so influence later parameters. Pointer shapes skip the queue:
 * SetCursor packetizes them at once under lock_.
 */
#include "engine/send/as_video_send_channel.h"

#include <algorithm>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"
#include "engine/send/fec_hooks.h"

namespace Morvia {
namespace {

constexpr uint32_t kAsVideoReportPeriodMs = 1000;
// The comparison in SendNal is strict: FEC still goes out at exactly 60000 ms without loss and
// stops from 60001 ms on.
constexpr uint32_t kAsVideoLossFreeFecOffMs = 60000;
constexpr uint32_t kAsVideoWindowMs = 1000;
constexpr uint32_t kAsVideoCongestionGapMs = 500;
constexpr uint32_t kAsVideoHighRate = 143360;
constexpr float kAsVideoRateWithoutMeasure = 25.0f;
// Sizes the output arrays handed to Encode. The call passes no capacity, so this must cover the
// largest number of NAL units one picture can yield.
constexpr int kAsVideoMaxNals = 8;

// Codes shared by the queueing setters and ApplyCommand. Each code fixes what the slots of
// AsSendCommand::values mean, so a setter's argument order and its case must change together.
enum AsVideoCommandCode {
  kAvCmdNtpReference = 1,
  kAvCmdKeyFrame = 2,
  kAvCmdNetworkStatus = 3,
  kAvCmdRateMode = 4,
  kAvCmdControllerOption = 5,
  kAvCmdReportLoss = 6,
  kAvCmdKeyFrameForSize = 7,
  kAvCmdPerformance = 8,
  kAvCmdDelay = 9,
  kAvCmdPeerNetworkStatus = 10,
  kAvCmdPeerStatistics = 11,
  kAvCmdParameterTable = 12,
  kAvCmdMaxLevel = 13,
  kAvCmdReceiverRequests = 14,
  kAvCmdFlagA = 15,
  kAvCmdFlagB = 16,
  kAvCmdAdaptationMode = 17,
  kAvCmdMaxSizeClass = 18,
  kAvCmdGeneratorOption = 19,
  kAvCmdBitrateCap = 20,
};

}  // namespace

CASVideoSendChannel::CASVideoSendChannel(IQrtEncoderFactory* factory) : encoder_(factory) {
  FecSendContext::Init(&fec_);
}

CASVideoSendChannel::~CASVideoSendChannel() { Uninit(); }

// The casts matter because the class has several interface bases, each with its own subobject
// address. IASInput is answered through IASVideoSendChannel, which derives from it.
int32_t CASVideoSendChannel::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IASVideoSendChannel || *iid == IID_IASInput)
      return WdNGetInterface(static_cast<IASVideoSendChannel*>(this), out);
    if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// Holds a reference of its own while Init and QueryInterface run. On success QueryInterface has
// given the caller a reference and the final Release drops just the local one; on failure that
// Release gives up the half-built channel.
int32_t CASVideoSendChannel::Create(uint32_t id, int32_t encoder_mode,
                                    IASSendChannelObserver_RealTime* observer,
                                    IASSessionObj* session, IASVideoSendChannel** out,
                                    IQrtEncoderFactory* factory) {
  if (!out) return kErrInvalidArg;
  auto* channel = new (std::nothrow) CASVideoSendChannel(factory);
  if (!channel) return kErrOutOfMemory;
  channel->AddRef();
  if (!channel->Init(id, encoder_mode, observer, session)) {
    channel->Release();
    return kErrFail;
  }
  const int32_t r =
      channel->QueryInterface(&IID_IASVideoSendChannel, reinterpret_cast<void**>(out));
  channel->Release();
  return r;
}

// Sets the parts up in order and stops at the first failure, leaving the cleanup to Create's
// Release. A session is required, while a null observer is accepted and checked wherever it is
// used.
bool CASVideoSendChannel::Init(uint32_t id, int32_t encoder_mode,
                               IASSendChannelObserver_RealTime* observer, IASSessionObj* session) {
  if (!session) return false;
  pool_ = CSimpleBufferPool::Create(16);
  if (!pool_) return false;
  if (!encoder_.Init(encoder_mode, this)) return false;
  cursor_packetizer_.Init();
  cursor_stream_.Reset();
  if (!packetizer_.Init(id)) return false;
  FecSendHooks::InitDefaults(&fec_);
  if (!controller_.Init(uint32_t(encoder_mode)) || !generator_.Init()) return false;
  selector_.Reset();
  pacer_.Init();
  // A starting rate that holds until the first network status arrives. It must not be 0, because
  // EncodeAndSend encodes nothing at rate 0.
  pacer_.SetRate(512000);
  // With -1 the upper bound of the rate test becomes -1.05, which any measured rate exceeds, so
  // the first picture counts as a rate change and reaches SetSource.
  frame_rate_ = -1.0f;
  channelId = id;
  this->observer = observer;
  send_clock_.ResetMs();
  this->session = session;
  initialised_ = true;
  // Done last, so the session learns of the channel only after the parts are set up and
  // initialised_ is true.
  session->SetSendOwner(static_cast<IASSendObj*>(this));
  return true;
}

void CASVideoSendChannel::Uninit() {
  ReleaseShared(this, [this] {
    encoder_.Uninit();
    controller_.Uninit();
    generator_.Uninit();
  });
  size_request_count_ = 0;
  key_all_ = loss_free_ = false;
}

void CASVideoSendChannel::OnEncoderTrace(const char* text, int32_t length) {
  // The local copy makes the null test and the call use the same pointer.
  if (IASSendChannelObserver_RealTime* o = observer) o->OnTrace(text, length);
}

// Works at once under lock_ rather than through the command list. A missing cursor, position or
// observer, or a serializer with nothing to send, is not an error and gives kOk.
int32_t CASVideoSendChannel::SetCursor(uint32_t identity, const ASCursorRecord* cursor,
                                       const ASSize* display_size, const ASPoint* position,
                                       uint32_t time) {
  CAutoLock<CCritSec> hold(lock_);
  if (!initialised_ || !observer || !cursor || !position) return kOk;
  CursorPosition extra;
  if (display_size) extra = {display_size->width, display_size->height};
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!cursor_stream_.SerializeWithPair({position->x, position->y}, CursorShapeOf(*cursor),
                                        identity, extra, &data, &length))
    return kOk;
  // Milliseconds times 90 give the 90 kHz RTP clock: 1000 ms becomes 90000 ticks. The offset is
  // added before scaling, as in EncodeAndSend, so both streams share one time base.
  const uint32_t stamp = (cursor_timestamps_.Next(time) + timestamp_offset_) * 90;
  RtpPacketList packets;
  cursor_packetizer_.Packetize({data, length, stamp}, pool_, &packets);
  for (CSimpleBuffer* b : packets) observer->OnCursorData(0, b->Data(), b->UsedLength());
  ReleasePacketList(&packets);
  return kOk;
}

// The low word goes first; ApplyCommand rebuilds the value as high << 32 | low, so low 5 and high
// 1 give 4294967301.
int32_t CASVideoSendChannel::SetNtpReference(uint32_t low, uint32_t high) {
  Queue(kAvCmdNtpReference, {low, high});
  return kOk;
}

// Several requests before the next picture merge into one, since applying the command only sets
// key_all_.
int32_t CASVideoSendChannel::RequestKeyFrame() {
  Queue(kAvCmdKeyFrame, {});
  return kOk;
}

int32_t CASVideoSendChannel::ReportLoss(uint16_t layer, uint16_t first, uint16_t second,
                                        uint16_t flag) {
  Queue(kAvCmdReportLoss, {layer, first, second, flag}, true);
  return kOk;
}

// Looks at the pointer and the length only; the content of the message does not influence the
// answer.
int32_t CASVideoSendChannel::RequestRecovery(const uint8_t* message, uint8_t length) {
  if (!message) return kErrInvalidArg;
  if (length != AsRecoveryMessage::kSize) return kErrFail;
  return RequestKeyFrame();
}

// Loss is reduced to 0 or 10 before it is queued, so ApplyCommand sees no other value: 100 becomes
// 0 and 101 becomes 10. SetPeerNetworkStatus passes its loss on unreduced.
int32_t CASVideoSendChannel::SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) {
  Queue(kAvCmdNetworkStatus, {bits_per_second, AsVideoLossValue(loss)});
  return kOk;
}

int32_t CASVideoSendChannel::SetRateMode(uint32_t mode, uint32_t level) {
  Queue(kAvCmdRateMode, {mode, level});
  return kOk;
}

int32_t CASVideoSendChannel::SetControllerOption(uint8_t value) {
  Queue(kAvCmdControllerOption, {value});
  return kOk;
}

int32_t CASVideoSendChannel::RequestKeyFrameForSize(uint32_t width, uint32_t height) {
  Queue(kAvCmdKeyFrameForSize, {width, height}, true);
  return kOk;
}

// The report is copied into the command, so the caller's record need not outlive the call. The
// cast rejects a detail whose top bit is set.
int32_t CASVideoSendChannel::ReportPerformance(const PerformanceReport* report) {
  if (!report || report->reportKind < 1 || int32_t(report->detail) < 0 || report->measure < 0)
    return kErrInvalidArg;
  AsSendCommand c;
  c.code = kAvCmdPerformance;
  c.report = *report;
  commands_.Queue(std::move(c), false);
  return kOk;
}

int32_t CASVideoSendChannel::SetDelay(uint32_t ms) {
  Queue(kAvCmdDelay, {ms});
  return kOk;
}

int32_t CASVideoSendChannel::SetPeerNetworkStatus(uint32_t bits_per_second, uint32_t loss) {
  Queue(kAvCmdPeerNetworkStatus, {bits_per_second, loss});
  return kOk;
}

int32_t CASVideoSendChannel::ReportPeerStatistics(uint8_t congested, uint32_t produced,
                                                  uint32_t sent, uint32_t redundant,
                                                  uint32_t interval_ms) {
  Queue(kAvCmdPeerStatistics, {congested, produced, sent, redundant, interval_ms}, true);
  return kOk;
}

int32_t CASVideoSendChannel::SetParameterTable(const EncodeLevel* levels, uint32_t count,
                                               const EncodeLevelOptions* options) {
  // ApplyCommand reads the last level and its top layer without a check of its own, so a table
  // must pass this test before it is queued.
  if (!CEncodeController::LevelTableFits(levels, count, options)) return kErrInvalidArg;
  AsSendCommand c;
  c.code = kAvCmdParameterTable;
  c.levels.assign(levels, levels + count);
  c.options = *options;
  commands_.Queue(std::move(c), false);
  return kOk;
}

int32_t CASVideoSendChannel::SetMaxLevel(uint32_t index) {
  Queue(kAvCmdMaxLevel, {index});
  return kOk;
}

int32_t CASVideoSendChannel::SetReceiverRequests(const ReceiverRequest* requests, uint32_t count) {
  // The upper limit matches the classes array in SendNal, which has kMaxRequests entries.
  if (!requests || count < 1 || count > uint32_t(LayerSelector::kMaxRequests))
    return kErrInvalidArg;
  AsSendCommand c;
  c.code = kAvCmdReceiverRequests;
  c.requests.assign(requests, requests + count);
  commands_.Queue(std::move(c), false);
  return kOk;
}

int32_t CASVideoSendChannel::SetAdaptationFlagA(uint8_t on) {
  Queue(kAvCmdFlagA, {on});
  return kOk;
}

int32_t CASVideoSendChannel::SetAdaptationFlagB(uint8_t on) {
  Queue(kAvCmdFlagB, {on});
  return kOk;
}

int32_t CASVideoSendChannel::SetAdaptationMode(uint32_t on) {
  Queue(kAvCmdAdaptationMode, {on});
  return kOk;
}

// The level travels as an unsigned word and is cast back when applied, so a negative value
// survives: -1 is stored as 4294967295 and read as -1.
int32_t CASVideoSendChannel::SetMaxSizeClass(int32_t level) {
  Queue(kAvCmdMaxSizeClass, {uint32_t(level)});
  return kOk;
}

int32_t CASVideoSendChannel::SetGeneratorOption(uint8_t on) {
  Queue(kAvCmdGeneratorOption, {on});
  return kOk;
}

int32_t CASVideoSendChannel::SetBitrateCap(uint32_t bits_per_second) {
  Queue(kAvCmdBitrateCap, {bits_per_second});
  return kOk;
}

// Reads the controller directly, so settings still waiting in the command list do not show yet.
int32_t CASVideoSendChannel::GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height,
                                           float* rate, uint32_t* bitrate) {
  CAutoLock<CCritSec> hold(lock_);
  return controller_.GetEncodeInfo(level, width, height, rate, bitrate) ? kOk : kErrFail;
}

// Both totals include FEC bytes. Packets the pacer refused but SendNal sent anyway count as sent,
// not as dropped. Either pointer may be null.
int32_t CASVideoSendChannel::GetByteCounters(uint64_t* sent, uint64_t* dropped) {
  CAutoLock<CCritSec> hold(lock_);
  if (sent) *sent = total_bytes_;
  if (dropped) *dropped = dropped_bytes_;
  return kOk;
}

int8_t CASVideoSendChannel::ProtectionClass(uint32_t temporal_layer) {
  CAutoLock<CCritSec> hold(lock_);
  return controller_.ProtectionClass(temporal_layer);
}

void CASVideoSendChannel::ApplyCommands() {
  for (const AsSendCommand& c : commands_.Take()) ApplyCommand(c);
}

// Runs on the picture path, so it may change the encoder, controller, generator and selector
// directly. Flag values are reduced to bool here; unknown codes are ignored.
void CASVideoSendChannel::ApplyCommand(const AsSendCommand& c) {
  const uint32_t* v = c.values;
  switch (c.code) {
    case kAvCmdNtpReference:
      // Pairs the reference with the command's own time, because the command may have waited some
      // while for a picture.
      send_clock_.SetReference(uint64_t(v[1]) << 32 | v[0], c.time);
      break;
    case kAvCmdKeyFrame:
      key_all_ = true;
      break;
    case kAvCmdNetworkStatus: {
      const uint16_t loss = uint16_t(v[1]);
      controller_.SetBandwidth(v[0], loss, true);
      pacer_.SetRate(v[0]);
      controller_.SetLossClass(FecSendHooks::UpdateLossLevel(&fec_, c.time, loss));
      // loss_free_since_ marks the first report of a loss-free run and later ones leave it alone.
      // With zero-loss reports at 5000 and 9000 it stays 5000, and FEC stops after 65000. A single
      // report with loss ends the run.
      if (loss != 0) {
        loss_free_ = false;
      } else if (!loss_free_) {
        loss_free_ = true;
        loss_free_since_ = c.time;
      }
      break;
    }
    case kAvCmdRateMode:
      controller_.SetRateMode(v[0], v[1]);
      break;
    case kAvCmdControllerOption:
      controller_.SetAuxFlag(v[0] != 0);
      break;
    case kAvCmdReportLoss:
      encoder_.ReportLoss(int(v[0]), uint16_t(v[1]), uint16_t(v[2]), v[3] != 0);
      break;
    case kAvCmdKeyFrameForSize:
      // Requests beyond kMaxSizeRequests between two pictures are dropped silently.
      if (size_request_count_ < kMaxSizeRequests)
        size_requests_[size_request_count_++] = {true, v[0], v[1]};
      break;
    case kAvCmdPerformance:
      controller_.OnPerformanceLevel(&c.report);
      break;
    case kAvCmdDelay:
      controller_.SetDelay(v[0]);
      break;
    case kAvCmdPeerNetworkStatus:
      controller_.SetBandwidth(v[0], uint16_t(v[1]), false);
      break;
    case kAvCmdPeerStatistics:
      // A congested peer counts as a congestion event and its figures are ignored. Otherwise they
      // go to the base class's AddSendSample by qualified name, unlike the channel's own samples
      // in EncodeAndSend.
      if (v[0] != 0)
        controller_.OnCongestion(0);
      else
        controller_.CEncodeController::AddSendSample(v[1], v[2], v[3], v[4], false);
      break;
    case kAvCmdParameterTable: {
      const uint32_t n = uint32_t(c.levels.size());
      controller_.SetEncodeLevels(c.levels.data(), n, &c.options);
      generator_.SetEncodeLevels(c.levels.data(), n, &c.options);
      const EncodeLevel& last = c.levels.back();
      // The top layer of the last level in the table sets the selector's size cap.
      selector_.SetCapSize(int32_t(last.width[last.layerCount - 1]),
                           int32_t(last.height[last.layerCount - 1]));
      // Forgetting the last size and rate makes the picture now being handled call SetSource on
      // the controller and the generator again, this time with the new table.
      last_width_ = last_height_ = 0;
      frame_rate_ = -1.0f;
      break;
    }
    case kAvCmdMaxLevel:
      controller_.SetMaxLevel(v[0]);
      break;
    case kAvCmdReceiverRequests:
      selector_.SetRequests(int(c.requests.size()), c.requests.data());
      break;
    case kAvCmdFlagA:
      controller_.SetComplexityOptionA(v[0] != 0);
      break;
    case kAvCmdFlagB:
      controller_.SetComplexityOptionB(v[0] != 0);
      break;
    case kAvCmdAdaptationMode:
      controller_.SetSizeDependentSourceLevel(v[0] != 0);
      break;
    case kAvCmdMaxSizeClass:
      controller_.SetPerformanceSizeLevel(int32_t(v[0]));
      break;
    case kAvCmdGeneratorOption:
      generator_.SetRecordEnabled(v[0] != 0);
      break;
    case kAvCmdBitrateCap:
      controller_.SetBitrateCap(v[0]);
      if (controller_.MaxUsable() != -1) controller_.Reevaluate();
      break;
    default:
      break;
  }
}

// Packetizes one NAL unit with its FEC packets and sends or drops them as a whole. A drop by the
// pacer still returns kOk; an error makes EncodeAndSend give up the rest of the picture.
int32_t CASVideoSendChannel::SendNal(const uint8_t* data, uint32_t size, const AsVideoNalInfo& info,
                                     const ns_avc::qrtEncSeqParam* record, bool top, uint32_t rtp,
                                     uint32_t now, const ASSize* pair) {
  const uint8_t* payload = nullptr;
  uint32_t payload_size = 0;
  uint8_t key_index = 0;
  const int32_t r = PayloadFor(data, size, info.baseLayer, &payload, &payload_size, &key_index);
  if (r != kOk) return r;
  bool high_rate = false;
  // The record may be null, or have fewer layers than the NAL unit's index; either way the layer
  // counts as low rate.
  if (record && info.spatialLayer < record->nSpatialLayerNum)
    high_rate = record->pLayers[info.spatialLayer].nBitrate > int32_t(kAsVideoHighRate);
  const uint8_t fec_class = layer_index_map_lookup(info.temporalLayers, info.temporalId, high_rate);
  // 255 from the lookup means no FEC class, and such a NAL unit goes out unprotected.
  const bool has_class = fec_class != 255;
  const int8_t fixed = controller_.ProtectionClass(info.temporalId);
  // Any negative class from the controller becomes 255, as fixed_level is an unsigned byte.
  fec_.fixed_level = fixed < 0 ? 255 : uint8_t(fixed);
  controller_.SetFecMapFlag(high_rate ? 1 : 0);

  uint8_t classes[LayerSelector::kMaxRequests] = {};
  // The selector reads the NAL info as raw bytes, so the layout of AsVideoNalInfo must stay in
  // step with what it expects.
  const int n_classes =
      selector_.ClassesForWithKey(reinterpret_cast<const uint8_t*>(&info), classes);
  // The lowest class among the receivers wins: 3, 1 and 2 give 1. With no receiver class the value
  // stays kNoClass.
  uint8_t pacing_class = SendPacer::kNoClass;
  for (int i = 0; i < n_classes; ++i) pacing_class = std::min(pacing_class, classes[i]);

  AsVideoPacketRecord rec;
  rec.data = payload;
  rec.size = payload_size;
  rec.timestamp = rtp;
  rec.picId = info.picId;
  rec.picId2 = info.picId2;
  rec.spatialLayer = info.spatialLayer & 7;
  rec.classCount = uint8_t(n_classes);
  std::copy_n(classes, n_classes, rec.classes);
  rec.fecClass = has_class ? fec_class & 7 : 0;
  rec.fecGroupSize = 64;
  rec.baseLayer = info.baseLayer;
  rec.idr = info.idr;
  rec.keyPicture = info.keyPicture;
  rec.hasClass = has_class;
  rec.keyIndex = key_index;
  rec.picIdCopy = info.picIdCopy;
  rec.lastIdrPicId = info.idrPicId;
  rec.frameKind = info.frameKind & 3;
  rec.temporalId = info.temporalId & 3;
  if (pair) {
    rec.position[0] = uint16_t(pair->width);
    rec.position[1] = uint16_t(pair->height);
  }
  RtpPacketList packets;
  packetizer_.PacketizeVideo(rec, pool_, &packets);
  if (packets.empty()) return kErrOutOfMemory;
  // With FEC enabled but skipped, for lack of a class or after a long loss-free run, neither
  // branch runs and the controller keeps the flag it was last given.
  if (has_class && fec_enabled_ &&
      !(loss_free_ && now - loss_free_since_ > kAsVideoLossFreeFecOffMs)) {
    RtpPacketList fec;
    FecSendHooks::Protect(&fec_, packets, pool_, &fec);
    for (CSimpleBuffer* b : fec) fec_bytes_ += b->UsedLength();
    // Appending the FEC packets puts them in the same pacer decision as the media they protect.
    packets.insert(packets.end(), fec.begin(), fec.end());
    controller_.SetFecEnabled(true);
  } else if (!fec_enabled_) {
    controller_.SetFecEnabled(false);
  }
  uint32_t total = 0;
  for (CSimpleBuffer* b : packets) total += b->UsedLength();
  // Counted before the pacer decides, so offered_ covers dropped packets too, while sent_ does
  // not.
  offered_ += total;
  window_packets_ += uint32_t(packets.size());
  if (info.baseLayer) window_base_bytes_ += total;

  const bool refused = pacer_.Offer(now, total, pacing_class, true) != 0;
  // A refused NAL unit is dropped only if it is outside the base layer and the controller's source
  // flag is off. If 3000 refused bytes are dropped, dropped_bytes_ grows by 3000; if they are
  // sent, both sent_ and over_budget_ do.
  if (refused && !info.baseLayer && !controller_.GetSourceFlag()) {
    dropped_bytes_ += total;
  } else {
    for (CSimpleBuffer* b : packets) session->SendRtp(channelId, b->Data(), b->UsedLength());
    report_packets_ += uint32_t(packets.size());
    sent_ += total;
    report_octets_ += total;
    total_bytes_ += total;
    if (top) ++top_sent_;
    if (refused) {
      if (info.baseLayer) over_budget_mark_ = true;
      over_budget_ += total;
    }
  }
  ReleasePacketList(&packets);
  return kOk;
}

// Handles one picture from queued commands to statistics. The order counts: SetSource precedes the
// parameter queries, the parameters precede the key requests, and those precede Encode.
int32_t CASVideoSendChannel::EncodeAndSend(const ScreenPicture& pic, const ASSize* pair,
                                           uint32_t time) {
  // Comes before the rate test, so a command that lifts the rate from 0 lets this very picture
  // through.
  ApplyCommands();
  CountPicture(pic);
  if (pacer_.Rate() == 0) return kOk;

  const uint32_t now = timeGetTime();
  rate_meter_.AddSample(now);
  float measured = rate_meter_.GetRate(now);
  if (measured < 0) measured = kAsVideoRateWithoutMeasure;
  bool rate_changed = false;
  // A 5 percent band keeps small jitter from causing new parameters: at 20 fps, measurements from
  // 19 to 21 change nothing.
  if (measured < 0.95f * frame_rate_ || measured > 1.05f * frame_rate_) {
    frame_rate_ = measured;
    rate_changed = true;
  }
  if (rate_changed || pic.visible.width != last_width_ || pic.visible.height != last_height_) {
    last_width_ = pic.visible.width;
    last_height_ = pic.visible.height;
    controller_.SetSource(last_width_, last_height_, frame_rate_);
    generator_.SetSource(last_width_, last_height_, frame_rate_);
  }

  ns_avc::qrtEncSeqParam* fresh = nullptr;
  ns_avc::qrtEncSeqParam* current = nullptr;
  int32_t index = -1;
  // The generator builds on the controller's parameters, so it must get its base before its own
  // GetEncodeParam is called. A mere rate change also hands it the current set again.
  const bool controller_new = controller_.GetEncodeParam(&fresh) && fresh;
  if (controller_new) {
    generator_.SetBaseParam(fresh);
  } else if (rate_changed && controller_.GetCurrentParam(&current, &index) && current) {
    generator_.SetBaseParam(current);
  }
  // Without parameters nothing is encoded, and pending key-picture requests wait for a later
  // picture.
  if (!controller_.GetCurrentParam(&current, &index) || !current) return kOk;
  ns_avc::qrtEncSeqParam* generated = nullptr;
  const bool generator_new = generator_.GetEncodeParam(&generated);
  const ns_avc::qrtEncSeqParam* record_param = generator_.GetRecordParam();
  // The encoder follows the generator's set when there is one, while the selector gets the
  // controller's set.
  const ns_avc::qrtEncSeqParam* coded = record_param ? record_param : current;
  if (controller_new || generator_new) {
    encoder_.SetEncodeParams(coded);
    bool flags[kMaxEncodeLayers] = {};
    generator_.TakeLayerFlags(flags);
    for (uint32_t l = 0; l < kMaxEncodeLayers; ++l)
      if (flags[l]) encoder_.RequestKeyFrame(int(l));
    selector_.SetParams(current);
  } else if (rate_changed) {
    encoder_.SetFrameRates(coded);
    selector_.UpdateRates(current);
  }

  if (key_all_) {
    encoder_.RequestKeyFrameAll();
    key_all_ = false;
  } else {
    // Runs after the selector has the current parameters, so sizes are matched against the layers
    // about to be coded. A size that fits no layer is dropped.
    for (int i = 0; i < size_request_count_; ++i) {
      size_requests_[i].pending = false;
      int layer = 0;
      if (selector_.LayerForSize(size_requests_[i].width, size_requests_[i].height, &layer))
        encoder_.RequestKeyFrame(layer);
    }
    size_request_count_ = 0;
  }

  uint32_t count = 0;
  const uint8_t* data[kAsVideoMaxNals] = {};
  uint32_t sizes[kAsVideoMaxNals] = {};
  AsVideoNalInfo infos[kAsVideoMaxNals];
  if (!encoder_.Encode(pic, &count, data, sizes, infos)) return kErrFail;
  // An empty result consumes no timestamp and does not count as the first frame.
  if (count == 0) return kOk;

  // Shared by all NAL units of the picture; 40 ms gives 3600 ticks with a zero offset.
  const uint32_t rtp = (timestamp_offset_ + timestamps_.Next(time)) * 90;
  const bool first = !first_frame_;
  first_frame_ = true;
  MaybeSendReport(session, channelId, rtp, now, first, kAsVideoReportPeriodMs);

  // Taken from the controller's set rather than coded, so the generator's additions do not shift
  // which layer counts as the top.
  const int top_layer = current->nSpatialLayerNum - 1;
  bool last_is_record = false;
  for (uint32_t i = 0; i < count; ++i) {
    const AsVideoNalInfo& info = infos[i];
    const bool top = info.spatialLayer == top_layer;
    if (top) {
      ++top_encoded_;
      top_width_ = uint32_t(current->pLayers[top_layer].stSize.nWidth);
      top_height_ = uint32_t(current->pLayers[top_layer].stSize.nHeight);
    }
    if (generator_.IsTopLayer(info.spatialLayer)) {
      BitstreamPictureRecord picture;
      picture.width = top_width_;
      picture.height = top_height_;
      picture.picId = info.picId;
      picture.spatialLayer = info.spatialLayer;
      picture.idr = info.idr;
      picture.baseLayer = info.baseLayer;
      if (pair) {
        picture.extra[0] = uint32_t(pair->width);
        picture.extra[1] = uint32_t(pair->height);
      }
      // The bitstream observer path gets the encoder's bytes as they are, before SendNal puts them
      // through PayloadFor.
      ShowBitstream(data[i], sizes[i], picture, now);
    }
    // A record layer is not sent, and the loop ends there.
    if (generator_.IsRecordLayer(info.spatialLayer)) {
      last_is_record = i + 1 == count;
      break;
    }
    const int32_t r = SendNal(data[i], sizes[i], info, coded, top, rtp, now, pair);
    if (r != kOk) return r;
  }
  if (count == 1 && last_is_record) return kOk;

  // Tells the controller of base-layer overruns at most once per gap, except on the first frame.
  // The mark is cleared either way, so a suppressed one does not fire later.
  if (over_budget_mark_ && (first || now - last_congestion_ > kAsVideoCongestionGapMs)) {
    controller_.OnCongestion(1);
    last_congestion_ = now;
  }
  over_budget_mark_ = false;
  if (first) {
    // Unsigned subtraction keeps the elapsed time right when timeGetTime wraps.
    window_start_ = now;
  } else if (now - window_start_ > kAsVideoWindowMs && offered_ != 0) {
    window_packets_ = window_base_bytes_ = 0;
    bool reset = false;
    // Bytes sent over budget are taken out of what the controller sees as carried: 50000 sent with
    // 8000 over gives 42000. The min keeps the difference from going below zero.
    controller_.AddSendSample(offered_, sent_ - std::min(sent_, over_budget_), fec_bytes_,
                              now - window_start_, true, &reset);
    if (reset) pacer_.Restart();
    offered_ = sent_ = fec_bytes_ = over_budget_ = 0;
    window_start_ = now;
  }
  // Leaves a trailing record layer out: of three NAL units, two are counted.
  controller_.AddQpStatistics18(infos, last_is_record ? count - 1 : count);
  return kOk;
}

}  // namespace Morvia
