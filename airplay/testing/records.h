// Builds mirroring records for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace bd_air::test {

// Puts a 128-byte header before the payload: size in bytes 0 to 3, type in 4 and 5, option in 6
// and 7, time in 8 to 15, zeros after that. `size` is written as given and not compared with the
// payload, so a test can make the two disagree.
inline std::vector<uint8_t> record(uint32_t size, uint16_t type, uint64_t time,
                                   const std::vector<uint8_t>& payload, uint16_t option = 6) {
  std::vector<uint8_t> r(128, 0);
  // Little-endian, as are the other fields: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(size >> (8 * i));
  r[4] = static_cast<uint8_t>(type);
  r[5] = static_cast<uint8_t>(type >> 8);
  r[6] = static_cast<uint8_t>(option);
  r[7] = static_cast<uint8_t>(option >> 8);
  for (int i = 0; i < 8; ++i) r[8 + i] = static_cast<uint8_t>(time >> (8 * i));
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

inline std::vector<uint8_t> record(uint16_t type, const std::vector<uint8_t>& payload,
                                   uint64_t time = 0) {
  return record(static_cast<uint32_t>(payload.size()), type, time, payload);
}

// An AVC decoder configuration record with one SPS and one PPS.
inline std::vector<uint8_t> avcc(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
  // The profile and level bytes are fixed, not taken from the SPS. The low two bits of 0xff
  // announce 4-byte NAL lengths, which is what length_prefixed() writes, and the low five bits of
  // 0xe1 announce one SPS.
  std::vector<uint8_t> r = {1,
                            0x64,
                            0,
                            0x1f,
                            0xff,
                            0xe1,
                            static_cast<uint8_t>(sps.size() >> 8),
                            static_cast<uint8_t>(sps.size())};
  r.insert(r.end(), sps.begin(), sps.end());
  r.push_back(1);
  r.push_back(static_cast<uint8_t>(pps.size() >> 8));
  r.push_back(static_cast<uint8_t>(pps.size()));
  r.insert(r.end(), pps.begin(), pps.end());
  return r;
}

// NAL units, each behind its 4-byte big-endian length.
inline std::vector<uint8_t> length_prefixed(const std::vector<std::vector<uint8_t>>& nals) {
  std::vector<uint8_t> r;
  for (const auto& n : nals) {
    // A 5-byte unit becomes 00 00 00 05 and then its bytes.
    const uint32_t l = static_cast<uint32_t>(n.size());
    r.push_back(static_cast<uint8_t>(l >> 24));
    r.push_back(static_cast<uint8_t>(l >> 16));
    r.push_back(static_cast<uint8_t>(l >> 8));
    r.push_back(static_cast<uint8_t>(l));
    r.insert(r.end(), n.begin(), n.end());
  }
  return r;
}

// The two must be different vectors, since insert() may not read from the vector it grows.
inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace bd_air::test
