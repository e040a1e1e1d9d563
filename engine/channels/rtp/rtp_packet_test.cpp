/*
 * Tests the RTP packet and header extension functions, mostly by comparing output with exact bytes
 * or by reading back what was built. The extension tests cover single elements, then whole blocks,
 * then the search through blocks with padding or false lengths. The packet tests build one packet
 * with CSRCs, an extension and padding and take it apart again, then run short hand-written
 * packets through the validity check.
 */
#include "engine/channels/rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpExtensionTest, ElementLayouts) {
  uint8_t buf[16];
  size_t n = 0;
  const uint8_t abc[] = {0xA, 0xB, 0xC};
  ASSERT_TRUE(rtp_hdrext_write_id1(3, abc, buf, &n));
  // Three values give L = 3 / 2 = 1, so the header is 0x11. The count shares a byte with the first
  // value (3A) and the other two fill the next (BC).
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x11, 0x3A, 0xBC}));
  const uint8_t two[] = {1, 2};
  ASSERT_TRUE(rtp_hdrext_write_id1(2, two, buf, &n));
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x11, 0x21, 0x20}));  // even n: last low nibble 0
  ASSERT_TRUE(rtp_hdrext_write_id1(0, nullptr, buf, &n));
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x10, 0x00}));
  ASSERT_TRUE(rtp_hdrext_write_id6(1280, 720, buf, &n));
  // 1280 is 0x0500 and 720 is 0x02D0, high byte first.
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x63, 0x05, 0x00, 0x02, 0xD0}));
  ASSERT_TRUE(rtp_hdrext_write_id2(9, buf, &n));
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x20, 0x90}));
  ASSERT_TRUE(rtp_hdrext_write_id5(3, buf, &n));
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x50, 0xC0}));

  RtpFrameInfo f;
  f.fec_protected = true;
  f.fec_level = 5;
  f.fec_block_end = true;
  f.payload_coding = 2;
  f.frame_start = true;
  f.reference = true;
  f.layer = 6;
  f.frame_number = 0x1234;
  f.ref_frame_number = 0xFFFE;
  ASSERT_TRUE(rtp_hdrext_write_id3(f, buf, &n));
  // 0xD6 is protected 0x80, level 5 << 4, block end 0x04 and coding 2. 0x96 is frame start 0x80,
  // reference 0x10 and layer 6.
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x35, 0xD6, 0x96, 0x12, 0x34, 0xFF, 0xFE}));
  RtpFrameInfo back;
  rtp_hdrext_read_id3(buf, &back);
  EXPECT_EQ(back.fec_level, 5);
  EXPECT_TRUE(back.fec_block_end && !back.fec_block_start && back.reference && !back.independent);
  EXPECT_EQ(back.layer, 6);
  EXPECT_EQ(back.ref_frame_number, 0xFFFE);
  rtp_hdrext_set_fec_level(buf, 2);
  rtp_hdrext_set_fec_protected(buf, false);
  // The level setter turns 0xD6 into 0xA6, and clearing the protected bit leaves 0x26. The low
  // nibble with block end and coding must survive both.
  EXPECT_EQ(buf[1], 0x26);

  RtpAsFrameInfo a;
  a.fec_block_start = true;
  a.frame_end = true;
  a.aux_flag = true;
  a.ref_mode = 2;
  a.layer = 3;
  a.key_frame_number = 7;
  ASSERT_TRUE(rtp_hdrext_write_id4(a, buf, &n));
  // 0x08 is the block start flag. 0x5B is frame end 0x40, aux flag 0x10, mode 2 << 2 and layer 3.
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x47, 0x08, 0x5B, 0, 0, 0, 0, 0, 7}));
}

