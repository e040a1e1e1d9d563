/*
 * Drives one screen-share stream from the captured picture to the session. Setters such as
 * RequestKeyFrame only queue a command; EncodeAndSend applies the queue first, so these changes
 * take effect between pictures, then keeps the frame rate and parameter record current, encodes,
 * and packs, protects and sends one NAL unit after another. The same parameter record feeds the
 * encoder and LayerClassMap, which tells for a unit which receiver classes can skip it. Pointer
 * shapes take their own path through SetCursor. Create hands out a channel only after Init has
 * succeeded, and the destructor undoes whatever Init reached.
 */
#include "engine/send/as_send_channel.h"

#include <algorithm>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"
#include "engine/send/fec_hooks.h"

namespace Morvia {
namespace {

constexpr uint32_t kAsReportPeriodMs = 10000;
constexpr uint32_t kAsLossFreeFecOffMs = 60000;
constexpr uint32_t kAsWindowMs = 1000;
constexpr float kAsRateWithoutMeasure = 5.0f;
// Encode is given no capacity, so arrays of this size must hold as many units as the encoder can
// return for one picture.
constexpr int kAsMaxNals = 4;

enum AsCommandCode {
  kAsCmdNtpReference = 1,
  kAsCmdUsedIPicture = 2,
  kAsCmdKeyFrame = 3,
  kAsCmdRecovery = 4,
  kAsCmdNetworkStatus = 5,
  kAsCmdAux = 6,
  kAsCmdTemporalLayers = 7,
  kAsCmdRandomAccess = 8,
  kAsCmdSingleTemporal = 9,
  kAsCmdIdrRandomAccess = 10,
};

}  // namespace

// ---- LayerClassMap ----

void LayerClassMap::Reset() {
  built_ = false;
  seq_ = nullptr;
  std::fill(std::begin(flags_), std::end(flags_), false);
  // sizeof counts bytes, which equals the element count, 5 * 5 * 4 = 100, only while the entries
  // are one byte wide.
  std::fill(&table_[0][0][0], &table_[0][0][0] + sizeof table_, uint8_t(0));
}

void LayerClassMap::SetRecord(const ns_avc::qrtEncSeqParam* seq) {
  // The record is borrowed, not copied: a later SetFlags makes Rebuild read it again, so it must
  // stay valid until it is replaced or Reset is called.
  seq_ = seq;
  Rebuild();
}

void LayerClassMap::SetFlags(uint32_t flags) {
  for (int i = 0; i < 4; ++i) flags_[i] = ((flags >> (8 * i)) & 0xFF) != 0;
  Rebuild();
}

// Runs after either input changes, since record and flags can come in any order; until both are
// there it returns and leaves the table as it is. The set flags give a list of classes, and
// temporal layer t takes entry t. Flags 1,0,1,0 give the classes 0 and 2: layer 0 gets 0,0,0,0,
// layer 1 gets 15,15,0,0, and a layer past the end of the list falls back to class 0, needed by
// all.
void LayerClassMap::Rebuild() {
  if (!seq_ || !seq_->pLayers ||
      std::none_of(std::begin(flags_), std::end(flags_), [](bool f) { return f; }))
    return;
  uint8_t classes[3];
  int n = 0;
  if (flags_[0]) classes[n++] = 0;
  if (flags_[1]) classes[n++] = 1;
  if (flags_[2] || flags_[3]) classes[n++] = 2;
  std::fill(&table_[0][0][0], &table_[0][0][0] + sizeof table_, uint8_t(0));
  const int spatial = std::clamp(seq_->nSpatialLayerNum, 0, 5);
  for (int s = 0; s < spatial; ++s) {
    const int temporal = std::clamp(int(seq_->pLayers[s].nTemporalLayerNum), 0, 5);
    for (int t = 0; t < temporal; ++t) {
      const uint8_t own = t < n ? classes[t] : 0;
      for (int j = 0; j < 4; ++j) table_[s][t][j] = j < own ? 15 : 0;
    }
  }
  built_ = true;
}

// Whatever the table can't answer, such as a layer out of range or a table not yet built, comes
// back as zeros, so the unit counts as needed by every class.
void LayerClassMap::Lookup(int spatial, int temporal, bool key, uint8_t classes[4]) const {
  const bool use = built_ && !key && spatial >= 0 && spatial < 5 && temporal >= 0 && temporal < 5;
  for (int j = 0; j < 4; ++j) classes[j] = use ? table_[spatial][temporal][j] : 0;
}

// ---- CASSendChannel ----

CASSendChannel::CASSendChannel(IQrtEncoderFactory* factory) : encoder_(factory) {
  FecSendContext::Init(&fec_);
}

CASSendChannel::~CASSendChannel() { Uninit(); }

int32_t CASSendChannel::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IASSendChannel || *iid == IID_IASInput)
      return WdNGetInterface(static_cast<IASSendChannel*>(this), out);
    if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CASSendChannel::Create(uint32_t id, int32_t encoder_mode,
                               IASSendChannelObserver_RealTime* observer, IASSessionObj* session,
                               IASSendChannel** out, IQrtEncoderFactory* factory) {
  if (!out) return kErrInvalidArg;
  auto* channel = new (std::nothrow) CASSendChannel(factory);
  if (!channel) return kErrOutOfMemory;
  // This reference carries the channel through Init. The Release calls below give it up again:
  // after a failure that destroys the channel, after success the caller's reference from
  // QueryInterface remains.
  channel->AddRef();
  if (!channel->Init(id, encoder_mode, observer, session)) {
    channel->Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IASSendChannel, reinterpret_cast<void**>(out));
  channel->Release();
  return r;
}

