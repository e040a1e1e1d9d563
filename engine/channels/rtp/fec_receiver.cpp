/*
 * Keeps recent media and FEC packets and rebuilds lost media once a group has k packets of either
 * kind. Media enter through ProcessMedia, which closes a block when all of it has arrived, and FEC
 * through ProcessFec, which opens groups; whichever packet makes the count reach k leads to
 * FinishGroup. The media_ map and the groups' fec maps hold one buffer reference per entry,
 * dropped when the entry goes. done_groups_ and seen_media_ remember closed groups and seen
 * numbers, so that late packets do not reopen them, until Prune ages them out.
 */
#include "engine/channels/rtp/fec_receiver.h"

#include <algorithm>
#include <cstring>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {
namespace {

constexpr int kPruneEvery = 1000;
constexpr uint16_t kKeepDistance = 1000;
// Smaller than the media distance, so media of a group kept behind the current number are not
// pruned from under its media_count.
constexpr uint16_t kGroupKeepDistance = 990;

// Forward distance modulo 2^16: from 65530 to 4 is 10.
uint16_t Dist(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }

// At least `d` away in both directions, modulo 2^16.
bool Far(uint16_t x, uint16_t n, uint16_t d) { return Dist(n, x) >= d && Dist(x, n) >= d; }

bool InRange(uint16_t seq, uint16_t base, int k) { return Dist(base, seq) < k; }

}  // namespace

// Groups go first, taking the media in their ranges with them; the last loop releases what no
// group covered.
ClientRtpPacketProcess::~ClientRtpPacketProcess() {
  while (!groups_.empty()) DeleteGroup(groups_.begin());
  for (auto& [seq, b] : media_) b->ReleaseBuffer();
}

// Returns 0 for a handled or ignored packet and 1 for a rejected one. The caller keeps its own
// reference; stored packets get an extra one. Buffers added to *out are not released here, so that
// duty passes to the caller.
int ClientRtpPacketProcess::ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPool* pool,
                                          std::vector<CSimpleBuffer*>* out) {
  if (packet == nullptr || out == nullptr) return 1;
  const uint8_t* data = packet->Data();
  const size_t length = packet->UsedLength();
  if (!rtp_is_valid_packet(length, data)) return 1;
  const uint8_t pt = rtp_get_payload_type(data);
  if (pt == fec_pt_) {
    FecHeader h;
    if (!fec_parse_packet(data, length, &h)) return 1;
    return ProcessFec(packet, h, pool, out);
  }
  if (pt != 98 && pt != 99) return 1;
  return ProcessMedia(packet, rtp_get_sequence_number(data), pt, pool, out);
}

int ClientRtpPacketProcess::ProcessMedia(CSimpleBuffer* packet, uint16_t seq, uint8_t pt,
                                         CSimpleBufferPool* pool,
                                         std::vector<CSimpleBuffer*>* out) {
  const uint8_t* data = packet->Data();
  const size_t length = packet->UsedLength();
  if (length > kFecMaxPacket) return 1;
  size_t es = 0;
  const uint8_t* e = rtp_find_element(length, data, pt == 98 ? 3 : 4, &es);
  bool prot, start, end;
  if (pt == 98) {
    if (!rtp_hdrext_id3_is_valid(e, es)) return 1;
    RtpFrameInfo f;
    rtp_hdrext_read_id3(e, &f);
    prot = f.fec_protected, start = f.fec_block_start, end = f.fec_block_end;
  } else {
    if (!rtp_hdrext_id4_is_valid(e, es)) return 1;
    RtpAsFrameInfo f;
    rtp_hdrext_read_id4(e, &f);
    prot = f.fec_protected, start = f.fec_block_start, end = f.fec_block_end;
  }
  // seen_media_ outlives the stored buffer, so a duplicate arriving after its group closed is
  // neither stored nor counted twice.
  if (!prot || seen_media_.count(seq)) return 0;
  Prune(seq);

  packet->AddRefBuffer();
  auto [it, inserted] = media_.emplace(seq, packet);
  if (!inserted) {
    it->second->ReleaseBuffer();
    it->second = packet;
  }
  seen_media_.insert(seq);
  if (start) block_starts_.insert(seq);
  if (end) block_ends_.insert(seq);
  // This comes before the group check: a block completed by this packet removes its group, so
  // nothing is rebuilt needlessly.
  CompleteBlock(seq);

  auto g = GroupFor(seq);
  if (g != groups_.end() && InRange(seq, g->second.base, g->second.k)) {
    g->second.media_count++;
    if (g->second.media_count + static_cast<int>(g->second.fec.size()) >= g->second.k) {
      FinishGroup(g->first, pool, out);
    }
  }
  return 0;
}

// The group whose range may hold `seq`: base equal to it, else the greatest base below it,
// else (every base above it, across the wrap) the greatest base of all.
std::map<uint16_t, ClientRtpPacketProcess::Group>::iterator ClientRtpPacketProcess::GroupFor(
    uint16_t seq) {
  if (groups_.empty()) return groups_.end();
  auto it = groups_.upper_bound(seq);
  // With bases 100 and 65530 and seq 5, nothing is at or below 5, so the answer is 65530, from
  // before the wrap.
  if (it == groups_.begin()) return std::prev(groups_.end());
  return std::prev(it);
}

