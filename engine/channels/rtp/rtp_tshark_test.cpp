// Built RTP packets, written to a pcap, are read back by tshark's RTP dissector (a peer
// nobody here wrote) with the fields we put in, one-byte header extension elements included.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/testing/pcap_writer.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

// Used for the datagrams in the pcap and for tshark's decode rule. The two must agree, as the rule
// is what makes tshark read these payloads as RTP.
constexpr uint16_t kPort = 5004;

Bytes Pcap(const std::vector<Bytes>& packets, uint16_t port = kPort) {
  return test::PcapOfUdp(packets, port);
}

// Two lowercase digits per byte without separators, to match tshark's text for byte fields: 0x5A,
// 0x01 gives "5a01".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// Zero-padded to eight digits because the comparison with tshark's SSRC and CSRC text is by
// string: 0x1F becomes "0x0000001f".
std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// tshark hands a dynamic payload type on to further dissectors, which repeat the type and the
// payload: keep the RTP layer's own (first) occurrence of those fields.
std::string FirstOccurrences(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
  // getline yields no field after a trailing '|', so an empty last one is put back: "a|" is two
  // fields, not one.
  if (line.back() == '|') fields.emplace_back();
  // Positions of rtp.p_type and rtp.payload in the field list of the RTP test, and they must move
  // with that list. Without a comma, find gives npos and the whole field is kept.
  for (size_t i : {size_t{5}, size_t{16}}) {
    if (i < fields.size()) fields[i] = fields[i].substr(0, fields[i].find(','));
  }
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) out += (i ? "|" : "") + fields[i];
  return out;
}

