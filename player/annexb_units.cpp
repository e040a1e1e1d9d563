/*
 * Steps through the bytes for three-byte start codes and compares the low five bits of the byte
 * after each with the wanted type.
 */
#include "player/annexb_units.h"

namespace ns_liveplay {

namespace {

bool has_nal_unit(const uint8_t* data, size_t size, int type) {
  for (size_t i = 0; data && i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if ((data[i + 3] & 0x1f) == type) return true;
      // With the loop's own step this lands on the header byte.
      i += 2;
    }
  }
  return false;
}

}  // namespace

bool has_idr_slice(const uint8_t* data, size_t size) { return has_nal_unit(data, size, 5); }

bool has_sequence_parameters(const uint8_t* data, size_t size) {
  return has_nal_unit(data, size, 7);
}

}  // namespace ns_liveplay
