/*
 * Tests splitting, parsing and building of RTCP packets with fixed bytes and with round trips.
 * Packets come from the builders or are written out by hand, some are then damaged in one field,
 * and the parser reports to a Recorder whose text lines are compared with the expected ones.
 * Because builders and parser are often tested together, a few tests also pin exact bytes, so that
 * a matching mistake on both sides would show.
 */
#include "engine/channels/rtp/rtcp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// Records every call as a line of text.
class Recorder : public IRtcpProcessCallback {
 public:
  std::vector<std::string> calls;
  void OnSenderReport(uint32_t ssrc, const RtcpSenderInfo& i, const RtcpReportBlock* b,
                      int n) override {
    // Only the first block's SSRC and jitter are recorded; with no blocks, b is not read.
    calls.push_back("sr " + std::to_string(ssrc) + " " + std::to_string(i.ntp) + " " +
                    std::to_string(i.rtp_timestamp) + " " + std::to_string(i.packet_count) + " " +
                    std::to_string(i.octet_count) + " " + std::to_string(n) +
                    (n ? " " + std::to_string(b[0].ssrc) + " " + std::to_string(b[0].jitter) : ""));
  }
  void OnReceiverReport(uint32_t ssrc, const RtcpReportBlock* b, int n) override {
    // Shows the last block, and only its loss word, which the parser rearranges from wire order.
    calls.push_back("rr " + std::to_string(ssrc) + " " + std::to_string(n) +
                    (n ? " " + std::to_string(b[n - 1].lost) : ""));
  }
  void OnBye(const uint32_t* s, int n, const char* reason) override {
    // Reading s[0] relies on the parser not reporting a BYE without sources. The quotes keep an
    // empty reason apart from a missing one.
    calls.push_back("bye " + std::to_string(s[0]) + " " + std::to_string(n) + " " +
                    (reason ? std::string("'") + reason + "'" : "null"));
  }
  void OnApp(uint32_t ssrc, uint8_t sub, const uint8_t name[4], const uint8_t*,
             size_t len) override {
    // The name has no terminator, so its length of 4 is given explicitly.
    calls.push_back("app " + std::to_string(ssrc) + " " + std::to_string(sub) + " " +
                    std::string(reinterpret_cast<const char*>(name), 4) + " " +
                    std::to_string(len));
  }
  void OnFir(uint32_t ssrc) override { calls.push_back("fir " + std::to_string(ssrc)); }
  void OnNack(uint32_t s, uint32_t m, const RtcpNackEntry* e, int n) override {
    std::string c = "nack " + std::to_string(s) + " " + std::to_string(m);
    for (int i = 0; i < n; i++)
      c += " " + std::to_string(e[i].pid) + "/" + std::to_string(e[i].blp);
    calls.push_back(c);
  }
  void OnPli(uint32_t s, uint32_t m) override {
    calls.push_back("pli " + std::to_string(s) + " " + std::to_string(m));
  }
  void OnSli(uint32_t s, uint32_t m, const RtcpSliEntry* e, int n) override {
    std::string c = "sli " + std::to_string(s) + " " + std::to_string(m);
    for (int i = 0; i < n; i++) {
      c += " " + std::to_string(e[i].first) + "/" + std::to_string(e[i].number) + "/" +
           std::to_string(e[i].picture_id);
    }
    calls.push_back(c);
  }
};

// Takes an rc of at most 2, the number of blocks at hand; two blocks give 76 bytes, which fit in
// the 100. The ntp value prints as 4294967298, with 1 in the high word and 2 in the low.
Bytes Sr(int rc) {
  RtcpSenderInfo info{0x0000000100000002ull, 3, 4, 5};
  RtcpReportBlock blocks[2] = {{7, 0x100, 9, 10, 11, 12}, {8, 0x200, 0, 0, 0, 0}};
  size_t n;
  Bytes b(100);
  EXPECT_TRUE(rtcp_build_sr(42, info, blocks, rc, b.data(), b.size(), &n));
  b.resize(n);
  return b;
}

Bytes Rr(int rc) {
  // Loss 0x305 is cumulative 3 and fraction 5, printed as 773 in the parse table. There is one
  // block, so rc may be 0 or 1.
  RtcpReportBlock blocks[1] = {{7, 0x305, 9, 10, 11, 12}};
  size_t n;
  Bytes b(100);
  EXPECT_TRUE(rtcp_build_rr(43, blocks, rc, b.data(), b.size(), &n));
  b.resize(n);
  return b;
}

