/*
 * Runs the sending side of a screen-share channel. Each picture is encoded under lock_, its layers
 * are compressed if asked, packetised, joined by FEC packets and pushed to a queue that a separate
 * thread empties into the session. Network, time reference, key-frame and feedback calls do not
 * touch the encoder; they leave commands behind a lock of their own, applied at the start of the
 * next picture. Pointer updates take a shorter path, straight from the cursor packetiser to the
 * sink. Init has to succeed before pictures are accepted, and Uninit stops the thread before it
 * takes the rest apart.
 */
#include "engine/send/ds_send_channel.h"

#include <algorithm>
#include <deque>

#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"
#include "engine/send/bitstream_observer.h"
#include "engine/send/fec_hooks.h"
#include "engine/send/screen_picture_check.h"

namespace Morvia {

inline constexpr WdNIID IID_IDSSendChannel = {
    0x3BEBB46B, 0x1D3E, 0x47D1, {0x86, 0xBD, 0x0F, 0x7C, 0xBE, 0x71, 0x18, 0xE6}};

// Packets and sender reports leave in the order the picture path made them, so a report never
// passes a packet it counts.
class DsSendQueue {
 public:
  DsSendQueue(IDSSessionObj* session, uint32_t channel, CSimpleBufferPool* pool)
      : session_(session), channel_(channel), pool_(pool) {
    // The queue holds the pool itself because it can outlive the channel, and its packets must go
    // back before the pool is dropped.
    pool_->Retain();
  }
  // Packets still waiting after Stop are released here without being sent.
  ~DsSendQueue() {
    for (Entry& e : entries_)
      if (e.packet) e.packet->ReleaseBuffer();
    pool_->Drop();
  }
  // Takes over the packet references and empties the caller's list, so the caller must not release
  // them again. One hold of the lock keeps a layer's packets together and in order.
  void Push(RtpPacketList* list) {
    CAutoLock<CCritSec> hold(lock_);
    for (CSimpleBuffer* b : *list) entries_.push_back({b, {}});
    list->clear();
    wake_.Signal();
  }
  // Copies the report, since the caller builds it in a buffer on its stack.
  void PushReport(const uint8_t* data, size_t length) {
    CAutoLock<CCritSec> hold(lock_);
    entries_.push_back({nullptr, std::vector<uint8_t>(data, data + length)});
    wake_.Signal();
  }
  void Stop() {
    CAutoLock<CCritSec> hold(lock_);
    stop_ = true;
    wake_.Broadcast();
  }
  // Entries are taken out under the lock but sent without it, so the picture path can keep pushing
  // during a slow send. Stop is looked at before the next entry, so what is still queued then is
  // not sent.
  void Run() {
    for (;;) {
      Entry e;
      {
        CAutoLock<CCritSec> hold(lock_);
        while (entries_.empty() && !stop_) wake_.Wait(lock_);
        if (stop_) return;
        e = std::move(entries_.front());
        entries_.pop_front();
      }
      // The session may drop the channel's last reference from inside these calls.
      if (e.packet) {
        session_->SendRtp(channel_, e.packet->Data(), e.packet->UsedLength());
        e.packet->ReleaseBuffer();
      } else {
        session_->SendRtcp(channel_, e.report.data(), uint32_t(e.report.size()));
      }
    }
  }

 private:
  struct Entry {
    CSimpleBuffer* packet = nullptr;  // else a sender report
    std::vector<uint8_t> report;
  };
  CCritSec lock_;
  CCondition wake_;
  std::deque<Entry> entries_;
  bool stop_ = false;
  IDSSessionObj* session_;
  uint32_t channel_;
  CSimpleBufferPool* pool_;  // outlives the packets
};

namespace {

// The thread receives a heap-allocated shared pointer and moves it into a local one. That
// reference keeps the queue alive until Run returns, even if the channel has dropped its own.
void DsSendThreadMain(void* argument) {
  auto* handed = static_cast<std::shared_ptr<DsSendQueue>*>(argument);
  std::shared_ptr<DsSendQueue> queue = std::move(*handed);
  delete handed;
  queue->Run();
}

constexpr uint32_t kDsReportPeriodMs = 1001;
constexpr uint32_t kDsLossFreeFecOffMs = 60000;
constexpr uint32_t kDsStatsIntervalMs = 1001;

}  // namespace

// The parameter block keeps the engine's time, as the channel does.
CDSSendChannel::CDSSendChannel(IQrtEncoderFactory* factory)
    : params_(&timeGetTime), encoder_(factory) {}

CDSSendChannel::~CDSSendChannel() { Uninit(); }

int32_t CDSSendChannel::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IDSSendChannel || *iid == IID_IASInput)
      return WdNGetInterface(static_cast<IDSSendChannel*>(this), out);
    // The guard is a separate base with its own address, so it needs its own cast; the two
    // identifiers above share the IDSSendChannel pointer.
    if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// Prepares the parts in turn and starts the thread near the end, when the state it relies on