TEST(RtpExtensionTest, WritersRefuseOutOfRangeFields) {
  // A marker value in the first byte: the writers put their header there, so a write by a refused
  // call would replace it.
  uint8_t buf[16] = {0xEE};
  size_t n = 0;
  // One entry is enough for the call with count 16, because the count is refused before the values
  // are read.
  const uint8_t big[] = {16};
  RtpFrameInfo level;
  level.fec_level = 8;
  RtpFrameInfo coding;
  coding.payload_coding = 4;
  RtpFrameInfo layer;
  layer.layer = 8;
  RtpAsFrameInfo mode;
  mode.ref_mode = 4;
  RtpAsFrameInfo as_layer;
  as_layer.layer = 4;
  // Each record has a single field just past its limit, so a missing range check makes its own
  // entry succeed.
  const bool results[] = {
      rtp_hdrext_write_id1(16, big, buf, &n), rtp_hdrext_write_id1(1, big, buf, &n),
      rtp_hdrext_write_id2(16, buf, &n),      rtp_hdrext_write_id3(level, buf, &n),
      rtp_hdrext_write_id3(coding, buf, &n),  rtp_hdrext_write_id3(layer, buf, &n),
      rtp_hdrext_write_id4(mode, buf, &n),    rtp_hdrext_write_id4(as_layer, buf, &n),
      rtp_hdrext_write_id5(4, buf, &n),
  };
  for (bool r : results) EXPECT_FALSE(r);
  EXPECT_EQ(buf[0], 0xEE);
}

