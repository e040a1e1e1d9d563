/*
 * Checks the unit encodings directly on chains, with no session or socket. Round trips and fixed
 * byte counts pin the wire layout, so adding or resizing a field has to change the expected
 * numbers too. Other cases cover a reserved block longer than the local array, a cut-off string
 * and the header completeness rules.
 */
#include "net/pkg_pdu.h"

#include <gtest/gtest.h>

namespace wdn {
namespace {

// Holds one reference to a chain and drops it at scope end, also when an ASSERT leaves the test
// early.
struct chain_t {
  msg_db_t* c;
  explicit chain_t(uint32_t size = 1024) : c(msg_db_t::create(size)) {}
  ~chain_t() { msg_db_t::release_ptr(c); }
};

TEST(PkgPdu, BodyLengthsMatchEncodedBytes) {
  for (uint16_t v = 1; v <= 3; ++v) {
    pdu_request_t req(v);
    req.m_digest = pdu_request_t::make_digest(7, req.m_uid, 0);
    chain_t ch;
    ASSERT_EQ(req.encode(ch.c, nullptr), 0);
    EXPECT_EQ(ch.c->length(), req.body_length());
    // With a 64-byte digest: 38 + 64, 42 + 64, and 56 + 64 + 64 for the reserved block.
    EXPECT_EQ(req.body_length(), v == 1 ? 102u : v == 2 ? 106u : 184u);
  }
  for (bool v3 : {false, true}) {
    pdu_response_t resp(v3);
    chain_t ch;
    ASSERT_EQ(resp.encode(ch.c, 0), 0);
    EXPECT_EQ(ch.c->length(), v3 ? 104u : 34u);
    EXPECT_EQ(resp.body_length(), ch.c->length());
  }
}

TEST(PkgPdu, RequestRoundTripAndDigest) {
  pdu_request_V3_t req;
  req.m_uid = {0x0102030405060708ull, 0x1112131415161718ull};
  req.m_channel_id = 77;
  req.m_mode = 4;
  req.m_rand = 0xA1B2C3D4;
  req.m_ticks = 99;
  req.m_digest = pdu_request_t::make_digest(req.m_rand, req.m_uid, req.m_mode);
  req.m_rlb_rcv_size = 128;
  chain_t ch;
  ASSERT_EQ(req.encode(ch.c, nullptr), 0);
  pdu_request_t back(3);
  uint32_t used = 0;
  ASSERT_EQ(back.decode(ch.c, &used), 0);
  EXPECT_EQ(used, 184u);
  EXPECT_EQ(back.m_uid, req.m_uid);
  EXPECT_EQ(back.m_channel_id, 77u);
  EXPECT_EQ(back.m_rlb_rcv_size, 128);
  EXPECT_TRUE(back.digest_ok());
  // The ticks lie outside the digest, so changing them must not break it, while a changed mode
  // must.
  back.m_ticks ^= 1;
  EXPECT_TRUE(back.digest_ok());
  back.m_mode ^= 1;
  EXPECT_FALSE(back.digest_ok());
  // Restores the mode, leaving the short digest as the sole reason for the next refusal.
  back.m_mode ^= 1;
  back.m_digest.resize(63);
  EXPECT_FALSE(back.digest_ok());
}

TEST(PkgPdu, LongReservedBlockLeavesTheRestAsOutband) {
  pdu_request_V3_t req;
  req.m_digest.assign(64, 'd');
  // Encode writes 100 as the length but just the 64 bytes it has; the 36 appended below complete
  // the block.
  req.m_ext_len = 100;
  chain_t ch(2048);
  ASSERT_EQ(req.encode(ch.c, nullptr), 0);
  uint8_t extra[36] = {};
  ch.c->write(extra, 36);
  pdu_request_t back(3);
  uint32_t used = 0;
  ASSERT_EQ(back.decode(ch.c, &used), 0);
  EXPECT_EQ(ch.c->length(), 36u);
}

TEST(PkgPdu, TruncatedStringIsAnError) {
  chain_t ch;
  msg_db_writer_t w(ch.c);
  // Version, uid halves, then channel, mode, rand and ticks, so that decoding gets as far as the
  // digest.
  w.write_u16(1);
  w.write_u64(0);
  w.write_u64(0);
  for (int i = 0; i < 4; ++i) w.write_u32(0);
  w.write_u32(64);  // digest length, but only 3 bytes follow
  w.write("abc", 3);
  pdu_request_t req(1);
  EXPECT_EQ(req.decode(ch.c, nullptr), 11);
}

TEST(PkgPdu, StreamHeaderNeedsThreeBytesAndWholeBody) {
  pdu_with_length_t h;
  EXPECT_FALSE(h.has_header(2));
  EXPECT_TRUE(h.has_header(3));
  // No body is written: the header decodes alone, and is_complete compares the announced 10 with
  // the count it is given.
  h.init(pdu_data, 10);
  chain_t ch;
  ASSERT_EQ(h.encode(ch.c), 0);
  pdu_with_length_t r;
  ASSERT_EQ(r.decode(ch.c), 0);
  EXPECT_EQ(r.type(), pdu_data);
  EXPECT_FALSE(r.is_complete(9));
  EXPECT_TRUE(r.is_complete(10));
  tp_pdu_base_t d;
  EXPECT_TRUE(d.has_header(1));
  EXPECT_TRUE(d.is_complete(0));
}

}  // namespace
}  // namespace wdn
