/*
 * Turns a group size and a protection level into a list of FEC classes and has the group's FEC
 * packets built from it. The counts are kept at five group sizes per row and spread over k = 1 to
 * 64 once, on first use, into tables that live until the program ends. A caller gets table and
 * level from fec_table_for and passes both to fec_build_packets, which reads column k - 1 and
 * hands the classes to fec_build_group.
 */
#include "engine/channels/rtp/fec_send.h"

#include <array>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {

namespace {

// The tables are tuning: counts at k = 1, 10, 20, 40 and 64 per row, linear in between.
struct FecAnchorRow {
  uint8_t at[5];
};
using FecAnchorLevel = std::array<FecAnchorRow, kFecTableRows>;
constexpr int kFecAnchorK[5] = {1, 10, 20, 40, 64};

// Table A's own levels: 0 protects most, 3 least.
constexpr FecAnchorLevel kMeasuredAnchors[4] = {
    {{{0, 1, 2, 2, 3}, {1, 1, 1, 2, 2}, {0, 1, 2, 3, 5}, {1, 1, 2, 3, 4}, {0, 2, 2, 5, 7},
      {1, 3, 6, 9, 14}}},
    {{{0, 1, 1, 1, 2}, {1, 1, 1, 2, 2}, {0, 1, 2, 2, 4}, {1, 1, 2, 3, 4}, {0, 2, 2, 4, 6},
      {1, 2, 5, 8, 13}}},
    {{{0, 0, 1, 1, 1}, {0, 1, 1, 1, 1}, {0, 1, 1, 2, 3}, {1, 1, 1, 2, 3}, {0, 1, 2, 4, 5},
      {1, 2, 4, 7, 11}}},
    {{{0, 0, 0, 0, 0}, {0, 0, 0, 1, 1}, {0, 0, 1, 1, 3}, {0, 1, 1, 2, 3}, {0, 1, 1, 3, 4},
      {0, 1, 3, 6, 10}}},
};
// The fixed levels 0-6, from most to least protection.
constexpr FecAnchorLevel kFixedAnchors[7] = {
    {{{0, 1, 2, 3, 5}, {0, 1, 1, 2, 2}, {1, 1, 2, 3, 5}, {0, 1, 1, 3, 5}, {0, 0, 2, 3, 3},
      {1, 3, 5, 9, 14}}},
    {{{0, 1, 2, 3, 4}, {0, 1, 1, 2, 2}, {1, 1, 2, 3, 4}, {0, 1, 1, 2, 4}, {0, 0, 2, 3, 3},
      {1, 3, 5, 8, 12}}},
    {{{0, 1, 1, 2, 4}, {0, 1, 1, 1, 2}, {1, 1, 1, 2, 4}, {0, 1, 1, 2, 3}, {0, 0, 1, 2, 3},
      {1, 2, 4, 7, 11}}},
    {{{0, 1, 1, 2, 3}, {0, 0, 1, 1, 2}, {1, 1, 1, 2, 3}, {0, 1, 1, 2, 3}, {0, 0, 1, 2, 2},
      {1, 2, 4, 6, 9}}},
    {{{0, 0, 1, 1, 2}, {0, 0, 1, 1, 1}, {0, 1, 1, 2, 3}, {0, 1, 1, 1, 2}, {0, 0, 1, 1, 2},
      {1, 2, 3, 5, 8}}},
    {{{0, 0, 1, 1, 2}, {0, 0, 0, 1, 1}, {0, 1, 1, 1, 2}, {0, 0, 1, 1, 2}, {0, 0, 1, 1, 1},
      {1, 1, 2, 4, 6}}},
    {{{0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}, {0, 0, 1, 1, 1}, {0, 0, 1, 1, 1}, {0, 0, 0, 1, 1},
      {1, 1, 2, 3, 5}}},
};

// Finds the two anchors around k and interpolates in integers; the added half divisor does the
// rounding. Measured level 0, row 5, k = 15 lies between 3 at k = 10 and 6 at k = 20: (2 * (3 * 10
// + 3 * 5) + 10) / 20 = 5, from an exact 4.5. seg stops at 3, so k1 is at most the last anchor,
// 64.
void ExpandFecLevel(const FecAnchorLevel& anchors, uint8_t (&out)[kFecTableRows][kFecMaxK]) {
  for (int r = 0; r < kFecTableRows; ++r) {
    for (int k = 1; k <= kFecMaxK; ++k) {
      int seg = 0;
      while (seg < 3 && k > kFecAnchorK[seg + 1]) ++seg;
      const int k0 = kFecAnchorK[seg], k1 = kFecAnchorK[seg + 1];
      const int v0 = anchors[r].at[seg], v1 = anchors[r].at[seg + 1];
      // Rounded to nearest: the anchors themselves come out exactly.
      out[r][k - 1] = uint8_t((2 * (v0 * (k1 - k0) + (v1 - v0) * (k - k0)) + (k1 - k0)) /
                              (2 * (k1 - k0)));
    }
  }
}

// The two table members point into this object's own arrays. A copy would still point into the
// original, so the single instance is handed out by reference.
struct FecTables {
  uint8_t measured[8][kFecTableRows][kFecMaxK];
  uint8_t fixed[7][kFecTableRows][kFecMaxK];
  FecProtectionTable measured_table{8, measured};
  FecProtectionTable fixed_table{7, fixed};
  FecTables() {
    for (int l = 0; l < 4; ++l) ExpandFecLevel(kMeasuredAnchors[l], measured[l]);
    for (int l = 0; l < 7; ++l) ExpandFecLevel(kFixedAnchors[l], fixed[l]);
    // A 3-bit level has eight values and four are used by the measured rows, so only the fixed
    // levels 0-3 fit behind them.
    for (int l = 0; l < 4; ++l) ExpandFecLevel(kFixedAnchors[l], measured[4 + l]);
  }
};

const FecTables& FecSendTables() {
  static const FecTables tables;
  return tables;
}

}  // namespace