// exists. An early failure returns with some parts already set up; Uninit, run by the destructor,
// takes those down.
bool CDSSendChannel::Init(uint32_t id, int32_t encoder_kind, IDSCursorSink* cursor_sink,
                          IDSSessionObj* session) {
  if (!session) return false;
  pool_ = CSimpleBufferPool::Create(16);
  if (!pool_) return false;
  if (!encoder_.Init(encoder_kind, nullptr) || !packetizer_.Init(id) ||
      !params_.Init(encoder_kind))
    return false;
  cursor_packetizer_.Init();
  cursor_stream_.Reset();
  FecSendHooks::InitDefaults(&fec_);
  fec_payload_type_ = 0;
  fec_mode_ = 0;
  compress_mode_ = 0;
  compressor_ = nullptr;
  capture_seq_.Reset();
  timestamp_base_ = 0;
  pacer_.Init();
  pacer_.SetRate(512000);
  // A negative rate in use makes any measured rate count as a change, so the first picture
  // configures the encoder.
  rate_in_use_ = -1.0f;
  last_width_ = last_height_ = 0;
  send_clock_.ResetMs();
  channelId = id;
  cursorSink = cursor_sink;
  this->session = session;
  queue_ = std::make_shared<DsSendQueue>(session, id, pool_);
  auto* handed = new std::shared_ptr<DsSendQueue>(queue_);
  if (!thread_.Start(&DsSendThreadMain, handed)) {
    // The thread never ran, so the handed pointer still belongs to this function.
    delete handed;
    queue_.reset();
    return false;
  }
  initialised_ = true;
  session->SetSendOwner(static_cast<IDSSendObj*>(this));
  return true;
}

// Can be called again, or after a failed Init, since each part is checked or emptied on its own.
// The thread is joined before the session pointer and the packet state go away.
void CDSSendChannel::Uninit() {
  if (queue_) {
    queue_->Stop();
    // On the send thread itself (a last release from inside a send) this returns at once and
    // the thread is detached with this object; it keeps the queue alive until it returns.
    thread_.Join();
    queue_.reset();
  }
  // The session is told only if Init got far enough to register this object as its owner.
  if (session && initialised_) session->ClearSendOwner();
  session = nullptr;
  initialised_ = false;
  {
    CAutoLock<CCritSec> hold(command_lock_);
    std::vector<Command>().swap(commands_);
  }
  encoder_.Uninit();
  packetizer_.Reset();
  cursor_packetizer_.Clear();
  cursor_stream_.Reset();
  FecSendHooks::Clear(&fec_);
  params_.Free();
  send_clock_.ResetMs();
  std::vector<uint8_t>().swap(compress_buffer_);
  produced_ = sent_ = fec_bytes_ = over_budget_ = 0;
  total_packets_ = total_octets_ = 0;
  if (pool_) {
    pool_->Drop();
    pool_ = nullptr;
  }
}

