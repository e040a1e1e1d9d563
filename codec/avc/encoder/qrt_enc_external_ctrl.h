#pragma once
// The outside control record of receiver feedback, produced outside the encoder. While it is
// attached, the reference list takes its references and long-term marking from it.

#include <cstdint>

namespace ns_avc {

inline constexpr int kQrtExternalListMax = 16;
inline constexpr uint8_t kQrtExternalLongTermAllowed = 0x08;  // bit 3 of flags

struct qrtEncExternalCtrl {
  // Reference control.
  uint8_t flags = 0;
  uint8_t confirmed = 0;          // the receiver confirmed a picture
  uint16_t requested_pic_id = 0;  // the picture the next P picture should predict from
  uint8_t not_found = 0;          // set by the reference list: the requested picture is gone
  // References to keep as they are.
  int keep_count = 0;
  uint16_t keep[kQrtExternalListMax] = {};
  // References to keep long-term: a short-term one is converted with the given long-term index
  // (-1, or an index at or above the reserved one: the list's next index).
  struct Convert {
    uint16_t pic_id;
    int8_t long_term_idx;
  };
  int convert_count = 0;
  Convert convert[kQrtExternalListMax] = {};
};

}  // namespace ns_avc
