/*
 * Computes both checksums a byte at a time from tables built at compile time. The caller's crc
 * variable carries the running state, so data can be fed in pieces over several calls, and a
 * length of 0 leaves it unchanged.
 */
#include "common/platform/util/crc.h"

#include <array>

namespace wdn {

namespace {

constexpr std::array<uint32_t, 256> make_crc32() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bits leave at the low end, as the reflected polynomial requires; eight steps cover one byte.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> crc32_table = make_crc32();

// Low and high byte of the CRC-16 of each byte value.
struct crc16_tables {
  uint8_t lo[256], hi[256];
  constexpr crc16_tables() : lo{}, hi{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xA001u ^ (c >> 1) : c >> 1;
      lo[i] = uint8_t(c);
      hi[i] = uint8_t(c >> 8);
    }
  }
};
constexpr crc16_tables crc16_t{};

}  // namespace

uint16_t crc16_update(uint16_t& crc, const void* bytes, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint16_t c = crc;
  for (size_t i = 0; i < len; ++i) {
    // The cast keeps the low byte, the part of the state that the next input byte meets.
    uint8_t idx = uint8_t(c ^ p[i]);
    c = uint16_t((c >> 8) ^ (uint16_t(crc16_t.hi[idx]) << 8 | crc16_t.lo[idx]));
  }
  return crc = c;
}

uint32_t crc32_update(uint32_t& crc, const void* bytes, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t c = crc;
  for (size_t i = 0; i < len; ++i) c = (c >> 8) ^ crc32_table[(c ^ p[i]) & 0xFF];
  return crc = c;
}

}  // namespace wdn