TEST(RtcpPacketTest, SplitCompound) {
  Bytes compound = Sr(0);
  const Bytes rr = Rr(1);
  compound.insert(compound.end(), rr.begin(), rr.end());
  std::vector<size_t> parts;
  rtcp_split_compound(compound.data(), compound.size(),
                      [&](const uint8_t*, size_t n) { parts.push_back(n); });
  // 28 is a sender report without blocks; 32 is 4 + 4 + 24 for a receiver report with one.
  EXPECT_EQ(parts, (std::vector<size_t>{28, 32}));
  // A trailing part that claims more words than remain is cut to the rest.
  compound.resize(compound.size() - 8);
  parts.clear();
  rtcp_split_compound(compound.data(), compound.size(),
                      [&](const uint8_t*, size_t n) { parts.push_back(n); });
  // Of 60 bytes 52 remain, so the second part gets 24 although its header still says 32.
  EXPECT_EQ(parts, (std::vector<size_t>{28, 24}));
  parts.clear();
  rtcp_split_compound(compound.data(), 3, [&](const uint8_t*, size_t n) { parts.push_back(n); });
  EXPECT_EQ(parts, (std::vector<size_t>{3}));
}

TEST(RtcpPacketTest, ParseTable) {
  Bytes sr_claims_block = Sr(0);
  // The count now calls for 52 bytes while the packet has 28, so the size check drops it.
  sr_claims_block[0] |= 1;  // RC 1 without a block
  Bytes padded_3 = Rr(0);
  padded_3[0] |= 0x20;
  // Byte 7 is the last one and so the padding count; 3 is not a multiple of 4, which makes the
  // whole packet invalid.
  padded_3[7] = 3;
  Bytes nack(64), pli(16), fb3(16), bye(64), bye_over(64), app(16),
      fir = {0x80, 192, 0, 1, 0, 0, 0, 9};
  size_t n;
  const RtcpNackEntry entries[] = {{100, 0x8001}, {200, 0}};
  ASSERT_TRUE(rtcp_build_nack(1, 2, entries, 2, nack.data(), nack.size(), &n));
  nack.resize(n);
  ASSERT_TRUE(rtcp_build_pli(3, 4, pli.data(), pli.size(), &n));
  EXPECT_EQ(n, 12u);
  pli.resize(n);
  // Format 3 is neither of the two payload-specific formats the parser reports, so no call is
  // expected.
  ASSERT_TRUE(rtcp_build_feedback(kRtcpPsfb, 3, 5, 6, nullptr, 0, fb3.data(), fb3.size(), &n));
  fb3.resize(n);
  const uint32_t ssrcs[] = {77, 78};
  ASSERT_TRUE(rtcp_build_bye(ssrcs, 2, "gone", 4, bye.data(), bye.size(), &n));
  bye.resize(n);
  // Header 4, two SSRCs 8, and the reason with its length byte rounded up to 8.
  EXPECT_EQ(n, 20u);
  // The reason's length byte claims more than the packet holds.
  bye_over = bye;
  // Byte 12 follows the header and two SSRCs. The reason would end at 12 + 1 + 200 = 213, far
  // beyond 20.
  bye_over[12] = 200;
  // The last word, 0x00080045, unpacks to first 1, number 1 and picture id 5.
  const Bytes sli = {0x82, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x08, 0x00, 0x45};
  // 0x85 is version 2 with subtype 5, and length field 3 means 16 bytes, 4 of them data.
  app = {0x85, 204, 0, 3, 0, 0, 0, 5, 'n', 'a', 'm', 'e', 1, 2, 3, 4};

  struct Case {
    Bytes packet;
    std::string call;  // empty: no call
  };
  const Case cases[] = {
      {Sr(1), "sr 42 4294967298 3 4 5 1 7 10"},
      {Sr(0), "sr 42 4294967298 3 4 5 0"},
      {sr_claims_block, ""},
      {Rr(1), "rr 43 1 773"},
      {padded_3, ""},
      {nack, "nack 1 2 100/32769 200/0"},
      {pli, "pli 3 4"},
      {fb3, ""},
      {sli, "sli 1 2 1/1/5"},
      {bye, "bye 77 2 'gone'"},
      {bye_over, ""},
      {app, "app 5 5 name 4"},
      {fir, "fir 9"},
      {{0x80, 202, 0, 1, 0, 0, 0, 1}, ""},  // SDES: not reported
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    // A new recorder for each case keeps calls from one packet out of the next check.
    Recorder r;
    rtcp_parse_packet(cases[i].packet.data(), cases[i].packet.size(), &r);
    if (cases[i].call.empty()) {
      EXPECT_TRUE(r.calls.empty()) << i << ": " << (r.calls.empty() ? "" : r.calls[0]);
    } else {
      ASSERT_EQ(r.calls.size(), 1u) << i;
      EXPECT_EQ(r.calls[0], cases[i].call) << i;
    }
  }
}

