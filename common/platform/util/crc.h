#pragma once
// Table-driven CRC-16 (reflected 0xA001) and CRC-32 (IEEE 802.3, reflected 0xEDB88320).
// Neither inverts before or after: callers that want the standard CRC-32 pass ~0 and invert.
#include <cstddef>
#include <cstdint>

namespace wdn {

uint16_t crc16_update(uint16_t& crc, const void* bytes, size_t len);
uint32_t crc32_update(uint32_t& crc, const void* bytes, size_t len);

}  // namespace wdn
