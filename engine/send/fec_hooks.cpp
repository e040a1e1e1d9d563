/*
 * Turns loss reports into a loss level and builds the FEC packets for the groups marked in a list
 * of RTP packets. The caller owns the state, a FecSendContext, which both the video and the
 * screen-share forms use. The update calls keep a decaying maximum of the loss and store the
 * level, and the protect calls read that level together with a packet or fixed level to find each
 * group's parity count in a table. Both protect calls run through one routine that differs only in
 * the element carrying the group bits and in whether a fixed level counts.
 */
#include "engine/send/fec_hooks.h"

#include <algorithm>
#include <vector>

#include "engine/channels/rtp/fec_send.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/video_frame.h"

namespace Morvia {

namespace {

constexpr uint32_t kLossWindowMs = 10000;

// Answers 0 when the packet or its element is refused, so such a packet counts as neither start
// nor end of a group. The element's check has to come before e[1] is read.
uint8_t GroupBits(const uint8_t* packet, size_t length, uint8_t element) {
  if (!packet || !rtp_is_valid_packet(length, packet)) return 0;
  size_t size = 0;
  const uint8_t* e = rtp_find_element(length, packet, element, &size);
  const bool valid =
      element == 3 ? rtp_hdrext_id3_is_valid(e, size) : rtp_hdrext_id4_is_valid(e, size);
  return valid ? e[1] : 0;
}

// Has to run after each change of largest_loss or high_loss, since loss_level is stored and not
// worked out on reading.
void DeriveLossLevel(FecSendContext* ctx) {
  uint8_t level = fec_level_from_value(ctx->largest_loss);
  if (!ctx->high_loss && level > 3) level = 3;
  ctx->loss_level = level;
}

struct FecGroupSpan {
  size_t first;
  size_t last;
};

}  // namespace

// A fixed_level of 128 or more, such as this 255, means that none is set. The loss maxima need no
// value here because the first report sets them while tracking is false.
void FecSendHooks::InitDefaults(FecSendContext* ctx) {
  ctx->fec_payload_type = kFecDefaultPayloadType;
  ctx->tracking = false;
  ctx->loss_level = 0;
  ctx->high_loss = false;
  ctx->fixed_level = 255;
}

void FecSendHooks::Clear(FecSendContext* ctx) {
  ctx->fec_payload_type = 0;
  ctx->tracking = false;
  ctx->largest_loss = 0;
}

bool FecSendHooks::SetPayloadType(FecSendContext* ctx, uint8_t payload_type) {
  // The RTP payload type field has seven bits, so 127 is the largest value.
  if (payload_type >= 128) return false;
  ctx->fec_payload_type = payload_type;
  return true;
}

// The maximum holds for a window of 10 s and then gives way to the runner-up seen since it was
// set. With reports of 40 at 0 ms, 20 at 4000 ms and 10 at 10001 ms, the last one lowers
// largest_loss from 40 to 20.
uint8_t FecSendHooks::UpdateLossLevel(FecSendContext* ctx, uint32_t now_ms, uint16_t loss) {
  if (!ctx->tracking) {
    ctx->tracking = true;
    ctx->largest_loss = loss;
    ctx->second_loss = 0;
    ctx->window_start = ctx->average_start = now_ms;
    ctx->loss_sum = loss;
    ctx->report_count = 1;
    DeriveLossLevel(ctx);
    return ctx->loss_level;
  }
  ctx->loss_sum += loss;
  ++ctx->report_count;
  if (loss > ctx->largest_loss) {
    ctx->largest_loss = loss;
    // The runner-up restarts with each new maximum, so it covers only reports that came after it.
    ctx->second_loss = 0;
    ctx->window_start = now_ms;
    DeriveLossLevel(ctx);
  } else if (loss > ctx->second_loss) {
    // A report equal to the maximum lands here too, which keeps the level for another window if
    // that loss goes on.
    ctx->second_loss = loss;
  }
  if (now_ms - ctx->window_start > kLossWindowMs) {
    ctx->largest_loss = ctx->second_loss;
    ctx->second_loss = 0;
    ctx->window_start = now_ms;
    DeriveLossLevel(ctx);
  }
  // At least 11 reports are needed, so a few bad ones cannot lift the cap on the level. The
  // division drops the fraction: a sum of 1660 over 11 reports gives 150, which is not high, while
  // 1661 gives 151.
  if (now_ms - ctx->average_start > kLossWindowMs && ctx->report_count > 10) {
    ctx->high_loss = ctx->loss_sum / ctx->report_count > 150;
    ctx->average_start = now_ms;
    ctx->loss_sum = 0;
    ctx->report_count = 0;
    DeriveLossLevel(ctx);
  }
  return ctx->loss_level;
}

bool FecSendHooks::IsGroupStart(const uint8_t* packet, size_t length) {
  return (GroupBits(packet, length, 3) & 0x08) != 0;
}

bool FecSendHooks::IsGroupEnd(const uint8_t* packet, size_t length) {
  return (GroupBits(packet, length, 3) & 0x04) != 0;
}

bool FecSendHooks::IsAsGroupStart(const uint8_t* packet, size_t length) {
  return (GroupBits(packet, length, 4) & 0x08) != 0;
}

bool FecSendHooks::IsAsGroupEnd(const uint8_t* packet, size_t length) {
  return (GroupBits(packet, length, 4) & 0x04) != 0;
}

void FecSendHooks::InitAsDefaults(FecSendContext* ctx) {
  ctx->fec_payload_type = kFecDefaultPayloadType;
  ctx->tracking = false;
  ctx->largest_loss = ctx->second_loss = 0;
  ctx->loss_level = 0;
}

// Takes loss and time in the opposite order to UpdateLossLevel. The first report only starts the
// window and leaves the level as it was, and no cap at 3 applies here.
uint8_t FecSendHooks::UpdateAsLossLevel(FecSendContext* ctx, uint16_t loss, uint32_t now_ms) {
  // Brings the finer scale down to that of the level lookup: 400 becomes 100.
  const uint16_t v = loss >> 2;
  if (!ctx->tracking) {
    ctx->tracking = true;
    ctx->largest_loss = v;
    ctx->window_start = now_ms;
    return ctx->loss_level;
  }
  if (v > ctx->largest_loss) {
    ctx->largest_loss = v;
    ctx->window_start = now_ms;
    ctx->second_loss = 0;
  } else if (v > ctx->second_loss) {
    ctx->second_loss = v;
  }
  if (now_ms - ctx->window_start > kLossWindowMs) {
    ctx->largest_loss = ctx->second_loss;
    ctx->second_loss = 0;
    ctx->window_start = now_ms;
  }
  ctx->loss_level = fec_level_from_value(ctx->largest_loss);
  return ctx->loss_level;
}

// Repeats the choice of table and level that ProtectGroups makes for the video form, so the two
// must change together.
int FecSendHooks::ParityCount(const FecSendContext* ctx, int k, uint8_t packet_level) {
  if (!ctx || k < 1 || k > kFecMaxK) return 0;
  const bool fixed = ctx->fixed_level < 128;
  const FecProtectionTable& table = fixed ? fec_table_fixed() : fec_table_measured();
  return int(fec_table_column_sum(table, fixed ? ctx->fixed_level : packet_level, k,
                                  ctx->loss_level));
}

bool FecSendHooks::Protect(FecSendContext* ctx, const RtpPacketList& packets,
                           CSimpleBufferPool* pool, RtpPacketList* fec) {
  return ProtectGroups(ctx, packets, pool, fec, false);
}

bool FecSendHooks::ProtectAs(FecSendContext* ctx, const RtpPacketList& packets,
                             CSimpleBufferPool* pool, RtpPacketList* fec) {
  return ProtectGroups(ctx, packets, pool, fec, true);
}

bool FecSendHooks::ProtectGroups(FecSendContext* ctx, const RtpPacketList& packets,
                                 CSimpleBufferPool* pool, RtpPacketList* fec, bool screen) {
  // An empty list is a success even without a context, pool or output list; with packets, a
  // missing one is a failure.
  if (!ctx || !pool || !fec || packets.empty()) return packets.empty();
  const auto is_start = screen ? &IsAsGroupStart : &IsGroupStart;
  const auto is_end = screen ? &IsAsGroupEnd : &IsGroupEnd;
  std::vector<FecGroupSpan> groups;
  bool started = false;
  size_t first = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint8_t* data = packets[i]->Data();
    const size_t length = packets[i]->UsedLength();
    // A second start before an end drops the group begun earlier. A packet with both bits forms a
    // group of one, and a group still open when the list ends gets no FEC.
    if (is_start(data, length)) {
      started = true;
      first = i;
    }
    if (started && is_end(data, length)) {
      groups.push_back({first, i});
      started = false;
    }
  }
  if (groups.empty()) return true;