// Runs tshark over a pcap of `packets` on `port` decoded as `proto`; one line per packet.
std::vector<std::string> Tshark(const std::vector<Bytes>& packets, uint16_t port,
                                const std::string& proto, const std::vector<std::string>& fields) {
  const Bytes pcap = Pcap(packets, port);
  // mkstemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/bd_rtcp_tsharkXXXXXX";
  const int fd = mkstemp(path);
  // EXPECT and not ASSERT, since ASSERT's bare return does not compile in a function that returns
  // a value.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, pcap.data(), pcap.size()), static_cast<ssize_t>(pcap.size()));
  close(fd);
  // -n turns off name lookups, -d forces the protocol on the port, and occurrence=a prints all
  // values of a repeated field, joined by commas.
  std::string cmd = "tshark -n -r " + std::string(path) + " -d udp.port==" + std::to_string(port) +
                    "," + proto + " -T fields -E separator='|' -E occurrence=a";
  for (const auto& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t got;
  while (p != nullptr && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  // The output is read to its end before pclose, which waits for tshark and gives its exit status.
  // A failed popen counts as -1 and fails the same check.
  EXPECT_EQ(p != nullptr ? pclose(p) : -1, 0) << "tshark failed (is it installed?)";
  unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// A packet and its expected line are made together, because the random values behind them are not
// kept anywhere else.
struct Built {
  Bytes packet;
  std::string expected;  // the tshark field line we expect
};

// Builds one random packet and the line tshark should print for it. The index picks the shape and
// rng the values: odd indexes use type 99 and even ones 110, index % 4 == 3 may add CSRCs, index %
// 4 == 2 asks for padding, and index % 3 == 0 adds element 6. Index 6, for example, has type 110,
// padding and three elements. Adding or removing an rng draw changes all later packets.
Built Make(std::mt19937& rng, int index) {
  RtpHeaderRecord h;
  h.timestamp = static_cast<uint32_t>(rng());
  h.ssrc = static_cast<uint32_t>(rng());
  h.sequence = static_cast<uint16_t>(rng());
  // At most 15, the largest value that RTP's four-bit CSRC count can carry.
  h.csrc_count = static_cast<uint8_t>(index % 4 == 3 ? rng() % 16 : 0);
  for (int i = 0; i < h.csrc_count; i++) h.csrc[i] = static_cast<uint32_t>(rng());
  const bool marker = rng() & 1;
  const uint8_t pt = index % 2 ? 99 : 110;
  // The record keeps the marker in bit 0, below the type: type 99 with the marker set gives 199.
  h.marker_type = static_cast<uint8_t>(pt << 1 | marker);

  // Elements 1, 2 or 3, 6 in varying combinations.
  std::vector<Bytes> elems;
  uint8_t buf[16];
  size_t n;
  uint8_t values[15];
  // The count runs from 0 to 15, so it never exceeds the fifteen entries of values.
  const uint8_t count = static_cast<uint8_t>(rng() % 16);
  for (auto& v : values) v = static_cast<uint8_t>(rng() % 16);
  rtp_hdrext_write_id1(count, values, buf, &n);
  // buf is reused by the next writer, so each element is copied out before another one is written.
  elems.emplace_back(buf, buf + n);
  if (pt == 110) {
    rtp_hdrext_write_id2(static_cast<uint8_t>(rng() % 16), buf, &n);
  } else {
    RtpFrameInfo f;
    f.fec_protected = rng() & 1;
    f.fec_level = static_cast<uint8_t>(rng() % 8);
    f.frame_start = rng() & 1;
    f.layer = static_cast<uint8_t>(rng() % 8);
    f.frame_number = static_cast<uint16_t>(rng());
    f.ref_frame_number = static_cast<uint16_t>(rng());
    rtp_hdrext_write_id3(f, buf, &n);
  }
  elems.emplace_back(buf, buf + n);
  if (index % 3 == 0) {
    rtp_hdrext_write_id6(static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()), buf, &n);
    elems.emplace_back(buf, buf + n);
  }
  std::vector<const uint8_t*> ptrs;
  // Only the start of each element is passed on, without a size. The length has to come from the
  // element's own first byte, whose low four bits hold it.
  for (const Bytes& e : elems) ptrs.push_back(e.data());
  uint8_t block[64];
  size_t bsize = 0;
  EXPECT_TRUE(
      rtp_hdrext_build(block, sizeof block, ptrs.data(), static_cast<int>(ptrs.size()), &bsize));

  // Between 1 and 200 bytes, so the payload field is never empty.
  Bytes payload(1 + rng() % 200);
  for (auto& v : payload) v = static_cast<uint8_t>(rng());
  // Padding on type 110 only: tshark reads the count there, not under a dynamic type.
  const size_t align = index % 4 == 2 ? 16 : 0;
  size_t size = 0;
  Built b;
  b.packet.resize(2048);
  EXPECT_TRUE(rtp_build_packet_padded(b.packet.data(), h, b.packet.size(), block, payload.data(),
                                      payload.size(), align, &size));
  b.packet.resize(size);
  // 0x20 is the padding flag in RTP's first byte. It is read from the built packet instead of
  // being inferred from align, so the expected line follows what the builder did.
  const bool padded = b.packet[0] & 0x20;

  std::ostringstream s;
  // The fields must come in the order of the -e list in the test. The leading 2 is the RTP
  // version, and the fixed 1 in third place is the extension flag, set because each packet carries
  // a header extension.
  s << "2|" << (padded ? 1 : 0) << "|1|" << int(h.csrc_count) << "|" << (marker ? 1 : 0) << "|"
    << int(pt) << "|" << h.sequence << "|" << h.timestamp << "|" << Hex32(h.ssrc) << "|";
  for (int i = 0; i < h.csrc_count; i++) s << (i ? "," : "") << Hex32(h.csrc[i]);
  // RTP counts the extension in 32-bit words without its four-byte header: a block of 12 bytes
  // gives (12 - 4) / 4 = 2.
  s << "|0xbede|" << (bsize - 4) / 4 << "|";
  for (size_t i = 0; i < elems.size(); i++) s << (i ? "," : "") << (elems[i][0] >> 4);
  s << "|";
  // A one-byte element header holds the id in the high four bits and the data length minus one in
  // the low four: 0x12 is id 1 with 3 data bytes.
  for (size_t i = 0; i < elems.size(); i++) s << (i ? "," : "") << (elems[i][0] & 15) + 1;
  s << "|";
  for (size_t i = 0; i < elems.size(); i++) {
    s << (i ? "," : "") << Hex(elems[i].data() + 1, elems[i].size() - 1);
  }
  // The last byte of a padded RTP packet is the padding count. Without padding tshark prints
  // nothing there, hence the empty string.
  s << "|" << (padded ? std::to_string(b.packet.back()) : "") << "|"
    << Hex(payload.data(), payload.size());
  b.expected = s.str();
  return b;
}

TEST(RtpTsharkTest, TsharkReadsTheFieldsWeWrote) {
  // A fixed seed gives the same packets on each run of a build, so a packet number in a failure
  // message can be reproduced.
  std::mt19937 rng(102);
  std::vector<Built> built;
  std::vector<Bytes> packets;
  for (int i = 0; i < 40; i++) {
    built.push_back(Make(rng, i));
    packets.push_back(built.back().packet);
  }
  const Bytes pcap = Pcap(packets);
  char path[] = "/tmp/bd_rtp_tsharkXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, pcap.data(), pcap.size()), static_cast<ssize_t>(pcap.size()));
  close(fd);
  std::string cmd = "tshark -n -r " + std::string(path) + " -d udp.port==" + std::to_string(kPort) +
                    ",rtp -T fields -E separator='|' -E occurrence=a";
  // This order sets the field positions that Make writes and that FirstOccurrences trims by index,
  // so all three change together.
  for (const char* f :
       {"rtp.version", "rtp.padding", "rtp.ext", "rtp.cc", "rtp.marker", "rtp.p_type", "rtp.seq",
        "rtp.timestamp", "rtp.ssrc", "rtp.csrc.item", "rtp.ext.profile", "rtp.ext.len",
        "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.len", "rtp.ext.rfc5285.data", "rtp.padding.count",
        "rtp.payload"}) {
    cmd += std::string(" -e ") + f;
  }
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  const int status = pclose(p);
  // Done before the status is asserted, as a failing ASSERT leaves the test at once and the
  // temporary file would remain.
  unlink(path);
  ASSERT_EQ(status, 0) << "tshark failed (is it installed?)";
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); i++) {
    // Guards built[i] against more lines than packets. The check after the loop catches fewer.
    ASSERT_LT(i, built.size());
    // tshark prints booleans as 1/0 or True/False depending on its version.
    for (auto [from, to] : {std::pair{"True", "1"}, std::pair{"False", "0"}}) {
      for (size_t at; (at = line.find(from)) != std::string::npos;)
        line.replace(at, strlen(from), to);
    }
    EXPECT_EQ(FirstOccurrences(line), built[i].expected) << "packet " << i;
  }
  EXPECT_EQ(i, built.size());
}