bool CASSendChannel::Init(uint32_t id, int32_t encoder_mode,
                          IASSendChannelObserver_RealTime* observer, IASSessionObj* session) {
  if (!session) return false;
  pool_ = CSimpleBufferPool::Create(16);
  if (!pool_) return false;
  if (!encoder_.Init(encoder_mode, this) || !packetizer_.Init(id) || !params_.Reset()) return false;
  cursor_packetizer_.Init();
  cursor_stream_.Reset();
  FecSendHooks::InitAsDefaults(&fec_);
  class_map_.Reset();
  target_bitrate_ = kDefaultBitrate;
  // A negative rate makes the first positive measurement count as a change.
  frame_rate_ = -1.0f;
  this->observer = observer;
  channelId = id;
  last_width_ = last_height_ = 0;
  fec_enabled_ = 0;
  first_frame_ = fec_hold_ = false;
  rate_meter_ = RateMeter{};
  send_clock_.ResetMs();
  this->session = session;
  initialised_ = true;
  // Comes last, so the session learns of the channel only when its members are set up.
  session->SetSendOwner(static_cast<IASSendObj*>(this));
  return true;
}

void CASSendChannel::Uninit() {
  // Takes no lock, being called from the destructor. The encoder is let go inside ReleaseShared,
  // before the observer is cleared, because the codec may still trace until then. This also works
  // after an Init that stopped halfway.
  ReleaseShared(this, [this] { encoder_.Uninit(); });
  fec_enabled_ = 0;
  frame_rate_ = -1.0f;
  total_bytes_ = 0;
}

void CASSendChannel::OnEncoderTrace(const char* text, int32_t length) {
  // The observer is fixed from Init to Uninit, and the codec runs only inside them.
  if (IASSendChannelObserver_RealTime* o = observer) o->OnTrace(text, length);
}

int32_t CASSendChannel::SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize*,
                                  const ASPoint* position, uint32_t time) {
  CAutoLock<CCritSec> hold(lock_);
  if (!initialised_ || !observer || !cursor || !position) return kOk;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  if (!cursor_stream_.Serialize({position->x, position->y}, CursorShapeOf(*cursor), identity, &data,
                                &length))
    return kOk;
  RtpPacketList packets;
  cursor_packetizer_.Packetize({data, length, time}, pool_, &packets);
  // The observer is handed the packet buffers themselves, which go back at ReleasePacketList
  // below, so it can rely on them only during the call.
  for (CSimpleBuffer* b : packets) observer->OnCursorData(0, b->Data(), b->UsedLength());
  ReleasePacketList(&packets);
  return kOk;
}