  const CSimpleBuffer* head = packets.front();
  const bool fixed = !screen && ctx->fixed_level < 128;
  uint8_t packet_level = 0;
  // The first packet of the list, not of each group, gives the level for all groups.
  if (!fixed &&
      fec_read_level_from_extension(ctx, &packet_level, head->Data(), head->UsedLength()) != 0)
    return false;
  const int level = fixed ? ctx->fixed_level : packet_level;
  const FecProtectionTable& table = fixed ? fec_table_fixed() : fec_table_measured();

  bool all = true;
  for (const FecGroupSpan& g : groups) {
    const size_t k = g.last - g.first + 1;
    if (k > size_t(kFecMaxK)) {
      all = false;
      continue;
    }
    // The sequence numbers must run without a gap over the group.
    const uint16_t base = rtp_get_sequence_number(packets[g.first]->Data());
    // The cast keeps the distance right when the 16-bit number wraps: from 65534 to 1 it is 3,
    // which fits a group of 4.
    if (uint16_t(rtp_get_sequence_number(packets[g.last]->Data()) - base) != k - 1) {
      all = false;
      continue;
    }
    const int m = int(fec_table_column_sum(table, level, int(k), ctx->loss_level));
    // A count of zero means the levels ask for no protection, which is not a failure.
    if (m == 0) continue;
    // Every FEC buffer of the group first: the builder needs all of them.
    RtpPacketList group_fec;
    for (int i = 0; i < m; ++i) {
      CSimpleBuffer* b = pool->GetBuffer(kRtpPacketBuffer);
      if (!b) break;
      group_fec.push_back(b);
    }
    if (group_fec.size() != size_t(m)) {
      ReleasePacketList(&group_fec);
      all = false;
      continue;
    }
    std::vector<const uint8_t*> media(k);
    std::vector<size_t> lengths(k);
    for (size_t i = 0; i < k; ++i) {
      media[i] = packets[g.first + i]->Data();
      lengths[i] = packets[g.first + i]->UsedLength();
    }
    std::vector<uint8_t*> out(static_cast<size_t>(m));
    std::vector<size_t> sizes(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) out[size_t(i)] = group_fec[size_t(i)]->Data();
    int built = 0;
    if (fec_build_packets(ctx, table, level, media.data(), lengths.data(), int(k), ctx->loss_level,
                          ctx->fec_payload_type, out.data(), m, kRtpPacketBuffer, sizes.data(),
                          &built) != 0 ||
        built != m) {
      ReleasePacketList(&group_fec);
      all = false;
      continue;
    }
    for (int i = 0; i < m; ++i) group_fec[size_t(i)]->SetUsedLength(uint32_t(sizes[size_t(i)]));
    // Only complete groups get here. Groups already appended stay in *fec when a later one fails,
    // so a false answer can still come with packets to handle.
    fec->insert(fec->end(), group_fec.begin(), group_fec.end());
  }
  return all;
}

}  // namespace Morvia