// What our parser reports, in tshark's field order.
class FieldRecorder : public IRtcpProcessCallback {
 public:
  // One list per tshark field, gathering the values of one whole compound. Nothing clears them, so
  // each compound needs a new recorder.
  std::vector<std::string> pt, sender, msw, lsw, rtp, packets, octets, block_ssrc, cum, jitter,
      media, pid, blp;
  void OnSenderReport(uint32_t ssrc, const RtcpSenderInfo& i, const RtcpReportBlock* b,
                      int n) override {
    pt.push_back("200");
    sender.push_back(Hex32(ssrc));
    // The upper half of an NTP timestamp is whole seconds and the lower half the fraction. tshark
    // prints them as two fields.
    msw.push_back(std::to_string(i.ntp >> 32));
    lsw.push_back(std::to_string(i.ntp & 0xFFFFFFFF));
    rtp.push_back(std::to_string(i.rtp_timestamp));
    packets.push_back(std::to_string(i.packet_count));
    octets.push_back(std::to_string(i.octet_count));
    Blocks(b, n);
  }
  void OnReceiverReport(uint32_t ssrc, const RtcpReportBlock* b, int n) override {
    pt.push_back("201");
    sender.push_back(Hex32(ssrc));
    Blocks(b, n);
  }
  // These handlers record nothing, not even a packet type, so a compound with a BYE has fewer
  // types here than in tshark's line.
  void OnBye(const uint32_t*, int, const char*) override {}
  void OnApp(uint32_t, uint8_t, const uint8_t*, const uint8_t*, size_t) override {}
  void OnFir(uint32_t) override {}
  void OnNack(uint32_t s, uint32_t m, const RtcpNackEntry* e, int n) override {
    pt.push_back("205");
    sender.push_back(Hex32(s));
    media.push_back(Hex32(m));
    for (int i = 0; i < n; i++) {
      // tshark lists the lost packet and every one its bitmask names.
      pid.push_back(std::to_string(e[i].pid));
      for (int bit = 0; bit < 16; bit++) {
        // Bit 0 names the packet right after pid, and the cast wraps at 16 bits: pid 65535 with
        // mask 1 lists 65535 and 0.
        if (e[i].blp >> bit & 1) pid.push_back(std::to_string(uint16_t(e[i].pid + bit + 1)));
      }
      blp.push_back(Hex16(e[i].blp));
    }
  }
  void OnPli(uint32_t s, uint32_t m) override {
    pt.push_back("206");
    sender.push_back(Hex32(s));
    media.push_back(Hex32(m));
  }
  void OnSli(uint32_t, uint32_t, const RtcpSliEntry*, int) override {}