// Answers kOk even when there is nothing to send or the shape is refused, so a bad pointer does
// not look like a channel failure to the source.
int32_t CDSSendChannel::SetCursor(uint32_t identity, const ASCursorRecord* cursor,
                                  const ASSize* display_size, const ASPoint* position,
                                  uint32_t time) {
  CAutoLock<CCritSec> hold(lock_);
  if (!initialised_ || !cursorSink || !cursor || !position) return kOk;
  CursorShape shape;
  shape.hotX = cursor->hot_x;
  shape.hotY = cursor->hot_y;
  // A negative side becomes 0 instead of a huge unsigned number. With bitmap bytes attached, a
  // zero side gives a limit of 0, so a full record for that shape is refused.
  shape.width = uint32_t(std::max(cursor->width, 0));
  shape.height = uint32_t(std::max(cursor->height, 0));
  shape.value5 = uint32_t(cursor->stride);
  shape.value8 = cursor->unused;
  shape.bitsPerPixel = cursor->bits_per_pixel;
  shape.bitmap1 = cursor->plane0;
  shape.length1 = cursor->plane0_length;
  shape.bitmap2 = cursor->plane1;
  shape.length2 = cursor->plane1_length;
  CursorPosition extra;
  if (display_size) extra = {display_size->width, display_size->height};
  CursorRecord record;
  if (!cursor_stream_.SerializeWithPair({position->x, position->y}, shape, identity, extra,
                                        &record.data, &record.length))
    return kOk;
  // Pointer and picture timestamps use the same base and sequence. The factor 90 turns
  // milliseconds into a 90 kHz clock, so 40 ms is 3600 ticks.
  record.time = (timestamp_base_ + capture_seq_.Next(time)) * 90;
  RtpPacketList packets;
  cursor_packetizer_.Packetize(record, pool_, &packets);
  // The sink runs on the calling thread with lock_ held, and these packets pass neither the pacer
  // nor the send queue. They are released right after the loop, so the list keeps ownership while
  // the sink reads them.
  for (CSimpleBuffer* b : packets) cursorSink->OnCursorData(0, b->Data(), b->UsedLength());
  ReleasePacketList(&packets);
  return kOk;
}

void CDSSendChannel::QueueCommand(const Command& command) {
  CAutoLock<CCritSec> hold(command_lock_);
  // State-like commands: only the newest of a code matters. Feedback keeps its order, and
  // the list stays bounded while no picture comes to apply it.
  if (command.code != 4) {
    auto same = std::find_if(commands_.begin(), commands_.end(),
                             [&](const Command& c) { return c.code == command.code; });
    // The older command is removed and the new one appended, so a repeated command also moves to
    // the end: bandwidth, feedback, bandwidth leaves the feedback first.
    if (same != commands_.end()) commands_.erase(same);
  }
  // At the bound the oldest feedback is given up first, so pending rate, time reference and
  // key-frame commands survive a flood of feedback. The front entry goes only when the list holds
  // no feedback.
  if (commands_.size() >= kMaxCommands) {
    auto oldest = std::find_if(commands_.begin(), commands_.end(),
                               [](const Command& c) { return c.code == 4; });
    commands_.erase(oldest != commands_.end() ? oldest : commands_.begin());
  }
  commands_.push_back(command);
}

size_t CDSSendChannel::QueuedCommands() {
  CAutoLock<CCritSec> hold(command_lock_);
  return commands_.size();
}

uint32_t CDSSendChannel::PacerRate() {
  CAutoLock<CCritSec> hold(lock_);
  return pacer_.Rate();
}

int32_t CDSSendChannel::SetCompressor(int32_t mode, IDSCompressor* compressor) {
  // CompressLayer uses the compressor without a null check, so a non-zero mode must come with one.
  if (mode != 0 && !compressor) return kErrInvalidArg;
  CAutoLock<CCritSec> hold(lock_);
  compress_mode_ = mode;
  compressor_ = compressor;
  if (mode == 0) std::vector<uint8_t>().swap(compress_buffer_);
  return kOk;
}

int32_t CDSSendChannel::SetFec(uint8_t payload_type, uint8_t mode) {
  CAutoLock<CCritSec> hold(lock_);
  // The mode is tested first, so a bad mode never reaches the hooks, and the stored type and mode
  // change only when both are accepted.
  if (mode > 1 || !FecSendHooks::SetPayloadType(&fec_, payload_type)) return kErrInvalidArg;
  fec_payload_type_ = payload_type;
  fec_mode_ = mode;
  return kOk;
}

// Fills a value only where the caller passes a non-null pointer to a non-zero number; a zero on
// entry is left as it is.
int32_t CDSSendChannel::GetFec(int32_t* payload_type, uint8_t* mode) {
  CAutoLock<CCritSec> hold(lock_);
  if (payload_type && *payload_type != 0) *payload_type = fec_payload_type_;
  if (mode && *mode != 0) *mode = fec_mode_;
  return kOk;
}

