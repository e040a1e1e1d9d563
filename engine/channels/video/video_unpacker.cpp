/*
 * Gathers RTP packets into video frames and hands them out as records of depacketized buffers, in
 * two variants: one groups packets by timestamp, the other cuts a single sequence-ordered list at
 * marker bits. In both, InputPacket filters and queues, and GetFrames decides which frames may
 * leave, assembles them through the plugin and removes them from the queue. The deciding test is
 * shared: a frame without holes that starts at the sequence number expected after its predecessor
 * can go at once, others wait. The end of the last emitted frame is remembered, to refuse late
 * packets and to link the next frame.
 */
#include "engine/channels/video/video_unpacker.h"

#include <iterator>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/rtp_packet_order.h"
#include "engine/core/engine_utils.h"

namespace Morvia {
namespace {

// kUnanchored is a frame whole in itself, but with no expected number to compare against or
// starting at a different one, so something before it may be missing.
enum CheckResult { kFollowsOn = 0, kIncomplete = 1, kUnanchored = 2 };

uint16_t Seq(const CSimpleBuffer* b) { return rtp_get_sequence_number(b->Data()); }
bool Marker(const CSimpleBuffer* b) { return rtp_get_marker(b->Data()); }
uint32_t Timestamp(const CSimpleBuffer* b) { return rtp_get_timestamp(b->Data()); }

// The first sequence number of the frame after one ending with `last`: a frame whose marker
// packet is missing is taken to have lost just that packet.
uint16_t NextSeqAfter(const CSimpleBuffer* last) {
  // Ending at 10 with the marker gives 11; ending at 10 without it gives 12, as 11 is taken for
  // the lost marker packet. The cast wraps 65535 to 0.
  return uint16_t(Seq(last) + (Marker(last) ? 1 : 2));
}

// Whether the reassembler takes the packet at all.
bool AcceptablePacket(IVideoUnpacker2Plugin* plugin, const CSimpleBuffer* packet) {
  if (!plugin || !packet || packet->UsedLength() > kVideoMaxPacketBytes) return false;
  const size_t n = packet->UsedLength();
  const uint8_t* payload = rtp_get_payload(n, packet->Data());
  const size_t length = rtp_payload_length(n, packet->Data());
  return payload && length > 0 && plugin->IsValidPayload(payload, length);
}

int CheckFrame(IVideoUnpacker2Plugin* plugin, VideoPacketPos begin, VideoPacketPos end,
               bool has_expected, uint16_t expected) {
  if (begin == end) return kIncomplete;
  const CSimpleBuffer* last = *std::prev(end);
  const size_t count = static_cast<size_t>(std::distance(begin, end));
  // The span is computed modulo 65536, so 65534 to 1 counts as 4 packets; any other count in the
  // list means a hole.
  if (!Marker(last) || uint16_t(Seq(last) - Seq(*begin) + 1) != count ||
      count > kVideoMaxPacketsPerFrame || !plugin->IsFrameStart(begin, end)) {
    return kIncomplete;
  }
  return has_expected && Seq(*begin) == expected ? kFollowsOn : kUnanchored;
}

// Fills `rec`; answers 0 (complete, follows on), 1 (complete), 2 (lost or malformed) or 3 (no
// buffer). `rec` holds buffers only on 0 and 1.
int AssembleFrame(IVideoUnpacker2Plugin* plugin, VideoPacketPos begin, VideoPacketPos end,
                  uint32_t timestamp, bool has_expected, uint16_t expected, CSimpleBufferPool* pool,
                  VideoFrameRecord* rec) {
  *rec = VideoFrameRecord{};
  // Filled before the check, so that a lost frame's record still tells its timestamp and sequence
  // range.
  rec->timestamp = timestamp;
  if (begin != end) {
    rec->first_seq = Seq(*begin);
    rec->last_seq = Seq(*std::prev(end));
  }
  const int check = CheckFrame(plugin, begin, end, has_expected, expected);
  if (check == kIncomplete) return kDepacketizeMalformed;
  VideoPacketPos pos = begin;
  std::vector<CSimpleBuffer*> unit;
  while (pos != end) {
    unit.clear();
    const VideoPacketPos was = pos;
    int r = plugin->Depacketize(&pos, end, pool, &unit);
    // A plugin that reports success without moving pos would keep this loop running forever, so
    // that counts as malformed.
    if (r == kDepacketizeOk && pos == was) r = kDepacketizeMalformed;
    if (r != kDepacketizeOk) {
      // Both the unfinished unit and the units already collected are given back, so a failed
      // record owns nothing. The packets stay untouched, which lets a caller try again after a
      // buffer shortage.
      for (CSimpleBuffer* b : unit) b->ReleaseBuffer();
      for (CSimpleBuffer* b : rec->buffers) b->ReleaseBuffer();
      rec->buffers.clear();
      rec->length = 0;
      return r;
    }
    for (CSimpleBuffer* b : unit) {
      rec->buffers.push_back(b);
      rec->length += b->UsedLength();
    }
  }
  rec->complete = true;
  // A first frame with no expectation is not marked, though it too returns 1.
  rec->after_gap = has_expected && check != kFollowsOn;
  return check == kFollowsOn ? 0 : 1;
}

void ReleaseList(VideoPacketList* list) {
  for (CSimpleBuffer* b : *list) b->ReleaseBuffer();
  list->clear();
}

}  // namespace

void ReleaseVideoFrameRecords(std::vector<VideoFrameRecord>* records) {
  if (!records) return;
  for (VideoFrameRecord& r : *records) {
    for (CSimpleBuffer* b : r.buffers) b->ReleaseBuffer();
    r.buffers.clear();
  }
  records->clear();
}

// ---- grouped by timestamp

bool CVideoUnpacker2::Init() {
  has_output_ = false;
  has_next_seq_ = false;
  return plugin_ != nullptr;
}

void CVideoUnpacker2::ReleaseFrames() {
  for (Frame& f : frames_) ReleaseList(&f.packets);
  frames_.clear();
}

void CVideoUnpacker2::Uninit() {
  has_output_ = false;
  has_next_seq_ = false;
  ReleaseFrames();
  plugin_.reset();
}

void CVideoUnpacker2::InputPacket(CSimpleBuffer* packet) {
  if (!AcceptablePacket(plugin_.get(), packet)) return;
  const uint32_t t = Timestamp(packet);
  // Refuses timestamps equal to or older than the last output, modulo 2^32. With 9000 last, 6000
  // gives 3000 and is dropped; 12000 gives 0xFFFFF448 and passes.
  if (has_output_ && uint32_t(last_output_timestamp_ - t) <= 0x7FFFFFFEu) return;

  auto where = frames_.end();
  auto frame = FindFrameByTimestamp(frames_, t, &where);
  if (frame == frames_.end()) {
    Frame f;
    f.timestamp = t;
    // A new frame is linked to its queued predecessor; at the front of the queue it is linked to
    // the last frame that left.
    if (where != frames_.begin()) {
      f.has_expected = true;
      f.expected_first_seq = NextSeqAfter(std::prev(where)->packets.back());
    } else if (has_next_seq_) {
      f.has_expected = true;
      f.expected_first_seq = next_seq_;
    }
    frame = frames_.insert(where, std::move(f));
  }
  if (frame->packets.size() >= kVideoMaxPacketsPerFrame) return;
  if (!InsertPacketBySequence(&frame->packets, packet)) return;
  // The packet may have become this frame's new tail, or the frame may be newly inserted before an
  // existing one, so the successor's expectation is recomputed. A tail of 10 without marker means
  // 12; once 11 arrives, also without marker, it means 13.
  if (auto next = std::next(frame); next != frames_.end()) {
    next->has_expected = true;
    next->expected_first_seq = NextSeqAfter(frame->packets.back());
  }
}

void CVideoUnpacker2::Emit(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out,
                           bool keep_on_no_buffer, bool* kept) {
  Frame& f = frames_.front();
  VideoFrameRecord rec;
  const int r = AssembleFrame(plugin_.get(), f.packets.begin(), f.packets.end(), f.timestamp,
                              f.has_expected, f.expected_first_seq, pool, &rec);
  *kept = r == kDepacketizeNoBuffer && keep_on_no_buffer;
  if (*kept) return;
  // A frame dropped for want of buffers leaves no record and does not advance the output
  // timestamp.
  if (r != kDepacketizeNoBuffer) {
    out->push_back(std::move(rec));
    has_output_ = true;
    last_output_timestamp_ = f.timestamp;
  }
  has_next_seq_ = true;
  next_seq_ = NextSeqAfter(f.packets.back());
  ReleaseList(&f.packets);
  frames_.pop_front();
}

void CVideoUnpacker2::GetFrames(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out) {
  if (!out || !plugin_ || frames_.empty()) return;
  bool kept = false;
  const Frame& newest = frames_.back();
  // Once the newest frame is whole and follows on, nothing older is waited for: the entire queue
  // leaves, incomplete frames as records without buffers. A first frame 5 to 7 is held for lack of
  // an expectation, then leaves together with 8 to 9.
  if (CheckFrame(plugin_.get(), newest.packets.begin(), newest.packets.end(), newest.has_expected,
                 newest.expected_first_seq) == kFollowsOn) {
    while (!frames_.empty()) Emit(pool, out, false, &kept);
    return;
  }
  while (frames_.size() > 2) Emit(pool, out, false, &kept);
  // At most two frames remain here. The front one leaves only if it follows on; otherwise it
  // stays, giving late packets time to fill it.
  while (!frames_.empty()) {
    const Frame& f = frames_.front();
    if (CheckFrame(plugin_.get(), f.packets.begin(), f.packets.end(), f.has_expected,
                   f.expected_first_seq) != kFollowsOn) {
      break;
    }
    // On a buffer shortage the frame stays at the front for the next call, unlike in the two
    // flushes above.
    Emit(pool, out, true, &kept);
    if (kept) break;
  }
}

// ---- delimited by the marker bit

bool CVideoUnpacker2_NoTs::Init() {
  has_output_ = false;
  has_expected_ = false;
  return plugin_ != nullptr;
}

void CVideoUnpacker2_NoTs::Uninit() {
  has_output_ = false;
  has_expected_ = false;
  ReleaseList(&packets_);
  plugin_.reset();
}

void CVideoUnpacker2_NoTs::InputPacket(CSimpleBuffer* packet) {
  if (!AcceptablePacket(plugin_.get(), packet)) return;
  const uint16_t seq = Seq(packet);
  // Distances above 0x8000 are behind the last output: after 100, 99 gives 65535 and is dropped,
  // 101 gives 1 and is kept.
  if (has_output_ && (seq == last_output_seq_ || uint16_t(seq - last_output_seq_) > 0x8000)) return;
  InsertPacketBySequence(&packets_, packet);
}

CVideoUnpacker2_NoTs::Range CVideoUnpacker2_NoTs::OldestFrame() const {
  Range r{packets_.begin(), packets_.end(), has_expected_, expected_seq_};
  for (auto it = packets_.begin(); it != packets_.end(); ++it) {
    if (Marker(*it)) {
      r.end = std::next(it);
      break;
    }
  }
  return r;
}

CVideoUnpacker2_NoTs::Range CVideoUnpacker2_NoTs::NewestFrame() const {
  Range r{packets_.begin(), packets_.end(), has_expected_, expected_seq_};
  if (packets_.empty()) return r;
  // The search starts before the last packet, whose own marker ends the newest frame rather than
  // the previous one. For 5, 6 with marker, 7, 8 with marker, the range begins at 7 and expects 7.
  for (auto it = std::prev(packets_.end()); it != packets_.begin();) {
    --it;
    if (Marker(*it)) {
      r.begin = std::next(it);
      r.has_expected = true;
      r.expected_seq = uint16_t(Seq(*it) + 1);
      break;
    }
  }
  return r;
}

size_t CVideoUnpacker2_NoTs::FrameStarts() const {
  if (packets_.empty()) return 0;
  size_t starts = 1;
  // The last packet's marker is left out, since no queued frame starts after it: 5, 6 with marker
  // counts 1, and adding 7 makes 2.
  for (auto it = packets_.begin(); std::next(it) != packets_.end(); ++it) starts += Marker(*it);
  return starts;
}

// Needs a non-empty list. Returns false only when the frame was kept for a retry.
bool CVideoUnpacker2_NoTs::EmitOldest(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out,
                                      bool keep_on_no_buffer) {
  const Range f = OldestFrame();
  VideoFrameRecord rec;
  const int r = AssembleFrame(plugin_.get(), f.begin, f.end, Timestamp(*f.begin), f.has_expected,
                              f.expected_seq, pool, &rec);
  if (r == kDepacketizeNoBuffer && keep_on_no_buffer) return false;
  const CSimpleBuffer* last = *std::prev(f.end);
  if (r != kDepacketizeNoBuffer) {
    out->push_back(std::move(rec));
    has_output_ = true;
    last_output_seq_ = Seq(last);
  }
  has_expected_ = true;
  // Must be read before the loop below releases the packet that last points to.
  expected_seq_ = NextSeqAfter(last);
  for (auto it = f.begin; it != f.end;) {
    (*it)->ReleaseBuffer();
    it = packets_.erase(it);
  }
  return true;
}

void CVideoUnpacker2_NoTs::GetFrames(CSimpleBufferPool* pool, std::vector<VideoFrameRecord>* out) {
  if (!out || !plugin_ || packets_.empty()) return;
  const Range newest = NewestFrame();
  if (CheckFrame(plugin_.get(), newest.begin, newest.end, newest.has_expected,
                 newest.expected_seq) == kFollowsOn) {
    while (!packets_.empty()) EmitOldest(pool, out, false);
    return;
  }
  while (FrameStarts() > 2) EmitOldest(pool, out, false);
  while (!packets_.empty()) {
    const Range f = OldestFrame();
    // A run without a marker bit never ends a frame by itself: past the size cap it is lost.
    if (static_cast<size_t>(std::distance(f.begin, f.end)) > kVideoMaxPacketsPerFrame) {
      // CheckFrame rejects a run this long, so it leaves as a record without buffers and the loop
      // goes on with what follows.
      EmitOldest(pool, out, false);
      continue;
    }
    if (CheckFrame(plugin_.get(), f.begin, f.end, f.has_expected, f.expected_seq) != kFollowsOn)
      break;
    if (!EmitOldest(pool, out, true)) break;
  }
}

}  // namespace Morvia
