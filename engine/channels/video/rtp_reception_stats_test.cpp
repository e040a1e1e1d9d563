#include "engine/channels/video/rtp_reception_stats.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/channels/video/video_key_picture.h"

namespace Morvia {
namespace {

struct Report {
  uint32_t fraction, cumulative, extended;
};

Report Feed(RtpReceptionStats* s, const std::vector<uint16_t>& seqs) {
  uint32_t t = 0;
  for (uint16_t q : seqs) s->OnPacket(q, t * 90, t), t += 40;
  VideoReportBlock b;
  EXPECT_TRUE(s->MakeReportBlock(7, &b));
  EXPECT_EQ(b.ssrc, 7u);
  return {b.lost & 0xFF, b.lost >> 8, b.highest_sequence};
}

TEST(RtpReceptionStats, FractionCumulativeAndExtendedHighest) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    Report want;
  } cases[] = {
      {"10 expected, 8 received", {100, 101, 103, 104, 105, 107, 108, 109}, {51, 2, 109}},
      {"wrap without loss", {65534, 65535, 0, 1}, {0, 0, 65537}},
      {"reordered across the wrap", {65534, 0, 65535, 1}, {0, 0, 65537}},
      {"a late packet does not move the highest", {10, 12, 13, 11}, {0, 0, 13}},
      // A duplicate makes the cumulative count negative: 24-bit two's complement, no fraction.
      {"duplicate", {10, 11, 11, 12}, {0, 0xFFFFFF, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RtpReceptionStats s;
    VideoReportBlock b;
    EXPECT_FALSE(s.MakeReportBlock(7, &b));
    const Report r = Feed(&s, c.seqs);
    EXPECT_EQ(r.fraction, c.want.fraction);
    EXPECT_EQ(r.cumulative, c.want.cumulative);
    EXPECT_EQ(r.extended, c.want.extended);
  }
}

TEST(RtpReceptionStats, FractionCountsOnlyTheLatestInterval) {
  RtpReceptionStats s;
  Feed(&s, {1, 2, 4});  // one lost
  VideoReportBlock b;
  for (uint16_t q = 5; q <= 14; ++q) s.OnPacket(q, 0, 0);
  ASSERT_TRUE(s.MakeReportBlock(1, &b));
  EXPECT_EQ(b.lost & 0xFF, 0u);  // nothing lost since the previous report
  EXPECT_EQ(b.lost >> 8, 1u);    // still one lost in all
}

TEST(RtpReceptionStats, JitterFollowsTransitChanges) {
  RtpReceptionStats even;
  for (uint32_t i = 0; i < 50; ++i) even.OnPacket(uint16_t(i), 1000000 + i * 3600, 5000 + i * 40);
  VideoReportBlock b;
  ASSERT_TRUE(even.MakeReportBlock(1, &b));
  EXPECT_EQ(b.jitter, 0u);  // the arrival tick at its first packet is no jump
  // Transit times alternating by 10 ms: the jitter converges to 10 ms (900 ticks of 90 kHz).
  RtpReceptionStats uneven;
  for (uint32_t i = 0; i < 400; ++i)
    uneven.OnPacket(uint16_t(i), i * 3600, 5000 + i * 40 + (i % 2 ? 10 : 0));
  ASSERT_TRUE(uneven.MakeReportBlock(1, &b));
  EXPECT_NEAR(double(b.jitter), 900.0, 60.0);
}

TEST(VideoKeyPicture, H263PictureTypes) {
  // PSC, TR 0, PTYPE 10 000 010 (QCIF), then the coding-type bit.
  const uint8_t intra[] = {0x00, 0x00, 0x80, 0x02, 0x08, 0x00};
  const uint8_t inter[] = {0x00, 0x00, 0x80, 0x02, 0x0A, 0x00};
  // PLUSPTYPE (format 7), UFEP 001, 18 option bits 0, MPPTYPE type 000 / 001.
  const uint8_t plus_i[] = {0x00, 0x00, 0x80, 0x02, 0x1C, 0x80, 0x00, 0x00, 0x00, 0x00};
  const uint8_t plus_p[] = {0x00, 0x00, 0x80, 0x02, 0x1C, 0x80, 0x00, 0x04, 0x00};
  const uint8_t no_psc[] = {0x00, 0x01, 0x80, 0x02, 0x08, 0x00};
  EXPECT_TRUE(IsH263IntraPicture(intra, sizeof intra));
  EXPECT_FALSE(IsH263IntraPicture(inter, sizeof inter));
  EXPECT_TRUE(IsH263IntraPicture(plus_i, sizeof plus_i));
  EXPECT_FALSE(IsH263IntraPicture(plus_p, sizeof plus_p));
  EXPECT_FALSE(IsH263IntraPicture(no_psc, sizeof no_psc));
  EXPECT_FALSE(IsH263IntraPicture(intra, 4));  // cut before the coding-type bit
}

}  // namespace
}  // namespace Morvia