  // Joins the values of a field with commas and the fields with bars. A field without values still
  // gets its bar, as in tshark's output, so an empty recorder gives twelve bars.
  std::string Line() const {
    std::string out;
    for (const auto* v : {&pt, &sender, &msw, &lsw, &rtp, &packets, &octets, &block_ssrc, &cum,
                          &jitter, &media, &pid, &blp}) {
      std::string f;
      for (size_t i = 0; i < v->size(); i++) f += (i ? "," : "") + (*v)[i];
      out += (out.empty() && v == &pt ? "" : "|") + f;
    }
    return out;
  }

 private:
  static std::string Hex16(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
  }
  void Blocks(const RtcpReportBlock* b, int n) {
    for (int i = 0; i < n; i++) {
      block_ssrc.push_back(Hex32(b[i].ssrc));
      // The count sits in the upper 24 bits, and the shift on a signed value keeps its sign:
      // 0xFFFFFF05 becomes -1. The low byte is dropped.
      const int32_t cumulative = static_cast<int32_t>(b[i].lost) >> 8;  // signed 24 bits
      cum.push_back(std::to_string(cumulative));
      jitter.push_back(std::to_string(b[i].jitter));
    }
  }
};

// Must list the fields in the same order as FieldRecorder::Line, since the lines are compared as
// plain strings.
const std::vector<std::string> kRtcpFields = {"rtcp.pt",
                                              "rtcp.senderssrc",
                                              "rtcp.timestamp.ntp.msw",
                                              "rtcp.timestamp.ntp.lsw",
                                              "rtcp.timestamp.rtp",
                                              "rtcp.sender.packetcount",
                                              "rtcp.sender.octetcount",
                                              "rtcp.ssrc.identifier",
                                              "rtcp.ssrc.cum_nr",
                                              "rtcp.ssrc.jitter",
                                              "rtcp.mediassrc",
                                              "rtcp.rtpfb.nack_pid",
                                              "rtcp.rtpfb.nack_blp"};

