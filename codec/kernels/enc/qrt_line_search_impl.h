#pragma once
// The row search's group walk, shared by the plain and vector forms: only the SADs of a group of
// eight positions differ in how they are computed. Internal linkage: each kernel file builds its
// own copy for its instruction set.

#include <cstdint>

namespace ns_avc::line_search {
namespace {

// Sad(first, sads) fills the SADs of positions first .. first + 7.
template <class SadGroup>
inline void SearchRow(int count, const uint16_t* table, int x_index, int y_index, int threshold,
                      uint32_t* best, int* offset, const SadGroup& sad_group) {
  count = count / 8 * 8;  // whole groups only, so no read passes the caller's range
  const int start = count >= 0 ? 0 : -7;
  const int step = count >= 0 ? 8 : -8;
  const int end = count + start;
  const uint32_t y_cost = table[y_index];
  for (int g = start; step > 0 ? g < end : g > end; g += step) {
    uint32_t sads[8];
    sad_group(g, sads);
    uint32_t group_best = 0xffffffffu;
    int group_pos = 0;
    for (int k = 0; k < 8; ++k) {  // left to right: the leftmost equal minimum stays
      const uint32_t c = sads[k] + table[x_index + 4 * (g + k)] + y_cost;
      if (c < group_best) {
        group_best = c;
        group_pos = g + k;
      }
    }
    if (group_best < *best) {
      *best = group_best;
      *offset = group_pos;
      if (threshold >= 0 && group_best <= static_cast<uint32_t>(threshold)) return;
    }
  }
}

}  // namespace
}  // namespace ns_avc::line_search
