// Reader of "#!SILK_V3" packet files (a 0x02 byte and the tag, then for each packet a 16-bit
// little-endian length and its bytes), as the reference streams and the benchmark use them.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace silk {

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline std::vector<std::vector<uint8_t>> read_packet_file(const std::string& path) {
  const std::vector<uint8_t> raw = read_file_bytes(path);
  std::vector<std::vector<uint8_t>> packets;
  if (raw.size() < 10 || raw[0] != 0x02 ||
      std::string(raw.begin() + 1, raw.begin() + 10) != "#!SILK_V3")
    return packets;
  size_t pos = 10;
  while (pos + 2 <= raw.size()) {
    const size_t n = raw[pos] | (raw[pos + 1] << 8);
    pos += 2;
    if (n > raw.size() - pos) break;
    packets.emplace_back(raw.begin() + static_cast<long>(pos),
                         raw.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  return packets;
}

}  // namespace silk
