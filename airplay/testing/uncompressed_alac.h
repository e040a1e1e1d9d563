// Samples of the uncompressed ALAC frames that PulseAudio's RAOP sink sends, and of a WAV file,
// for comparing what a receiver got with what was played.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bd_air::test {

// A 23-bit header (channels, has-size and not-compressed flags), the sample count, then 16-bit
// big-endian stereo samples, not byte aligned.
inline bool decode_uncompressed_alac(const std::vector<uint8_t>& frame,
                                     std::vector<int16_t>& samples) {
  size_t pos = 0;
  auto read = [&](int bits, uint32_t& value) {
    value = 0;
    for (int i = 0; i < bits; ++i, ++pos) {
      if (pos >= frame.size() * 8) return false;
      value = value << 1 | ((frame[pos / 8] >> (7 - pos % 8)) & 1);
    }
    return true;
  };
  uint32_t channels = 0, unused = 0, has_size = 0, not_compressed = 0, count = 352;
  if (!read(3, channels) || !read(4, unused) || !read(8, unused) || !read(4, unused) ||
      !read(1, has_size) || !read(2, unused) || !read(1, not_compressed))
    return false;
  if (channels != 1 || not_compressed != 1) return false;
  if (has_size && !read(32, count)) return false;
  for (uint32_t i = 0; i < count * 2; ++i) {
    uint32_t v = 0;
    if (!read(16, v)) return false;
    samples.push_back(static_cast<int16_t>(v));
  }
  return true;
}

inline std::vector<int16_t> wav_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = bytes.find("data");
  std::vector<int16_t> out;
  if (data == std::string::npos) return out;
  for (size_t i = data + 8; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                       static_cast<uint8_t>(bytes[i + 1]) << 8));
  return out;
}

inline size_t first_sound(const std::vector<int16_t>& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != 0) return i;
  return s.size();
}

}  // namespace bd_air::test