const FecProtectionTable& fec_table_measured() { return FecSendTables().measured_table; }
const FecProtectionTable& fec_table_fixed() { return FecSendTables().fixed_table; }

uint32_t fec_table_column_sum(const FecProtectionTable& table, int level, int k, int rows) {
  // rows is the last row included, not a count. A value past the last row sums the whole column, a
  // negative one gives 0.
  if (level < 0 || level >= table.levels || k < 1 || k > kFecMaxK || rows < 0) return 0;
  uint32_t sum = 0;
  for (int r = 0; r <= rows && r < kFecTableRows; ++r) sum += table.counts[level][r][k - 1];
  return sum;
}

const FecProtectionTable& fec_table_for(const FecSendContext& ctx, int* level) {
  // Levels 7 to 127 also pick the fixed table, which has no such rows; fec_build_packets then
  // refuses them.
  const bool fixed = ctx.fixed_level < 128;
  *level = fixed ? ctx.fixed_level : ctx.packet_level;
  return fixed ? fec_table_fixed() : fec_table_measured();
}

int fec_build_packets(FecSendContext* ctx, const FecProtectionTable& table, int level,
                      const uint8_t* const* media, const size_t* lengths, int k, int class_limit,
                      uint8_t fec_payload_type, uint8_t* const* out, int out_count,
                      size_t out_capacity, size_t* out_sizes, int* out_m) {
  if (out_m) *out_m = 0;
  if (!ctx || !media || !lengths || k < 1 || k > kFecMaxK) return 1;
  size_t e1_size = 0;
  const uint8_t* e1 = rtp_find_element(lengths[0], media[0], 1, &e1_size);
  if (!rtp_hdrext_id1_is_valid(e1, e1_size)) return 1;
  if (level < 0 || level >= table.levels) return 1;
  uint8_t classes[kFecMaxM];
  int m = 0;
  // Classes come out in rising order, one entry per packet. Counts 0, 1, 0, 1, 0, 1 give m = 3 and
  // classes 1, 3, 5.
  for (int r = 0; r <= class_limit && r < kFecTableRows; ++r) {
    for (int i = 0; i < table.counts[level][r][k - 1]; ++i) {
      if (m == kFecMaxM) return 1;
      classes[m++] = uint8_t(r);
    }
  }
  // Set before the buffer check, so a caller with too few buffers learns how many it needs. The
  // earlier failures leave 0.
  if (out_m) *out_m = m;
  if (m > out_count) return 1;
  return fec_build_group(ctx, media, lengths, k, m, classes, fec_payload_type, out, out_capacity,
                         out_sizes);
}

}  // namespace Morvia