int32_t CASSendChannel::SetNtpReference(uint32_t low, uint32_t high) {
  // Queue stamps the time of this call, and the clock reference is later set against that time, so
  // waiting for the next picture doesn't shift it.
  Queue(kAsCmdNtpReference, {low, high});
  return kOk;
}

int32_t CASSendChannel::ReportUsedIPicture(uint16_t layer, uint16_t pic_id) {
  Queue(kAsCmdUsedIPicture, {layer, pic_id}, true);
  return kOk;
}

int32_t CASSendChannel::RequestKeyFrame() {
  Queue(kAsCmdKeyFrame, {});
  return kOk;
}

int32_t CASSendChannel::RequestRecovery(const uint8_t* message, uint8_t length) {
  AsRecoveryMessage m;
  // Parsed on the caller's thread, so a malformed message is refused here and never reaches the
  // queue. The seven values queued below are as many as one command can hold.
  const int32_t r = ParseAsRecoveryMessage(message, length, &m);
  if (r != kOk) return r;
  Queue(kAsCmdRecovery,
        {m.layer, m.lostId, m.lostFlag, m.receivedId, m.receivedFlag, m.keyId, m.keyFlag}, true);
  return kOk;
}

int32_t CASSendChannel::SetNetworkStatus(uint32_t bits_per_second, uint32_t loss) {
  Queue(kAsCmdNetworkStatus, {bits_per_second, loss});
  return kOk;
}

int32_t CASSendChannel::SetAuxParams(int32_t first, int32_t second) {
  Queue(kAsCmdAux, {uint32_t(first), uint32_t(second)});
  return kOk;
}

int32_t CASSendChannel::SetTemporalLayers(const uint8_t* flags) {
  if (!flags) return kErrInvalidArg;
  // Flag i lands in byte i, the layout LayerClassMap::SetFlags unpacks: 1,0,1,0 becomes
  // 0x00010001.
  Queue(kAsCmdTemporalLayers, {uint32_t(flags[0]) | uint32_t(flags[1]) << 8 |
                               uint32_t(flags[2]) << 16 | uint32_t(flags[3]) << 24});
  return kOk;
}

int32_t CASSendChannel::SetRandomAccess(uint8_t on) {
  Queue(kAsCmdRandomAccess, {on});
  return kOk;
}

int32_t CASSendChannel::SetSingleTemporalLayer(uint8_t on) {
  Queue(kAsCmdSingleTemporal, {on});
  return kOk;
}

int32_t CASSendChannel::SetIdrRandomAccess(uint8_t on) {
  Queue(kAsCmdIdrRandomAccess, {on});
  return kOk;
}

int32_t CASSendChannel::GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height,
                                      float* rate, uint32_t* bitrate) {
  CAutoLock<CCritSec> hold(lock_);
  const ns_avc::qrtEncSeqParam* seq = nullptr;
  if (!params_.GetRecord(&seq, nullptr) || !seq || seq->nSpatialLayerNum < 1) return kErrFail;
  const ns_avc::qrtEncLayerParam& top = seq->pLayers[seq->nSpatialLayerNum - 1];
  if (level) *level = 0;
  if (width) *width = uint32_t(top.stSize.nWidth);
  if (height) *height = uint32_t(top.stSize.nHeight);
  if (rate) *rate = top.nFrameRate;
  if (bitrate) *bitrate = uint32_t(top.nBitrate);
  return kOk;
}

int32_t CASSendChannel::GetByteCounters(uint64_t* sent, uint64_t* second) {
  CAutoLock<CCritSec> hold(lock_);
  if (sent) *sent = total_bytes_;
  if (second) *second = 0;
  return kOk;
}

