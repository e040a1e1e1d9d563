// The packetisers' output read by peers nobody here wrote: tshark's RTP dissector reads the
// header extension and marker, zfec rebuilds dropped packets from our FEC parity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/testing/pcap_writer.h"
#include "engine/core/video_frame.h"
#include "engine/send/fec_hooks.h"
#include "engine/send/video_packetizer.h"

namespace Morvia {
namespace {

using OracleBytes = std::vector<uint8_t>;

// Feeds the input through a temporary file because popen gives a pipe in one direction only, which
// is used here for the command's output. A short write, a failed popen or a nonzero exit status
// fails the calling test, but the output read so far is still returned.
std::string RunWithInput(const std::string& cmd, const OracleBytes& input) {
  char path[] = "/tmp/bd_send_oracleXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
  close(fd);
  FILE* p = popen((cmd + " < " + path + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[65536];
  size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  // The shell opens the file by name, so it is removed only after pclose has waited for the
  // command to end.
  unlink(path);
  return out;
}

class SendOracleTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = CSimpleBufferPool::Create(16); }
  // Both lists hold buffers of the pool, so they are emptied before the pool is dropped.
  void TearDown() override {
    ReleasePacketList(&list_);
    ReleasePacketList(&fec_);
    pool_->Drop();
  }
  static OracleBytes Bytes(const CSimpleBuffer* b) {
    return OracleBytes(b->Data(), b->Data() + b->UsedLength());
  }
  CSimpleBufferPool* pool_ = nullptr;
  RtpPacketList list_, fec_;
};

// Lower-case digits without separators, the form in which tshark prints byte fields, so the
// strings can be compared directly.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST_F(SendOracleTest, TsharkReadsElementsAndMarkers) {
  VideoPacketizer p;
  p.Init(0xABCD);
  OracleBytes nal(4000);
  for (size_t i = 0; i < nal.size(); ++i) nal[i] = uint8_t(i);
  // 0x41 is the header of a non-IDR slice: type 1 with NRI 2.
  nal[0] = 0x41;
  VideoPacketRecord r;
  r.data = nal.data();
  r.size = uint32_t(nal.size());
  r.classCount = 3;
  r.classes[0] = 1;
  r.classes[1] = 7;
  r.classes[2] = 15;
  r.hasClass = 1;
  r.fecClass = 6;
  r.keyIndex = 1;
  r.picId = 0x1234;
  r.picId2 = 0x1233;
  r.spatialLayer = 1;
  r.baseLayer = 1;
  r.rotation = 2;
  p.Packetize(r, pool_, &list_, false);
  ASSERT_EQ(list_.size(), 4u);
  std::vector<OracleBytes> packets;
  for (CSimpleBuffer* b : list_) packets.push_back(Bytes(b));
  const OracleBytes pcap = test::PcapOfUdp(packets, 5006);
  // Each packet becomes one line with three fields split by '|'. occurrence=a prints every
  // extension element of a packet, joined by commas, so a line reads like 0|1,3,5|d1,d3,d5.
  const std::string out = RunWithInput(
      "tshark -n -r - -d udp.port==5006,rtp -T fields -E separator='|' -E occurrence=a "
      "-e rtp.marker -e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.data",
      pcap);
  std::istringstream lines(out);
  std::string line;
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << out;
    // Elements 1, 3, 5 in that order, with the bytes we wrote.
    size_t es = 0;
    // The size returned in es counts the element's one-byte header, which tshark leaves out of the
    // data field; hence the + 1 and - 1.
    const uint8_t* e1 = rtp_find_element(packets[i].size(), packets[i].data(), 1, &es);
    const std::string d1 = Hex(e1 + 1, es - 1);
    const uint8_t* e3 = rtp_find_element(packets[i].size(), packets[i].data(), 3, &es);
    const std::string d3 = Hex(e3 + 1, es - 1);
    const uint8_t* e5 = rtp_find_element(packets[i].size(), packets[i].data(), 5, &es);
    const std::string d5 = Hex(e5 + 1, es - 1);
    // Only the last of the four packets carries the marker, so the first field is 0, 0, 0, 1.
    const std::string want = std::string(i + 1 == packets.size() ? "1" : "0") + "|1,3,5|" + d1 +
                             "," + d3 + "," + d5;
    EXPECT_EQ(line, want) << "packet " << i;
  }
  // A line left over would mean that tshark saw more packets than were sent.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(SendOracleTest, ZfecRebuildsDroppedPackets) {
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  FecSendHooks::InitDefaults(&ctx);
  ctx.loss_level = 5;
  VideoPacketizer p;
  p.Init(3);
  for (const uint32_t size : {700u, 9000u, 40000u}) {
    OracleBytes nal(size);
    // The fill depends on the size, so the three rounds protect different bytes.
    for (size_t i = 0; i < nal.size(); ++i) nal[i] = uint8_t(i * 13 + size);
    nal[0] = 0x65;
    VideoPacketRecord r;
    r.data = nal.data();
    r.size = size;
    r.hasClass = 1;
    r.classCount = 1;
    p.Packetize(r, pool_, &list_, false);
    ReleasePacketList(&fec_);
    ASSERT_TRUE(FecSendHooks::Protect(&ctx, list_, pool_, &fec_));
    const size_t k = list_.size(), m = fec_.size();
    ASSERT_GT(m, 0u) << size;
    // The parity area behind each FEC header is zfec's block k + index.
    size_t longest = 0;
    // Parity is computed over whole packets, RTP header included, as if each were padded with
    // zeros to the longest one. The blocks given to zfec are padded the same way.
    for (CSimpleBuffer* b : list_) longest = std::max<size_t>(longest, b->UsedLength());
    OracleBytes input;
    // The script's input is a text line with k, m and the block length, then k media blocks, m
    // parity blocks and last the indices of the blocks received.
    const std::string head = std::to_string(k) + " " + std::to_string(m) + " " +
                             std::to_string(longest) + "\n";
    input.insert(input.end(), head.begin(), head.end());
    for (CSimpleBuffer* b : list_) {
      OracleBytes block = Bytes(b);
      block.resize(longest, 0);
      input.insert(input.end(), block.begin(), block.end());
    }
    for (CSimpleBuffer* f : fec_) {
      FecHeader h;
      ASSERT_TRUE(fec_parse_packet(f->Data(), f->UsedLength(), &h));
      ASSERT_EQ(h.parity_length, longest);
      input.insert(input.end(), h.parity, h.parity + longest);
    }
    // Drop the first min(m, k) media packets: received are the rest and the FEC packets.
    const size_t dropped = std::min(m, k);
    std::string received;
    size_t count = 0;
    for (size_t i = dropped; i < k && count < k; ++i, ++count) received += std::to_string(i) + " ";
    for (size_t i = k; i < k + m && count < k; ++i, ++count) received += std::to_string(i) + " ";
    ASSERT_EQ(count, k);
    input.insert(input.end(), received.begin(), received.end());
    const std::string out = RunWithInput(
        std::string("/usr/bin/python3 ") + SEND_TESTDATA "/zfec_rebuild.py", input);
    // The output is the k media blocks in order, each at its padded length, so packet i starts at
    // i * longest.
    ASSERT_EQ(out.size(), k * longest) << size;
    for (size_t i = 0; i < k; ++i) {
      OracleBytes want = Bytes(list_[i]);
      want.resize(longest, 0);
      EXPECT_EQ(0, std::memcmp(out.data() + i * longest, want.data(), longest))
          << size << " packet " << i;
    }
  }
}

}  // namespace
}  // namespace Morvia
