/*
 * Checks the expanded protection tables and the packets built from them. The first test compares
 * the tables with literal counts at the five anchor sizes, then checks properties that must hold
 * at every k. The second sends one media packet through fec_table_for and fec_build_packets and
 * reads class and header back from each FEC packet, then tries a lower class limit, a fixed level,
 * too few buffers and a level beyond the table.
 */
#include "engine/channels/rtp/fec_send.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {
namespace {

TEST(FecSendTables, TellingRowsAndShape) {
  struct Case {
    const FecProtectionTable* table;
    int level;
    uint8_t rows[6][5];
  } cases[] = {
      {&fec_table_measured(), 0,
       {{0, 1, 2, 2, 3}, {1, 1, 1, 2, 2}, {0, 1, 2, 3, 5}, {1, 1, 2, 3, 4}, {0, 2, 2, 5, 7},
        {1, 3, 6, 9, 14}}},
      {&fec_table_measured(), 3,
       {{0, 0, 0, 0, 0}, {0, 0, 0, 1, 1}, {0, 0, 1, 1, 3}, {0, 1, 1, 2, 3}, {0, 1, 1, 3, 4},
        {0, 1, 3, 6, 10}}},
      {&fec_table_fixed(), 0,
       {{0, 1, 2, 3, 5}, {0, 1, 1, 2, 2}, {1, 1, 2, 3, 5}, {0, 1, 1, 3, 5}, {0, 0, 2, 3, 3},
        {1, 3, 5, 9, 14}}},
  };
  // The group sizes at which the counts are given exactly; those between them are interpolated and
  // covered only by the general checks below.
  const int ks[5] = {1, 10, 20, 40, 64};
  for (const Case& c : cases) {
    for (int r = 0; r < 6; ++r)
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(c.table->counts[c.level][r][ks[i] - 1], c.rows[r][i])
            << "level " << c.level << " row " << r << " k " << ks[i];
  }
  EXPECT_EQ(fec_table_measured().levels, 8);
  EXPECT_EQ(fec_table_fixed().levels, 7);
  // The measured table's levels 4-7 are the fixed table's 0-3.
  for (int l = 0; l < 4; ++l)
    for (int r = 0; r < 6; ++r)
      for (int k = 0; k < kFecMaxK; ++k)
        EXPECT_EQ(fec_table_measured().counts[4 + l][r][k], fec_table_fixed().counts[l][r][k]);
  // Every group stays within 64 FEC packets and counts never fall as groups grow.
  for (const FecProtectionTable* t : {&fec_table_measured(), &fec_table_fixed()}) {
    for (int l = 0; l < t->levels; ++l) {
      for (int k = 1; k <= kFecMaxK; ++k) {
        // fec_build_packets refuses a group needing more than 64, so no column may exceed that.
        // The largest, measured level 0 at k = 64, is 3 + 2 + 5 + 4 + 7 + 14 = 35.
        EXPECT_LE(fec_table_column_sum(*t, l, k, 5), uint32_t(kFecMaxM));
        if (k > 1) {
          // Columns k - 1 and k - 2 hold the counts for k and k - 1 media packets.
          for (int r = 0; r < 6; ++r) EXPECT_GE(t->counts[l][r][k - 1], t->counts[l][r][k - 2]);
        }
      }
    }
  }
  EXPECT_EQ(fec_table_column_sum(fec_table_measured(), 0, 64, 2), 3u + 2u + 5u);
  // Level 8 and k = 65 are each one past the end and must give 0 instead of reading outside the
  // table.
  EXPECT_EQ(fec_table_column_sum(fec_table_measured(), 8, 1, 5), 0u);
  EXPECT_EQ(fec_table_column_sum(fec_table_measured(), 0, 65, 5), 0u);
}

std::vector<uint8_t> MediaPacket(uint16_t seq, size_t payload, uint8_t level) {
  uint8_t e1[3], e3[7];
  size_t s1, s3;
  const uint8_t classes[1] = {2};
  // Element 1 is required: fec_build_packets looks for it in the group's first packet and fails
  // without a valid one.
  EXPECT_TRUE(rtp_hdrext_write_id1(1, classes, e1, &s1));
  RtpFrameInfo info;
  info.fec_protected = true;
  info.fec_level = level;
  EXPECT_TRUE(rtp_hdrext_write_id3(info, e3, &s3));
  const uint8_t* elems[] = {e1, e3};
  uint8_t block[32];
  size_t block_size;
  EXPECT_TRUE(rtp_hdrext_build(block, sizeof block, elems, 2, &block_size));
  RtpHeaderRecord h;
  h.marker_type = 98 << 1;
  h.sequence = seq;
  h.ssrc = 7;
  std::vector<uint8_t> body(payload, uint8_t(seq)), out(1500);
  size_t size = 0;
  EXPECT_TRUE(rtp_build_packet(out.data(), h, out.size(), block, body.data(), body.size(), &size));
  out.resize(size);
  return out;
}

TEST(FecSendBuild, ClassesFollowTheTableRows) {
  // A fresh context has no fixed level and packet level 0, so the measured table is chosen below.
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  const std::vector<uint8_t> media = MediaPacket(100, 50, 0);
  const uint8_t* m[1] = {media.data()};
  const size_t len[1] = {media.size()};
  std::vector<std::vector<uint8_t>> bufs(8, std::vector<uint8_t>(1600));
  uint8_t* out[8];
  // Eight buffers are more than the three packets expected, so the count comes from the table and
  // not from the space given.
  for (int i = 0; i < 8; ++i) out[i] = bufs[size_t(i)].data();
  size_t sizes[8] = {};
  int fec_m = 0;
  // Measured level 0, k = 1, rows 0-5: 0 + 1 + 0 + 1 + 0 + 1 = 3 packets of classes 1, 3, 5.
  int level = -1;
  const FecProtectionTable* table = &fec_table_for(ctx, &level);
  EXPECT_EQ(table, &fec_table_measured());
  EXPECT_EQ(level, 0);
  ASSERT_EQ(fec_build_packets(&ctx, *table, level, m, len, 1, 5, 110, out, 8, 1600, sizes, &fec_m),
            0);
  ASSERT_EQ(fec_m, 3);
  const uint8_t want[3] = {1, 3, 5};
  for (int i = 0; i < 3; ++i) {
    size_t es = 0;
    const uint8_t* e2 = rtp_find_element(sizes[i], out[i], 2, &es);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(rtp_hdrext_get_fec_class(e2), want[i]);
    FecHeader h;
    ASSERT_TRUE(fec_parse_packet(out[i], sizes[i], &h));
    EXPECT_EQ(h.k, 1);
    EXPECT_EQ(h.m, 3);
    EXPECT_EQ(h.base, 100);
    EXPECT_EQ(h.protected_length, media.size());
  }
  // Rows up to 2 only: one packet.
  ASSERT_EQ(fec_build_packets(&ctx, *table, level, m, len, 1, 2, 110, out, 8, 1600, sizes, &fec_m),
            0);
  // Rows 0-2 hold 0 + 1 + 0 at k = 1.
  EXPECT_EQ(fec_m, 1);
  // A fixed level reads the fixed table; too few buffers fail.
  ctx.fixed_level = 0;
  table = &fec_table_for(ctx, &level);
  EXPECT_EQ(table, &fec_table_fixed());
  EXPECT_EQ(fec_build_packets(&ctx, *table, level, m, len, 1, 5, 110, out, 1, 1600, sizes, &fec_m),
            1);
  // Fixed level 0 has 0 + 0 + 1 + 0 + 0 + 1 = 2 packets at k = 1. One buffer is too few, yet the
  // count needed is still reported.
  EXPECT_EQ(fec_m, 2);
  // The fixed table ends at level 6, so 7 is refused although there are enough buffers.
  EXPECT_EQ(fec_build_packets(&ctx, *table, 7, m, len, 1, 5, 110, out, 8, 1600, sizes, &fec_m), 1);
}

}  // namespace
}  // namespace Morvia