void CASSendChannel::ApplyCommands() {
  for (const AsSendCommand& c : commands_.Take()) {
    switch (c.code) {
      case kAsCmdNtpReference:
        send_clock_.SetReference(uint64_t(c.values[1]) << 32 | c.values[0], c.time);
        break;
      case kAsCmdUsedIPicture:
        encoder_.ReportUsedIPicture(int(c.values[0]), uint16_t(c.values[1]));
        break;
      case kAsCmdKeyFrame:
        encoder_.RequestKeyFrame();
        break;
      case kAsCmdRecovery:
        encoder_.RequestRecovery(uint8_t(c.values[0]), uint16_t(c.values[1]), c.values[2] != 0,
                                 uint16_t(c.values[3]), c.values[4] != 0, uint16_t(c.values[5]),
                                 c.values[6] != 0);
        break;
      case kAsCmdNetworkStatus: {
        target_bitrate_ = c.values[0];
        const uint16_t loss = uint16_t(c.values[1]);
        FecSendHooks::UpdateAsLossLevel(&fec_, loss, c.time);
        // Only the first zero report of a run sets the start time. Zeros at 5000 and 20000 leave
        // it at 5000, so repair packets pause for pictures after 65000; a non-zero report ends the
        // run.
        if (loss != 0) {
          fec_hold_ = false;
        } else if (!fec_hold_) {
          fec_hold_ = true;
          loss_zero_since_ = c.time;
        }
        break;
      }
      case kAsCmdAux:
        params_.SetAux(int32_t(c.values[0]), int32_t(c.values[1]));
        break;
      case kAsCmdTemporalLayers:
        params_.SetTemporalFlags(c.values[0]);
        class_map_.SetFlags(c.values[0]);
        break;
      case kAsCmdRandomAccess:
        params_.SetRandomAccess(c.values[0] != 0);
        break;
      case kAsCmdSingleTemporal:
        params_.SetSingleTemporalLayer(c.values[0] != 0);
        break;
      case kAsCmdIdrRandomAccess:
        params_.SetIdrRandomAccess(c.values[0] != 0);
        break;
      default:
        break;
    }
  }
}