TEST(RtcpPacketTest, Builders) {
  size_t n = 0;
  Bytes b(64);
  RtcpReportBlock blocks[32] = {};
  // 32 blocks do not fit the five-bit count.
  EXPECT_FALSE(rtcp_build_rr(1, blocks, 32, b.data(), b.size(), &n));
  ASSERT_TRUE(rtcp_build_rr(0x01020304, nullptr, 0, b.data(), b.size(), &n));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + n), (Bytes{0x80, 0xC9, 0x00, 0x01, 1, 2, 3, 4}));
  ASSERT_TRUE(rtcp_build_rr(1, nullptr, 0, nullptr, 0, &n));
  EXPECT_EQ(n, 8u);
  // One byte short of the 8 that are needed.
  EXPECT_FALSE(rtcp_build_rr(1, nullptr, 0, b.data(), 7, &n));
  EXPECT_FALSE(rtcp_build_rr(1, nullptr, 0, b.data(), b.size(), &n, 6));
  // Padded to 16: P set, the last byte the count, the length field covering it.
  ASSERT_TRUE(rtcp_build_rr(1, nullptr, 0, b.data(), b.size(), &n, 16));
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(b[0], 0xA0);
  // 16 / 4 - 1 = 3, so the length field counts the padding too.
  EXPECT_EQ(b[3], 3);
  EXPECT_EQ(b[15], 8);
  EXPECT_TRUE(rtcp_is_valid_packet(b.data(), n));
  // The size is compared without padding: 16 - 8 = 8, an empty receiver report.
  EXPECT_TRUE(rtcp_is_receiver_report(b.data(), n));
  EXPECT_FALSE(rtcp_build_feedback(kRtcpSr, 1, 0, 0, nullptr, 0, b.data(), b.size(), &n));
  // A count of 1 with no list to read from must be refused.
  EXPECT_FALSE(rtcp_build_bye(nullptr, 1, nullptr, 0, b.data(), b.size(), &n));
}

TEST(RtcpPacketTest, SdesAndApp) {
  const uint8_t cname[] = {'h', 'o', 's', 't'};
  const RtcpSdesItem items[] = {{1, cname, 4}, {6, cname, 2}};
  // One item, two items and none, so the end byte and rounding are tried after 6, 10 and 0 bytes
  // of items.
  const RtcpSdesChunk chunks[] = {{0x11, items, 1}, {0x22, items, 2}, {0x33, nullptr, 0}};
  Bytes b(128);
  size_t n = 0;
  ASSERT_TRUE(rtcp_build_sdes(chunks, 3, b.data(), b.size(), &n));
  // Chunks: 4 + 6 + 2 zero bytes, 4 + 10 + 2, 4 + 4 (the end byte and its padding).
  EXPECT_EQ(n, 4u + 12 + 16 + 8);
  b.resize(n);
  EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 16),
            (Bytes{0, 0, 0, 0x11, 1, 4, 'h', 'o', 's', 't', 0, 0}));
  EXPECT_TRUE(rtcp_is_sdes(b.data(), b.size()));
  Bytes cut = b;
  // Byte 9 is the first item's length, after the header, the SSRC and the type. The item would end
  // at 8 + 2 + 40 = 50 in a packet of 40.
  cut[9] = 40;  // an item that runs past the packet
  EXPECT_FALSE(rtcp_is_sdes(cut.data(), cut.size()));

  Bytes app(64);
  const uint8_t name[] = {'t', 'e', 's', 't'};
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Six bytes of data are not whole 32-bit words, so the builder refuses them.
  EXPECT_FALSE(rtcp_build_app(1, 3, name, data, 6, app.data(), app.size(), &n));
  ASSERT_TRUE(rtcp_build_app(9, 3, name, data, 8, app.data(), app.size(), &n));
  app.resize(n);
  Recorder r;
  rtcp_parse_packet(app.data(), app.size(), &r);
  ASSERT_EQ(r.calls.size(), 1u);
  // The subtype and the data length of 8 survive the trip through builder and parser.
  EXPECT_EQ(r.calls[0], "app 9 3 test 8");
}

}  // namespace
}  // namespace Morvia