// Compounds we build: tshark and our parser read the same fields from them.
TEST(RtcpTsharkTest, TsharkAndParserAgreeOnBuiltCompounds) {
  std::mt19937 rng(103);
  std::vector<Bytes> compounds;
  std::vector<std::string> expected;
  for (int c = 0; c < 10; c++) {
    Bytes compound(2048);
    // at is the end of the compound so far and n the size of the packet last built. Each builder
    // writes at the offset and gets only the space that is left.
    size_t at = 0, n = 0;
    RtcpSenderInfo info{(uint64_t{rng()} << 32) | rng(), static_cast<uint32_t>(rng()),
                        static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    std::vector<RtcpReportBlock> blocks(rng() % 4);
    for (auto& b : blocks) {
      // The mask clears the top bit, which keeps the cumulative loss from being negative, and the
      // low byte, which is not part of it.
      b = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng() & 0x7FFFFF00),
           static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
           static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    }
    // RTCP compounds start with a report: even rounds use a sender report, odd ones a receiver
    // report, either with 0 to 3 blocks.
    if (c % 2 == 0) {
      ASSERT_TRUE(rtcp_build_sr(static_cast<uint32_t>(rng()), info, blocks.data(),
                                static_cast<int>(blocks.size()), compound.data() + at,
                                compound.size() - at, &n));
    } else {
      ASSERT_TRUE(rtcp_build_rr(static_cast<uint32_t>(rng()), blocks.data(),
                                static_cast<int>(blocks.size()), compound.data() + at,
                                compound.size() - at, &n));
    }
    at += n;
    // Random, empty and full masks. Round c sends the first 1 + c % 3 entries, so c = 2 is the
    // first to include the full mask, which expands to 17 packet numbers.
    RtcpNackEntry nacks[3] = {{static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())},
                              {static_cast<uint16_t>(rng()), 0},
                              {static_cast<uint16_t>(rng()), 0xFFFF}};
    ASSERT_TRUE(rtcp_build_nack(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()), nacks,
                                1 + c % 3, compound.data() + at, compound.size() - at, &n));
    at += n;
    ASSERT_TRUE(rtcp_build_pli(static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                               compound.data() + at, compound.size() - at, &n));
    at += n;
    // Cuts off the unused rest of the 2048 bytes, which would otherwise be parsed as further
    // packets.
    compound.resize(at);
    FieldRecorder r;
    rtcp_parse_compound(compound.data(), compound.size(), &r);
    expected.push_back(r.Line());
    compounds.push_back(compound);
  }
  const auto lines = Tshark(compounds, 5005, "rtcp", kRtcpFields);
  ASSERT_EQ(lines.size(), compounds.size());
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i], expected[i]) << i;
}

// Binds to port 0, so the system picks a free loopback port and getsockname tells which. Returns
// -1 on failure with *port unchanged; otherwise the caller closes the descriptor.
int BoundUdp(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// FFmpeg's RTP muxer sends sender reports (with SDES, and a BYE at the end): our parser reads
// from them what tshark reads.
TEST(RtcpTsharkTest, FfmpegSenderReportsParseAsTsharkReadsThem) {
  uint16_t rtp_port = 0, rtcp_port = 0;
  // This socket is never read. Holding it open keeps the media port reserved while ffmpeg sends to
  // it.
  const int rtp_fd = BoundUdp(&rtp_port);
  const int rtcp_fd = BoundUdp(&rtcp_port);
  ASSERT_GE(rtp_fd, 0);
  ASSERT_GE(rtcp_fd, 0);
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i sine=frequency=440:duration=1 "
      "-c:a pcm_mulaw -f rtp 'rtp://127.0.0.1:" +
      std::to_string(rtp_port) + "?rtcpport=" + std::to_string(rtcp_port) + "' >/dev/null 2>&1";
  // system returns only when ffmpeg has exited, so the reports are already waiting in the socket's
  // buffer when the loop below starts to read.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "ffmpeg failed";
  std::vector<Bytes> reports;
  for (;;) {
    pollfd pfd{rtcp_fd, POLLIN, 0};
    // Half a second of silence ends the collection, as UDP gives no end of stream.
    if (poll(&pfd, 1, 500) <= 0) break;
    Bytes b(2048);
    const ssize_t n = recv(rtcp_fd, b.data(), b.size(), 0);
    if (n <= 0) break;
    b.resize(n);
    reports.push_back(b);
  }
  close(rtp_fd);
  close(rtcp_fd);
  ASSERT_GE(reports.size(), 1u) << "no RTCP from ffmpeg";
  const auto lines = Tshark(reports, 5005, "rtcp", kRtcpFields);
  ASSERT_EQ(lines.size(), reports.size());
  int sender_reports = 0;
  for (size_t i = 0; i < reports.size(); i++) {
    FieldRecorder r;
    rtcp_parse_compound(reports[i].data(), reports[i].size(), &r);
    // msw gets one entry per sender report, so its size counts them.
    sender_reports += static_cast<int>(r.msw.size());
    // The packet types differ by design (we report no SDES or BYE fields): compare the rest.
    const std::string ours = r.Line();
    // Both substrings start at the first bar, which leaves out the packet types and compares from
    // the sender SSRC on.
    EXPECT_EQ(lines[i].substr(lines[i].find('|')), ours.substr(ours.find('|'))) << i;
  }
  EXPECT_GE(sender_reports, 1);
}

}  // namespace
}  // namespace Morvia
