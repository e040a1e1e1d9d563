#pragma once
// Screen content: the vertical shifts at which the changed parts of a picture appear in a
// reference picture, as when a window's content is scrolled. Row segments of 16 samples (every
// other row of every other macroblock column) that differ from the reference at the same place
// vote for every row of that column in the reference holding the same samples; the most voted
// shifts become search candidates, so that scrolls far beyond the search range are found
// without a search across the picture height for every macroblock.

#include <cstdint>

namespace ns_avc {

inline constexpr int kQrtMaxVerticalShifts = 3;

struct qrtVerticalShifts {
  int count = 0;
  int16_t dy[kQrtMaxVerticalShifts] = {};  // integer samples: the current row y is the
                                           // reference's row y + dy
};

// Luma planes of width x height (width a multiple of 16); shifts up to max_shift rows either way.
qrtVerticalShifts qrtFindVerticalShifts(const uint8_t* cur, int cur_stride, const uint8_t* ref,
                                        int ref_stride, int width, int height, int max_shift);

}  // namespace ns_avc