int32_t CDSSendChannel::SetTimeReference(uint32_t value1, uint32_t value2) {
  // The time is taken at the call and not when the command is applied, so waiting for the next
  // picture does not shift the reference.
  QueueCommand({1, timeGetTime(), {value1, value2, 0, 0}});
  return kOk;
}

int32_t CDSSendChannel::RequestKeyFrame() {
  QueueCommand({2, timeGetTime(), {}});
  return kOk;
}

int32_t CDSSendChannel::OnPictureFeedback(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  QueueCommand({4, timeGetTime(), {a, b, c, d}});
  return kOk;
}

int32_t CDSSendChannel::SetNetworkState(uint32_t bits_per_second, uint32_t loss) {
  // Loss is cut to 16 bits, divided by 3 and capped at 200: 300 becomes 100 and 900 becomes 200.
  // Values 1 and 2 become 0 and so count as loss-free.
  const uint32_t scaled = std::min<uint32_t>(uint16_t(loss) / 3u, 200u);
  QueueCommand({3, timeGetTime(), {bits_per_second, scaled, 0, 0}});
  return kOk;
}

int32_t CDSSendChannel::OnPerformanceLevel(const PerformanceReport* report) {
  if (!report || report->reportKind < 1 || int32_t(report->detail) < 0 || report->measure < 0)
    return kErrInvalidArg;
  QueueCommand({5, timeGetTime(), {}});
  return kOk;
}

// Swaps the whole list out under command_lock_ and works on it afterwards, so threads that queue
// commands do not wait for the encoder. EncodeAndSend calls it with lock_ held, which protects the
// state changed here.
void CDSSendChannel::ApplyCommands() {
  std::vector<Command> commands;
  {
    CAutoLock<CCritSec> hold(command_lock_);
    commands.swap(commands_);
  }
  for (const Command& c : commands) {
    switch (c.code) {
      case 1:
        // The first value is the upper half of the 64-bit reference and the second the lower half.
        send_clock_.SetReference((uint64_t(c.values[0]) << 32) | c.values[1], c.time);
        break;
      case 2:
        encoder_.RequestKeyFrameAll();
        break;
      case 3:
        params_.SetBandwidth(c.values[0]);
        pacer_.SetRate(c.values[0]);
        FecSendHooks::UpdateLossLevel(&fec_, c.time, uint16_t(c.values[1]));
        if (c.values[1] != 0) {
          loss_free_ = false;
        } else if (!loss_free_) {
          loss_free_ = true;
          loss_free_since_ = c.time;
        }
        break;
      case 4:
        encoder_.ReportLoss(c.values[0] & 7, uint16_t(c.values[1]), uint16_t(c.values[2]),
                            c.values[3] != 0);
        break;
      default:
        break;
    }
  }
}

// The arguments are checked and turned into a ScreenPicture before lock_ is taken, so a malformed
// picture is turned away without waiting for one being encoded.
int32_t CDSSendChannel::SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                                   const VideoFormat* format, const VideoRect* rect,
                                   const VideoRect* changed, uint32_t changed_count,
                                   const ASSize*, uint32_t time) {
  if (!format || !rect) return kErrInvalidArg;
  ScreenPicture pic;
  const int32_t check =
      MakeScreenPicture(identity, data, length, format, rect, changed, changed_count, &pic);
  if (check != kOk) return check;
  CAutoLock<CCritSec> hold(lock_);
  if (!initialised_) return kErrFail;
  return EncodeAndSend(pic, time);
}

// Compresses the unit after its first byte, which stays as it was. The method must lie in 1..3 and
// be the same in both calls, because the receiver is told that number. *out points into
// compress_buffer_, so the next compressed layer overwrites it. The caller makes sure size is
// above 1.
int32_t CDSSendChannel::CompressLayer(const uint8_t* data, uint32_t size, const uint8_t** out,
                                      uint32_t* out_size, int32_t* status) {
  uint32_t stated = 0;
  int32_t first_status = 0;
  if (compressor_->GetOutputSize(data + 1, size - 1, &stated, &first_status) != kOk)
    return kErrFail;
  if (first_status < 1 || first_status > 3) return kErrFail;
  if (!StatedSizeIsPlausible(stated, size)) return kErrFail;
  try {
    compress_buffer_.resize(size_t(stated) + 1);
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  }
  compress_buffer_[0] = data[0];
  int32_t second_status = 0;
  if (compressor_->Compress(data + 1, size - 1, compress_buffer_.data() + 1, stated,
                            &second_status) != kOk ||
      second_status != first_status)
    return kErrFail;
  *out = compress_buffer_.data();
  *out_size = stated + 1;
  *status = first_status;
  return kOk;
}

