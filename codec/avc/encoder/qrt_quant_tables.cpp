#include "codec/avc/encoder/qrt_quant_tables.h"

#include <cmath>

#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {

namespace {

// Position class of coefficient k (column-major): 0 both coordinates even, 1 both odd, 2 mixed.
int PositionClass(int k) {
  const int x = k / 4, y = k % 4;
  if (x % 2 == 0 && y % 2 == 0) return 0;
  if (x % 2 == 1 && y % 2 == 1) return 1;
  return 2;
}

// The rows that fix the offsets' rounding (QP, intra ee/mixed/oo, inter ee/mixed/oo); between
// them the offsets follow the dead-zone ratio.
struct FixedRow {
  int qp;
  uint16_t intra[3], inter[3];
};
constexpr FixedRow kFixedRows[] = {
    {0, {1, 1, 2}, {0, 1, 1}},
    {12, {3, 5, 8}, {2, 3, 4}},
    {20, {9, 13, 20}, {4, 7, 11}},
    {28, {21, 33, 51}, {11, 17, 27}},
    {36, {52, 85, 131}, {27, 45, 69}},
    {44, {136, 211, 326}, {71, 110, 171}},
    {51, {295, 467, 768}, {154, 245, 402}},
};

qrtQuantTables Build() {
  qrtQuantTables t{};
  for (int qp = 0; qp < 52; ++qp) {
    const int m = qp % 6, e = qp / 6;
    for (int k = 0; k < 16; ++k) {
      const int cls = PositionClass(k);
      const int mf = tab::kQuantMf4x4[m][cls == 0 ? 1 : (cls == 1 ? 2 : 3)];
      // mf x 2^(1 - e), halves rounded up.
      const uint32_t mult = e <= 1 ? static_cast<uint32_t>(mf) << (1 - e)
                                   : (static_cast<uint32_t>(mf) + (1u << (e - 2))) >> (e - 1);
      t.multiplier[qp][k] = static_cast<uint16_t>(mult);
      const double unit = std::ldexp(1.0, 15 + e) / mf;
      t.intra_offset[qp][k] = static_cast<uint16_t>(std::lround(unit / 3));
      t.inter_offset[qp][k] = static_cast<uint16_t>(std::lround(unit / 6));
    }
  }
  for (const FixedRow& r : kFixedRows) {
    for (int k = 0; k < 16; ++k) {
      const int cls = PositionClass(k);
      const int col = cls == 0 ? 0 : (cls == 1 ? 2 : 1);
      t.intra_offset[r.qp][k] = r.intra[col];
      t.inter_offset[r.qp][k] = r.inter[col];
    }
  }
  return t;
}

}  // namespace

const qrtQuantTables& qrtGetQuantTables() {
  static const qrtQuantTables tables = Build();
  return tables;
}

}  // namespace ns_avc