void ClientRtpPacketProcess::CompleteBlock(uint16_t seq) {
  if (block_starts_.empty() || block_ends_.empty()) return;
  auto s = block_starts_.upper_bound(seq);
  // Takes the nearest start at or before seq and the nearest end at or after it, each wrapping
  // round its set. Start 65534 and end 1 give a span of 4.
  const uint16_t start = s == block_starts_.begin() ? *block_starts_.rbegin() : *std::prev(s);
  auto e = block_ends_.lower_bound(seq);
  const uint16_t end = e == block_ends_.end() ? *block_ends_.begin() : *e;
  const size_t span = static_cast<size_t>(Dist(start, end)) + 1;
  if (Dist(start, seq) >= span || span > media_.size()) return;
  for (size_t i = 0; i < span; i++) {
    if (!media_.count(static_cast<uint16_t>(start + i))) return;
  }
  block_starts_.erase(start);
  block_ends_.erase(end);
  for (size_t i = 0; i < span; i++) {
    auto it = media_.find(static_cast<uint16_t>(start + i));
    it->second->ReleaseBuffer();
    media_.erase(it);
  }
  auto g = groups_.find(start);
  if (g != groups_.end()) DeleteGroup(g);
  // Later FEC packets for this base find it done and are dropped, since nothing is left to repair.
  done_groups_.insert(start);
}

int ClientRtpPacketProcess::ProcessFec(CSimpleBuffer* packet, const FecHeader& h,
                                       CSimpleBufferPool* pool, std::vector<CSimpleBuffer*>* out) {
  const bool done = done_groups_.count(h.base) > 0;
  auto it = groups_.end();
  if (!done) {
    it = groups_.find(h.base);
    if (it == groups_.end()) {
      if (groups_.size() >= kFecMaxLiveGroups) EvictFarthestGroup(h.base);
      Group g;
      g.base = h.base;
      g.k = h.k;
      g.m = h.m;
      g.ssrc = rtp_get_ssrc(packet->Data());
      // Media that came before the group's first FEC packet are counted here; ProcessMedia counts
      // those that follow.
      for (int i = 0; i < h.k; i++)
        g.media_count += media_.count(static_cast<uint16_t>(h.base + i));
      it = groups_.emplace(h.base, std::move(g)).first;
    }
  }
  Prune(h.base);
  if (done) return 0;
  it = groups_.find(h.base);  // pruning may have removed it
  if (it == groups_.end()) return 0;
  Group& g = it->second;
  // Later packets must describe the group as its first FEC packet did.
  if (h.k != g.k || h.m != g.m || h.index >= g.m || g.fec.count(h.index)) return 1;
  packet->AddRefBuffer();
  g.fec.emplace(h.index, packet);
  if (g.media_count + static_cast<int>(g.fec.size()) >= g.k) FinishGroup(h.base, pool, out);
  return 0;
}

// base must be a copy: ProcessMedia passes the key of the map node that DeleteGroup frees, and it
// is used once more afterwards. The group closes even when Rebuild delivers nothing.
void ClientRtpPacketProcess::FinishGroup(uint16_t base, CSimpleBufferPool* pool,
                                         std::vector<CSimpleBuffer*>* out) {
  auto it = groups_.find(base);
  if (it == groups_.end()) return;
  Rebuild(it->second, pool, out);
  DeleteGroup(it);
  done_groups_.insert(base);
}