// Queues a sender report at most once per period, or at once before the first picture has gone
// out: after one at 5000 ms the next can leave at 6001. It runs ahead of the current picture's
// packets, so its totals cover just what was queued before it.
void CDSSendChannel::SendReport(uint32_t rtp, uint32_t now) {
  send_clock_.SetRtpReference(rtp, now);
  if (!send_clock_.IsValid()) return;
  if (first_picture_ && now - last_report_ < kDsReportPeriodMs) return;
  RtcpSenderInfo info;
  if (!send_clock_.Convert(&info.ntp, &info.rtp_timestamp, now)) return;
  info.packet_count = uint32_t(total_packets_);
  info.octet_count = uint32_t(total_octets_);
  uint8_t buffer[100];
  size_t n = 0;
  // A report that cannot be built leaves last_report_ alone, so the next picture tries again.
  if (!rtcp_build_sr(channelId, info, nullptr, 0, buffer, sizeof buffer, &n)) return;
  queue_->PushReport(buffer, n);
  last_report_ = now;
}

// Takes one picture from pending commands to queued packets. The caller holds lock_, which guards
// the encoder, the pacer and the counters used here.
int32_t CDSSendChannel::EncodeAndSend(const ScreenPicture& pic, uint32_t time) {
  ApplyCommands();
  // A bandwidth of 0 pauses the channel: the picture is dropped before encoding and still reported
  // as accepted. Commands were applied just before, so a new rate ends the pause with the same
  // picture.
  if (pacer_.Rate() == 0) return kOk;
  const uint32_t now = timeGetTime();
  rate_meter_.AddSample(now);
  float rate = rate_meter_.GetRate(now);
  // Stands in until the meter can give a rate.
  if (rate <= 0) rate = 25.0f;
  bool reconfigure = pic.visible.width != last_width_ || pic.visible.height != last_height_;
  // Small swings are ignored to avoid constant reconfiguration: with 30 in use, rates from 28.5 to
  // 31.5 change nothing.
  if (rate < 0.95f * rate_in_use_ || rate > 1.05f * rate_in_use_) {
    rate_in_use_ = rate;
    reconfigure = true;
  }
  if (reconfigure) {
    last_width_ = pic.visible.width;
    last_height_ = pic.visible.height;
    params_.SetSizeAndRate(last_width_, last_height_, rate_in_use_);
  }
  const ns_avc::qrtEncSeqParam* seq = nullptr;
  if (params_.Build(&seq) && seq && !encoder_.SetEncodeParams(seq)) return kErrFail;

  constexpr int kMaxLayers = 8;
  uint32_t count = 0;
  const uint8_t* data[kMaxLayers] = {};
  uint32_t sizes[kMaxLayers] = {};
  DsNalInfo infos[kMaxLayers];
  if (!encoder_.Encode(pic, &count, data, sizes, infos)) return kErrFail;
  // A picture for which the encoder gives no layers is not an error; it uses up no timestamp and
  // triggers no report.
  if (count == 0) return kOk;

  // All layers of the picture share this one timestamp.
  const uint32_t rtp = (timestamp_base_ + capture_seq_.Next(time)) * 90;
  SendReport(rtp, now);
  first_picture_ = true;

  const ns_avc::qrtEncSeqParam* record = nullptr;
  params_.GetRecord(&record);
  // Protection pauses after more than 60 seconds of loss-free reports and returns as soon as a
  // report carries loss again.
  const bool fec_on = fec_mode_ != 0 &&
                      !(loss_free_ && now - loss_free_since_ > kDsLossFreeFecOffMs);
  for (uint32_t i = 0; i < count; ++i) {
    const DsNalInfo& info = infos[i];
    const uint8_t* payload = data[i];
    uint32_t size = sizes[i];
    int32_t status = 0;
    // Mode 2 compresses the layers the encoder marks as its base temporal layer, as mode 2
    // of the channels' encryption does.
    if (size > 1 && (compress_mode_ == 1 || (compress_mode_ == 2 && info.baseLayer))) {
      const int32_t r = CompressLayer(data[i], sizes[i], &payload, &size, &status);
      // Layers queued earlier in this loop are sent all the same; just this layer and the ones
      // after it are lost.
      if (r != kOk) return r;
    }
    uint32_t layer_rate = 0;
    // A layer that the parameter record does not cover keeps a rate of 0, and a negative rate is
    // raised to 0.
    if (record && info.spatialLayer < record->nSpatialLayerNum)
      layer_rate = uint32_t(std::max(record->pLayers[info.spatialLayer].nBitrate, 0));
    const uint8_t level =
        layer_index_map_lookup(encoder_.LayerCount(), info.temporalId, layer_rate >= 143361);
    // Level 255 means the lookup found no class for this layer, so it goes out unprotected, with
    // class 0 and hasClass 0.
    const bool protect = fec_on && level != 255;
    AsVideoPacketRecord rec;
    rec.data = payload;
    rec.size = size;
    rec.timestamp = rtp;
    rec.picId = info.picId;
    rec.picId2 = info.picId2;
    rec.spatialLayer = info.spatialLayer & 7;
    rec.fecClass = level != 255 ? level : 0;
    rec.baseLayer = info.baseLayer;
    rec.idr = info.idr;
    rec.keyPicture = info.keyPicture;
    rec.hasClass = protect ? 1 : 0;
    // The compressor's method travels as the payload coding the receiver decompresses by.
    rec.keyIndex = uint8_t(status);
    rec.picIdCopy = info.picIdCopy;
    rec.lastIdrPicId = info.idrPicId;
    rec.frameKind = info.frameKind & 3;
    rec.temporalId = info.temporalId & 3;
    RtpPacketList packets;
    packetizer_.PacketizeVideo(rec, pool_, &packets);
    if (packets.empty()) return kErrOutOfMemory;
    if (protect) {
      RtpPacketList fec;
      FecSendHooks::ProtectAs(&fec_, packets, pool_, &fec);
      for (CSimpleBuffer* b : fec) fec_bytes_ += b->UsedLength();
      // FEC packets follow the media packets they protect and count in the byte totals below.
      packets.insert(packets.end(), fec.begin(), fec.end());
    }
    uint32_t bytes = 0;
    for (CSimpleBuffer* b : packets) bytes += b->UsedLength();
    produced_ += bytes;
    // The pacer does not hold anything back here: a layer over budget is counted as such but
    // queued like the others.
    if (pacer_.Offer(now, bytes, 0, false) != 0) over_budget_ += bytes;
    sent_ += bytes;
    total_packets_ += packets.size();
    total_octets_ += bytes;
    // The sums above have to come first, because Push empties the list.
    queue_->Push(&packets);
  }
  if (now - interval_start_ >= kDsStatsIntervalMs && produced_ > 0) {
    bool stable = false;
    // The statistics get the bytes that stayed within budget, for example 100000 sent with 20000
    // over gives 80000. The min keeps the subtraction from going below zero.
    params_.UpdateFromStats(produced_, sent_ - std::min(sent_, over_budget_), fec_bytes_,
                            now - interval_start_, &stable);
    if (stable) pacer_.Restart();
    interval_start_ = now;
    produced_ = sent_ = fec_bytes_ = over_budget_ = 0;
  }
  // Uses the encoder's own sizes, since compression changed only the local copy.
  params_.AddPictureStats(infos, count, sizes);
  return kOk;
}

// The channel starts with one creation reference. QueryInterface adds the caller's reference, and
// the Release after it drops the first, so a failed query leaves none and the channel goes away.
int32_t CreateDSSendChannel(uint32_t id, int32_t encoder_kind, IDSCursorSink* cursor_sink,
                            IDSSessionObj* session, IDSSendChannel** out,
                            IQrtEncoderFactory* factory) {
  if (!out) return kErrInvalidArg;
  auto* channel = new (std::nothrow) CDSSendChannel(factory);
  if (!channel) return kErrOutOfMemory;
  channel->AddRef();
  if (!channel->Init(id, encoder_kind, cursor_sink, session)) {
    channel->Release();
    return kErrFail;
  }
  const int32_t r = channel->QueryInterface(&IID_IDSSendChannel, reinterpret_cast<void**>(out));
  channel->Release();
  return r;
}

}  // namespace Morvia
