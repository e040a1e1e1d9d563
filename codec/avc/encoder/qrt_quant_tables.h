#pragma once
// The encoder's 4x4 quantisation rows, one of sixteen values per QP in the coefficient order
// (column by column): the multiplier round(MF(QP % 6, position) x 2^(1 - QP / 6)) (halves up),
// so level = ((|c| + offset) x multiplier) >> 16 is the forward quantisation with
// qbits = 15 + QP / 6; and rounding offsets in coefficient units for a dead zone of 1/3 (intra)
// or 1/6 (inter) of the step.

#include <cstdint>

namespace ns_avc {

struct qrtQuantTables {
  alignas(32) uint16_t multiplier[52][16];
  alignas(32) uint16_t intra_offset[52][16];
  alignas(32) uint16_t inter_offset[52][16];
};

// Tables built once on first use.
const qrtQuantTables& qrtGetQuantTables();

}  // namespace ns_avc