void ClientRtpPacketProcess::Rebuild(const Group& g, CSimpleBufferPool* pool,
                                     std::vector<CSimpleBuffer*>* out) {
  const int k = g.k;
  // rows, row_lengths and length_rows run parallel to present: media first, by index, then FEC as
  // k + index. With k = 4, media 1 lost and FEC index 1 at hand, present is 0, 2, 3, 5.
  std::vector<const uint8_t*> rows;
  std::vector<size_t> row_lengths;
  std::vector<const uint8_t*> length_rows;
  std::vector<uint8_t> be_lengths(2 * k);
  std::vector<int> present, missing;
  for (int i = 0; i < k; i++) {
    auto it = media_.find(static_cast<uint16_t>(g.base + i));
    if (it == media_.end()) {
      missing.push_back(i);
      continue;
    }
    const size_t len = it->second->UsedLength();
    if (len > kFecMaxPacket) return;
    be_lengths[2 * i] = static_cast<uint8_t>(len >> 8);
    be_lengths[2 * i + 1] = static_cast<uint8_t>(len);
    present.push_back(i);
    rows.push_back(it->second->Data());
    row_lengths.push_back(len);
    length_rows.push_back(&be_lengths[2 * i]);
  }
  if (missing.empty() || pool == nullptr) return;
  std::vector<FecHeader> parsed;
  for (const auto& [index, buffer] : g.fec) {
    if (static_cast<int>(present.size()) == k) break;
    FecHeader h;
    if (!fec_parse_packet(buffer->Data(), buffer->UsedLength(), &h)) return;
    present.push_back(k + index);
    rows.push_back(h.parity);
    row_lengths.push_back(h.parity_length);
    parsed.push_back(h);
  }
  if (static_cast<int>(present.size()) < k) return;
  // The protected-length fields: big-endian, at a stable address inside each FEC packet.
  std::vector<uint8_t> fec_lengths(2 * parsed.size());
  for (size_t i = 0; i < parsed.size(); i++) {
    fec_lengths[2 * i] = static_cast<uint8_t>(parsed[i].protected_length >> 8);
    fec_lengths[2 * i + 1] = static_cast<uint8_t>(parsed[i].protected_length);
    length_rows.push_back(&fec_lengths[2 * i]);
  }
  // The code must have the sender's dimensions, k + m rows for k media, and the matrix serves both
  // decode calls below.
  if (rs_codec_get(&coder_, k + g.m, k) != 0) return;
  if (rs_build_decode_matrix(&coder_, present.data()) != 0) return;

  const size_t longest = *std::max_element(row_lengths.begin(), row_lengths.end());
  std::vector<CSimpleBuffer*> rebuilt;
  std::vector<uint8_t*> outputs;
  for (size_t i = 0; i < missing.size(); i++) {
    CSimpleBuffer* b = pool->GetBuffer(std::max(longest, kFecMaxPacket));
    // A pool that runs dry makes the sizes differ, so ok turns false and the buffers already taken
    // are released.
    if (b == nullptr) break;
    rebuilt.push_back(b);
    outputs.push_back(b->Data());
  }
  std::vector<uint8_t> decoded_lengths(2 * missing.size());
  std::vector<uint8_t*> length_outputs(missing.size());
  for (size_t i = 0; i < missing.size(); i++) length_outputs[i] = &decoded_lengths[2 * i];
  const int count = static_cast<int>(missing.size());
  bool ok = rebuilt.size() == missing.size() &&
            rs_decode_missing(&coder_, rows.data(), row_lengths.data(), missing.data(), count,
                              outputs.data()) == 0 &&
            rs_decode_missing_fixed(&coder_, length_rows.data(), 2, missing.data(), count,
                                    length_outputs.data()) == 0;
  for (size_t i = 0; ok && i < missing.size(); i++) {
    const size_t len = decoded_lengths[2 * i] << 8 | decoded_lengths[2 * i + 1];
    // Parity spans the longest media packet, so a length above the longest row marks a failed
    // recovery. The missing packets are delivered all together or not at all.
    if (len > kFecMaxPacket || len > longest) ok = false;
    rebuilt[i]->SetUsedLength(static_cast<uint32_t>(len));
  }
  if (!ok) {
    for (CSimpleBuffer* b : rebuilt) b->ReleaseBuffer();
    return;
  }
  out->insert(out->end(), rebuilt.begin(), rebuilt.end());
}

// Media of the range go as well, since they were kept just for rebuilding. The map entry is erased
// last because the loops read through it.
void ClientRtpPacketProcess::DeleteGroup(std::map<uint16_t, Group>::iterator it) {
  for (auto& [index, b] : it->second.fec) b->ReleaseBuffer();
  for (int i = 0; i < it->second.k && !media_.empty(); i++) {
    auto m = media_.find(static_cast<uint16_t>(it->second.base + i));
    if (m != media_.end()) {
      m->second->ReleaseBuffer();
      media_.erase(m);
    }
  }
  groups_.erase(it);
}

// A full table drops the group farthest behind the newest base.
void ClientRtpPacketProcess::EvictFarthestGroup(uint16_t current) {
  auto victim = groups_.begin();
  uint16_t worst = 0;
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    const uint16_t behind = Dist(it->first, current);
    if (behind >= worst) {
      worst = behind;
      victim = it;
    }
  }
  DeleteGroup(victim);
}

void ClientRtpPacketProcess::Prune(uint16_t current) {
  // The sweep runs on every 1001st call, as the counter climbs to 1000 first.
  if (cleanup_counter_ < kPruneEvery) {
    cleanup_counter_++;
    return;
  }
  cleanup_counter_ = 0;
  for (auto it = groups_.begin(); it != groups_.end();) {
    auto next = std::next(it);
    // With current 5000, base 4000 is 1000 behind and goes; 4100 stays.
    if (Far(it->first, current, kGroupKeepDistance)) {
      const uint16_t key = it->first;
      DeleteGroup(it);
      next = groups_.upper_bound(key);  // deleting may drop media, never other groups
    }
    it = next;
  }
  auto prune_set = [&](std::set<uint16_t>& s) {
    std::erase_if(s, [&](uint16_t x) { return Far(x, current, kKeepDistance); });
  };
  // Without this, numbers remembered from one round of the 16-bit sequence would make new packets
  // of the next look like duplicates.
  prune_set(done_groups_);
  prune_set(seen_media_);
  prune_set(block_starts_);
  prune_set(block_ends_);
  for (auto it = media_.begin(); it != media_.end();) {
    if (Far(it->first, current, kKeepDistance)) {
      it->second->ReleaseBuffer();
      it = media_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace Morvia
