/*
 * Fills scaling lists with flat, default or bitstream values for both parameter set parsers.
 * Values arrive in zigzag order and are stored through StorageIndex, and lists are handled in
 * rising index because an absent one may copy an earlier one.
 */
#include "codec/avc/nal/qrt_scaling_list.h"

#include <cstring>

#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

// Storage index of scan position j (column-major, the coefficient order).
int StorageIndex(int size, int j) {
  return size == 16 ? tab::kZigzag4x4Frame[j][4] : tab::kZigzag8x8Frame[j][4];
}

bool IsIntraList(int i) { return i < 6 ? i < 3 : (i - 6) % 2 == 0; }

}  // namespace

void qrtSetDefaultScalingList(qrtScalingLists* lists, int i) {
  const int size = qrtScalingLists::Size(i);
  const int row = size == 16 ? (IsIntraList(i) ? 0 : 1) : (IsIntraList(i) ? 2 : 3);
  uint8_t* dst = lists->List(i);
  for (int j = 0; j < size; ++j)
    dst[StorageIndex(size, j)] = static_cast<uint8_t>(tab::kDefaultScalingLists[row][j]);
}

void qrtSetFlatScalingLists(qrtScalingLists* lists) { lists->Fill(16); }

// Lists and flags from count upward stay untouched, so the caller prepares them beforehand.
qrtStatus qrtReadScalingLists(qrtCDecBitstream& bs, int count, std::array<int, 12>* present,
                              qrtScalingLists* lists, const qrtScalingLists* fallback) {
  for (int i = 0; i < count; ++i) {
    (*present)[i] = static_cast<int>(bs.ReadBit());
    const int size = qrtScalingLists::Size(i);
    uint8_t* dst = lists->List(i);
    if ((*present)[i]) {
      int last = 8, next = 8;
      for (int j = 0; j < size; ++j) {
        if (next != 0) {
          const int32_t delta = bs.Se();
          if (delta < -128 || delta > 127) return ns_status::kScalingDeltaRange;
          // Wraps into 0..255: last 8 and delta -10 give 254.
          next = (last + delta + 256) % 256;
          if (j == 0 && next == 0) {  // useDefaultScalingMatrixFlag
            qrtSetDefaultScalingList(lists, i);
            break;
          }
        }
        // Once next is 0 no more deltas are read, and the last value fills the rest of the list.
        const int v = next == 0 ? last : next;
        dst[StorageIndex(size, j)] = static_cast<uint8_t>(v);
        last = v;
      }
      if (bs.Overrun()) return ns_status::kScalingPastEnd;
      continue;
    }
    const bool first_of_kind = i == 0 || i == 3 || i == 6 || i == 7;
    if (first_of_kind) {
      if (fallback)
        std::memcpy(dst, fallback->List(i), static_cast<size_t>(size));
      else
        qrtSetDefaultScalingList(lists, i);
    } else {
      // The 8x8 lists alternate intra and inter, so list 8 copies list 6, while list 5 copies list
      // 4.
      const int prev = i < 6 ? i - 1 : i - 2;
      std::memcpy(dst, lists->List(prev), static_cast<size_t>(size));
    }
  }
  return 0;
}

}  // namespace ns_avc
