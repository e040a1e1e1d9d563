// Built RTP packets, written to a pcap, are read back by tshark's RTP dissector (a peer
// nobody here wrote) with the fields we put in, one-byte header extension elements included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
void PutLe32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint16_t kPort = 5004;

// Raw-IPv4 pcap of one UDP datagram per packet.
Bytes Pcap(const std::vector<Bytes>& packets) {
  Bytes f;
  PutLe32(&f, 0xA1B2C3D4);
  f.push_back(2), f.push_back(0), f.push_back(4), f.push_back(0);
  PutLe32(&f, 0);
  PutLe32(&f, 0);
  PutLe32(&f, 65535);
  PutLe32(&f, 101);  // LINKTYPE_RAW
  uint32_t t = 0;
  for (const Bytes& p : packets) {
    const uint16_t total = static_cast<uint16_t>(20 + 8 + p.size());
    PutLe32(&f, ++t);
    PutLe32(&f, 0);
    PutLe32(&f, total);
    PutLe32(&f, total);
    Bytes ip = {0x45, 0};
    Put16(&ip, total);
    Put16(&ip, 0);
    Put16(&ip, 0x4000);
    ip.push_back(64);
    ip.push_back(17);
    Put16(&ip, 0);
    for (int i = 0; i < 2; i++) ip.insert(ip.end(), {127, 0, 0, 1});
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    Put16(&ip, kPort);
    Put16(&ip, kPort);
    Put16(&ip, static_cast<uint16_t>(8 + p.size()));
    Put16(&ip, 0);  // no UDP checksum
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), p.begin(), p.end());
  }
  return f;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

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
  if (line.back() == '|') fields.emplace_back();
  for (size_t i : {size_t{5}, size_t{16}}) {
    if (i < fields.size()) fields[i] = fields[i].substr(0, fields[i].find(','));
  }
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) out += (i ? "|" : "") + fields[i];
  return out;
}

struct Built {
  Bytes packet;
  std::string expected;  // the tshark field line we expect
};

Built Make(std::mt19937& rng, int index) {
  RtpHeaderRecord h;
  h.timestamp = static_cast<uint32_t>(rng());
  h.ssrc = static_cast<uint32_t>(rng());
  h.sequence = static_cast<uint16_t>(rng());
  h.csrc_count = static_cast<uint8_t>(index % 4 == 3 ? rng() % 16 : 0);
  for (int i = 0; i < h.csrc_count; i++) h.csrc[i] = static_cast<uint32_t>(rng());
  const bool marker = rng() & 1;
  const uint8_t pt = index % 2 ? 99 : 110;
  h.marker_type = static_cast<uint8_t>(pt << 1 | marker);

  // Elements 1, 2 or 3, 6 in varying combinations.
  std::vector<Bytes> elems;
  uint8_t buf[16];
  size_t n;
  uint8_t values[15];
  const uint8_t count = static_cast<uint8_t>(rng() % 16);
  for (auto& v : values) v = static_cast<uint8_t>(rng() % 16);
  rtp_hdrext_write_id1(count, values, buf, &n);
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
  for (const Bytes& e : elems) ptrs.push_back(e.data());
  uint8_t block[64];
  size_t bsize = 0;
  EXPECT_TRUE(
      rtp_hdrext_build(block, sizeof block, ptrs.data(), static_cast<int>(ptrs.size()), &bsize));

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
  const bool padded = b.packet[0] & 0x20;

  std::ostringstream s;
  s << "2|" << (padded ? 1 : 0) << "|1|" << int(h.csrc_count) << "|" << (marker ? 1 : 0) << "|"
    << int(pt) << "|" << h.sequence << "|" << h.timestamp << "|" << Hex32(h.ssrc) << "|";
  for (int i = 0; i < h.csrc_count; i++) s << (i ? "," : "") << Hex32(h.csrc[i]);
  s << "|0xbede|" << (bsize - 4) / 4 << "|";
  for (size_t i = 0; i < elems.size(); i++) s << (i ? "," : "") << (elems[i][0] >> 4);
  s << "|";
  for (size_t i = 0; i < elems.size(); i++) s << (i ? "," : "") << (elems[i][0] & 15) + 1;
  s << "|";
  for (size_t i = 0; i < elems.size(); i++) {
    s << (i ? "," : "") << Hex(elems[i].data() + 1, elems[i].size() - 1);
  }
  s << "|" << (padded ? std::to_string(b.packet.back()) : "") << "|"
    << Hex(payload.data(), payload.size());
  b.expected = s.str();
  return b;
}

TEST(RtpTsharkTest, TsharkReadsTheFieldsWeWrote) {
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
  unlink(path);
  ASSERT_EQ(status, 0) << "tshark failed (is it installed?)";
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  for (; std::getline(lines, line); i++) {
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

}  // namespace
}  // namespace Morvia