int32_t CASSendChannel::EncodeAndSend(const ScreenPicture& pic, const ASSize* pair, uint32_t time) {
  // Comes before the bitrate check, because a queued network status is what lifts a target of
  // zero.
  ApplyCommands();
  CountPicture(pic);
  if (target_bitrate_ == 0) return kOk;

  const uint32_t now = timeGetTime();
  if (pic.rectCount != 0) rate_meter_.AddSample(now);
  float measured = rate_meter_.GetRate(now);
  if (measured < 0) measured = kAsRateWithoutMeasure;
  bool rate_changed = false;
  // The 5 percent band keeps small jitter away from the parameter block: at 10 fps a measurement
  // from 9.5 to 10.5 changes nothing.
  if (measured > 0 && (measured < 0.95f * frame_rate_ || measured > 1.05f * frame_rate_)) {
    frame_rate_ = measured;
    rate_changed = true;
  }
  if (rate_changed || pic.visible.width != last_width_ || pic.visible.height != last_height_) {
    last_width_ = pic.visible.width;
    last_height_ = pic.visible.height;
    params_.SetSizeAndRate(last_width_, last_height_, frame_rate_);
  }
  const ns_avc::qrtEncSeqParam* built = nullptr;
  if (params_.Build(&built) && built) {
    encoder_.SetEncodeParams(built);
    class_map_.SetRecord(built);
  }
  const ns_avc::qrtEncSeqParam* seq = nullptr;
  if (!params_.GetRecord(&seq, nullptr) || !seq || seq->nSpatialLayerNum < 1) return kOk;

  uint32_t count = 0;
  const uint8_t* data[kAsMaxNals] = {};
  uint32_t sizes[kAsMaxNals] = {};
  AsNalInfo infos[kAsMaxNals];
  if (!encoder_.Encode(pic, &count, data, sizes, infos)) return kErrFail;
  // Without output nothing below runs, so the first report and the statistics window wait for the
  // first coded picture.
  if (count == 0) return kOk;

  // Converts milliseconds to the 90 kHz RTP clock: 1000 ms become 90000. All units of the picture
  // share the value.
  const uint32_t rtp = timestamps_.Next(time) * 90;
  const bool first = !first_frame_;
  first_frame_ = true;
  // Called before this picture's packets are counted, so a report covers only what was sent
  // earlier.
  MaybeSendReport(session, channelId, rtp, now, first, kAsReportPeriodMs);

  const int top_layer = seq->nSpatialLayerNum - 1;
  const uint16_t pos0 = pair ? uint16_t(pair->width) : 0;
  const uint16_t pos1 = pair ? uint16_t(pair->height) : 0;
  // The unsigned difference stays right when timeGetTime wraps to zero.
  const bool fec_now =
      fec_enabled_ != 0 && !(fec_hold_ && now - loss_zero_since_ > kAsLossFreeFecOffMs);
  for (uint32_t i = 0; i < count; ++i) {
    const AsNalInfo& info = infos[i];
    const bool top = info.spatialLayer == top_layer;
    if (top) {
      ++top_encoded_;
      top_width_ = uint32_t(seq->pLayers[top_layer].stSize.nWidth);
      top_height_ = uint32_t(seq->pLayers[top_layer].stSize.nHeight);
    }
    // The observer is shown the unit as the encoder gave it, before any encryption.
    if (top) {
      BitstreamPictureRecord picture;
      picture.width = top_width_;
      picture.height = top_height_;
      picture.picId = info.picId;
      picture.spatialLayer = info.spatialLayer;
      picture.idr = info.frameType == 2;
      picture.baseLayer = info.baseLayer;
      picture.extra[0] = top_width_;
      picture.extra[1] = top_height_;
      ShowBitstream(data[i], sizes[i], picture, now);
    }
    const uint8_t* payload = nullptr;
    uint32_t size = 0;
    uint8_t key_index = 0;
    // payload may point into encryption_buffer_, which the next unit overwrites, so it is good
    // only for this turn of the loop. An error ends the picture with its earlier units already
    // sent.
    const int32_t r = PayloadFor(data[i], sizes[i], info.baseLayer, &payload, &size, &key_index);
    if (r != kOk) return r;
    // Type 2, or type 1 on temporal layer 0, counts as key, and Lookup then marks the unit as
    // needed by every class.
    const bool key = info.frameType == 2 || (info.frameType == 1 && info.temporalId == 0);
    AsPacketRecord rec;
    rec.data = payload;
    rec.size = size;
    rec.timestamp = rtp;
    rec.picId = info.picId;
    rec.picId2 = info.picId2;
    rec.keyPicId = info.keyPicId;
    rec.frameType = info.frameType & 3;
    rec.temporalId = info.temporalId & 3;
    rec.classCount = 4;
    class_map_.Lookup(info.spatialLayer, info.temporalId, key, rec.classes);
    rec.fecLevel = uint8_t(fec_enabled_);
    rec.fecGroupSize = 64;
    rec.baseLayer = info.baseLayer;
    rec.keyPicture = key;
    // Follows the setting and not fec_now, so the group marks stay on the media packets while
    // repair packets are paused.
    rec.fecOn = uint8_t(fec_enabled_);
    rec.keyIndex = key_index;
    rec.position[0] = pos0;
    rec.position[1] = pos1;
    RtpPacketList packets;
    packetizer_.Packetize(rec, pool_, &packets);
    if (packets.empty()) return kErrOutOfMemory;
    if (fec_now) {
      RtpPacketList fec;
      FecSendHooks::ProtectAs(&fec_, packets, pool_, &fec);
      for (CSimpleBuffer* b : fec) window_fec_bytes_ += b->UsedLength();
      // Appended repair packets are sent after the media they protect, and the one
      // ReleasePacketList below releases both.
      packets.insert(packets.end(), fec.begin(), fec.end());
    }
    uint32_t total = 0;
    for (CSimpleBuffer* b : packets) total += b->UsedLength();
    window_packets_ += uint32_t(packets.size());
    window_bytes_ += total;
    if (info.baseLayer) window_base_bytes_ += total;
    for (CSimpleBuffer* b : packets) session->SendRtp(channelId, b->Data(), b->UsedLength());
    report_packets_ += uint32_t(packets.size());
    window_bytes2_ += total;
    report_octets_ += total;
    total_bytes_ += total;
    if (top) ++top_sent_;
    ReleasePacketList(&packets);
  }
  // The window is closed after this picture has been added, so its sums include the picture that
  // overran it; a window without bytes stays open.
  if (first) {
    window_start_ = now;
  } else if (now - window_start_ > kAsWindowMs && window_bytes_ != 0) {
    window_packets_ = window_base_bytes_ = window_fec_bytes_ = 0;
    window_bytes_ = window_bytes2_ = 0;
    window_start_ = now;
  }
  return kOk;
}

}  // namespace Morvia
