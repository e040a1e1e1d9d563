// Reader of "#!SILK_V3" packet files (a 0x02 byte and the tag, then for each packet a 16-bit
// little-endian length and its bytes), as the reference streams and the benchmark use them, and of
// the 16-bit mono WAV files the benchmarks take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace silk {

inline std::vector<uint8_t> read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The packets of a "#!SILK_V3" file's bytes, up to the first entry cut short; none when the header
// is missing. An empty entry is a packet that did not come.
inline std::vector<std::vector<uint8_t>> parse_packet_file(const std::vector<uint8_t>& raw) {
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

inline std::vector<std::vector<uint8_t>> read_packet_file(const std::string& path) {
  return parse_packet_file(read_file_bytes(path));
}

// The samples and rate of a 16-bit mono PCM WAV file; false for anything else.
inline bool read_wav_mono16(const std::string& path, std::vector<int16_t>* pcm, int* rate) {
  const std::vector<uint8_t> raw = read_file_bytes(path);
  if (raw.size() < 12 || std::memcmp(raw.data(), "RIFF", 4) != 0 ||
      std::memcmp(raw.data() + 8, "WAVE", 4) != 0)
    return false;
  auto u32 = [&](size_t at) {
    return raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16 |
           static_cast<uint32_t>(raw[at + 3]) << 24;
  };
  bool pcm16_mono = false;
  for (size_t pos = 12; pos + 8 <= raw.size();) {
    const uint32_t size = u32(pos + 4);
    if (std::memcmp(&raw[pos], "fmt ", 4) == 0 && size >= 16 && pos + 24 <= raw.size()) {
      pcm16_mono = raw[pos + 8] == 1 && raw[pos + 9] == 0 && raw[pos + 10] == 1 &&
                   raw[pos + 11] == 0 && raw[pos + 22] == 16;
      *rate = static_cast<int>(u32(pos + 12));
    } else if (std::memcmp(&raw[pos], "data", 4) == 0 && pcm16_mono) {
      const size_t n = std::min<size_t>(size, raw.size() - pos - 8) / 2;
      pcm->resize(n);
      std::memcpy(pcm->data(), &raw[pos + 8], n * 2);
      return true;
    }
    pos += 8 + static_cast<size_t>(size) + (size & 1);
  }
  return false;
}

}  // namespace silk