TEST(RtpExtensionTest, BuildAndFind) {
  uint8_t e3[7], e4[9], e1[3];
  size_t n3, n4, n1;
  ASSERT_TRUE(rtp_hdrext_write_id3(RtpFrameInfo{}, e3, &n3));
  ASSERT_TRUE(rtp_hdrext_write_id4(RtpAsFrameInfo{}, e4, &n4));
  const uint8_t v[] = {1, 2, 3};
  ASSERT_TRUE(rtp_hdrext_write_id1(3, v, e1, &n1));

  const uint8_t* pair[] = {e3, e4};
  uint8_t block[64];
  size_t size = 0;
  ASSERT_TRUE(rtp_hdrext_build(nullptr, 0, pair, 2, &size));
  // 7 + 9 = 16 element bytes fill exactly 4 words, plus the 4-byte block header.
  EXPECT_EQ(size, 20u);
  ASSERT_FALSE(rtp_hdrext_build(block, 19, pair, 2, &size));
  ASSERT_TRUE(rtp_hdrext_build(block, sizeof block, pair, 2, &size));
  EXPECT_EQ(Bytes(block, block + 4), (Bytes{0xBE, 0xDE, 0x00, 0x04}));
  EXPECT_TRUE(rtp_hdrext_is_valid(block, size));
  // The word count still says 20 bytes, so a size of 16 is refused.
  EXPECT_FALSE(rtp_hdrext_is_valid(block, size - 4));

  const uint8_t* dup[] = {e3, e3};
  EXPECT_FALSE(rtp_hdrext_build(block, sizeof block, dup, 2, &size));
  // Header byte 0xE0 is id 14 with L = 0, the lowest id that the builder refuses.
  const uint8_t id14[] = {0xE0, 0};
  const uint8_t* high[] = {id14};
  EXPECT_FALSE(rtp_hdrext_build(block, sizeof block, high, 1, &size));

  // Zero padding between elements is skipped byte by byte.
  const Bytes padded = {0xBE, 0xDE, 0x00, 0x03, 0x11, 0x31, 0x23, 0x00,
                        0x00, 0x63, 0x05, 0x00, 0x02, 0xD0, 0x00, 0x00};
  size_t es = 0;
  const uint8_t* e6 = rtp_hdrext_find_element(padded.data(), padded.size(), 6, &es);
  // The offset 9 is made of the 4-byte block header, the 3-byte element 1 and two zero bytes.
  ASSERT_EQ(e6, padded.data() + 9);
  EXPECT_EQ(es, 5u);
  EXPECT_TRUE(rtp_hdrext_id6_is_valid(e6, es));
  const uint8_t* one = rtp_hdrext_find_element(padded.data(), padded.size(), 1, &es);
  ASSERT_TRUE(rtp_hdrext_id1_is_valid(one, es));
  uint8_t values[15];
  ASSERT_EQ(rtp_hdrext_read_id1(one, values), 3);
  EXPECT_EQ(Bytes(values, values + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(rtp_hdrext_find_element(padded.data(), padded.size(), 2, &es), nullptr);
  EXPECT_EQ(es, 0u);
}

// An element whose declared size runs past the block is never returned, even when the
// bytes after the block happen to be readable.
TEST(RtpExtensionTest, ElementMustEndInsideItsBlock) {
  // The searched element needs 7 bytes with 2 left in its block, then 17 with 4 left, then 9 with
  // 5 left. In the first and third case the vector goes on past the block, so the word count has
  // to stop the walk.
  const Bytes cases[] = {
      {0xBE, 0xDE, 0x00, 0x01, 0x00, 0x00, 0x35, 0x01, 0x02, 0x03, 0x04, 0x05},
      {0xBE, 0xDE, 0x00, 0x01, 0x6F, 0x00, 0x00, 0x00},
      {0xBE, 0xDE, 0x00, 0x02, 0x20, 0x10, 0x00, 0x47, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  const uint8_t ids[] = {3, 6, 4};
  for (size_t i = 0; i < 3; i++) {
    // Starts at a nonzero value so that the check below proves the function reset it.
    size_t es = 99;
    EXPECT_EQ(rtp_hdrext_find_element(cases[i].data(), cases[i].size(), ids[i], &es), nullptr) << i;
    EXPECT_EQ(es, 0u);
  }
  // A block that claims more words than it holds is walked only over what it holds.
  const Bytes short_block = {0xBE, 0xDE, 0x00, 0x09, 0x20, 0x10, 0x00, 0x00};
  size_t es = 0;
  // The block claims 9 words, or 36 bytes, but holds 4. Element 2 lies within those, and the
  // search for element 3 has to end after them.
  EXPECT_NE(rtp_hdrext_find_element(short_block.data(), short_block.size(), 2, &es), nullptr);
  EXPECT_EQ(rtp_hdrext_find_element(short_block.data(), short_block.size(), 3, &es), nullptr);
}

TEST(RtpExtensionTest, ElementValidity) {
  struct Case {
    Bytes e;
    bool (*check)(const uint8_t*, size_t);
    bool valid;
  };
  // The 0x36 and 0x62 rows have the right id and a size that agrees with their own L, but not the
  // fixed length of that element.
  const Case cases[] = {
      {{0x11, 0x31, 0x23}, rtp_hdrext_id1_is_valid, true},
      {{0x11, 0x51, 0x23}, rtp_hdrext_id1_is_valid, false},  // n = 5 needs L = 2
      {{0x10, 0x10}, rtp_hdrext_id1_is_valid, true},
      {{0x20, 0x00}, rtp_hdrext_id2_is_valid, true},
      {{0x21, 0x00, 0x00}, rtp_hdrext_id2_is_valid, false},
      {{0x35, 0, 0, 0, 0, 0, 0}, rtp_hdrext_id3_is_valid, true},
      {{0x36, 0, 0, 0, 0, 0, 0, 0}, rtp_hdrext_id3_is_valid, false},
      {{0x47, 0, 0, 0, 0, 0, 0, 0, 0}, rtp_hdrext_id4_is_valid, true},
      {{0x50, 0x40}, rtp_hdrext_id5_is_valid, true},
      {{0x63, 0, 0, 0, 0}, rtp_hdrext_id6_is_valid, true},
      {{0x62, 0, 0, 0}, rtp_hdrext_id6_is_valid, false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].check(cases[i].e.data(), cases[i].e.size()), cases[i].valid) << i;
  }
}

TEST(RtpPacketTest, BuildAndRead) {
  uint8_t e6[5];
  size_t n6;
  ASSERT_TRUE(rtp_hdrext_write_id6(640, 480, e6, &n6));
  const uint8_t* elems[] = {e6};
  uint8_t block[16];
  size_t bsize;
  ASSERT_TRUE(rtp_hdrext_build(block, sizeof block, elems, 1, &bsize));

  RtpHeaderRecord h;
  h.timestamp = 0xDEADBEEF;
  h.ssrc = 0x01020304;
  h.csrc_count = 2;
  h.csrc[0] = 11;
  h.csrc[1] = 22;
  // The payload type goes in bits 7-1 and the marker in bit 0, the reverse of the order on the
  // wire.
  h.marker_type = 99 << 1 | 1;
  h.sequence = 65535;
  const Bytes payload = {1, 2, 3, 4, 5};
  size_t size = 0;
  ASSERT_TRUE(
      rtp_build_packet_padded(nullptr, h, 0, block, payload.data(), payload.size(), 8, &size));
  EXPECT_EQ(size, 40u);  // 12 + 8 + 12 + 5 = 37, padded to 40
  Bytes pkt(size);
  // One byte too few must fail. The size is still stored as 40 by this call.
  ASSERT_FALSE(rtp_build_packet_padded(pkt.data(), h, size - 1, block, payload.data(),
                                       payload.size(), 8, &size));
  ASSERT_TRUE(rtp_build_packet_padded(pkt.data(), h, pkt.size(), block, payload.data(),
                                      payload.size(), 8, &size));
  // Version 2 is 0x80, padding 0x20, extension 0x10, and the CSRC count 2 fills the low bits.
  EXPECT_EQ(pkt[0], 0xB2);
  EXPECT_EQ(pkt.back(), 3);
  ASSERT_TRUE(rtp_is_valid_packet(pkt.size(), pkt.data()));
  EXPECT_EQ(rtp_get_payload_type(pkt.data()), 99);
  EXPECT_TRUE(rtp_get_marker(pkt.data()));
  EXPECT_EQ(rtp_get_sequence_number(pkt.data()), 65535);
  EXPECT_EQ(rtp_get_timestamp(pkt.data()), 0xDEADBEEFu);
  EXPECT_EQ(rtp_get_ssrc(pkt.data()), 0x01020304u);
  uint32_t csrc[15];
  ASSERT_EQ(rtp_get_csrcs(pkt.size(), pkt.data(), csrc), 2);
  EXPECT_EQ(csrc[1], 22u);
  // 12 fixed bytes, 8 for two CSRCs and 12 for the extension block. The payload is then 40 - 32 -
  // 3 = 5 bytes.
  EXPECT_EQ(rtp_header_length(pkt.size(), pkt.data()), 32u);
  EXPECT_EQ(rtp_payload_length(pkt.size(), pkt.data()), 5u);
  EXPECT_EQ(
      Bytes(rtp_get_payload(pkt.size(), pkt.data()), rtp_get_payload(pkt.size(), pkt.data()) + 5),
      payload);
  size_t es;
  const uint8_t* e = rtp_find_element(pkt.size(), pkt.data(), 6, &es);
  ASSERT_TRUE(rtp_hdrext_id6_is_valid(e, es));
  uint16_t w, hh;
  rtp_hdrext_read_id6(e, &w, &hh);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(hh, 480);
  rtp_set_marker(pkt.data(), false);
  EXPECT_FALSE(rtp_get_marker(pkt.data()));
  // The marker shares its byte with the payload type, which must not change when the marker is
  // cleared.
  EXPECT_EQ(rtp_get_payload_type(pkt.data()), 99);

  // The count has four bits in the packet and the record holds 15 entries, so 16 must be refused
  // even when just measuring.
  h.csrc_count = 16;
  EXPECT_FALSE(rtp_build_packet(nullptr, h, 0, nullptr, nullptr, 0, &size));
}

TEST(RtpPacketTest, Validity) {
  // 12-byte header, X clear.
  const Bytes base = {0x80, 0x63, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  struct Case {
    Bytes p;
    bool valid;
  };
  const Case cases[] = {
      {base, true},
      {Bytes(base.begin(), base.end() - 1), false},
      {{0x40, 0x63, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, false},                    // version 1
      {{0x81, 0x63, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, false},                    // CC 1, no CSRC
      {{0x90, 0x63, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1}, false},  // extension short
      {{0x90, 0x63, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 0}, true},
      {{0xA0, 0x63, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 2}, true},   // 2 padding bytes
      {{0xA0, 0x63, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 3}, false},  // padding beyond the payload
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(rtp_is_valid_packet(cases[i].p.size(), cases[i].p.data()), cases[i].valid) << i;
  }
  EXPECT_FALSE(rtp_is_valid_packet(12, nullptr));
  // The two padding bytes use up all that follows the 12-byte header: 14 - 12 - 2 = 0. The packet
  // is valid with an empty payload.
  EXPECT_EQ(rtp_payload_length(cases[6].p.size(), cases[6].p.data()), 0u);
  // This packet claims 3 padding bytes where 2 follow the header, so it is invalid and there is no
  // payload pointer.
  EXPECT_EQ(rtp_get_payload(cases[7].p.size(), cases[7].p.data()), nullptr);
}

}  // namespace
}  // namespace Morvia
