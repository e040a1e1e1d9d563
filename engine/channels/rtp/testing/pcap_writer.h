// A raw-IPv4 pcap of one loopback UDP datagram per packet, for tshark to read back.
#pragma once

#include <cstdint>
#include <vector>

namespace Morvia::test {

inline std::vector<uint8_t> PcapOfUdp(const std::vector<std::vector<uint8_t>>& packets,
                                      uint16_t port) {
  std::vector<uint8_t> f;
  // Two byte orders are in play: the IP and UDP headers are big-endian, while the pcap headers are
  // written little-endian.
  auto put16 = [](std::vector<uint8_t>* b, uint16_t v) {
    b->push_back(static_cast<uint8_t>(v >> 8));
    b->push_back(static_cast<uint8_t>(v));
  };
  auto put_le32 = [](std::vector<uint8_t>* b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Written low byte first, this magic number tells readers that the file is little-endian with
  // microsecond timestamps. Version 2.4 follows.
  put_le32(&f, 0xA1B2C3D4);
  f.insert(f.end(), {2, 0, 4, 0});
  put_le32(&f, 0);
  put_le32(&f, 0);
  put_le32(&f, 65535);
  put_le32(&f, 101);  // LINKTYPE_RAW
  uint32_t t = 0;
  for (const std::vector<uint8_t>& p : packets) {
    // IPv4 header, UDP header and payload. The sum must fit 16 bits, so a payload can have at most
    // 65507 bytes.
    const uint16_t total = static_cast<uint16_t>(20 + 8 + p.size());
    put_le32(&f, ++t);
    put_le32(&f, 0);
    put_le32(&f, total);
    put_le32(&f, total);
    std::vector<uint8_t> ip = {0x45, 0};
    put16(&ip, total);
    put16(&ip, 0);
    put16(&ip, 0x4000);
    ip.push_back(64);
    ip.push_back(17);
    put16(&ip, 0);
    for (int i = 0; i < 2; i++) ip.insert(ip.end(), {127, 0, 0, 1});
    // One's complement sum over the header while its checksum bytes are still zero. With a 12-byte
    // payload it is 0x1C33B, which folds to 0xC33C and is stored inverted as 0x3CC3.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += ip[i] << 8 | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
    put16(&ip, port);
    put16(&ip, port);
    put16(&ip, static_cast<uint16_t>(8 + p.size()));
    put16(&ip, 0);  // no UDP checksum
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), p.begin(), p.end());
  }
  return f;
}

}  // namespace Morvia::test
