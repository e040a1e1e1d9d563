#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"

#include <cstdlib>
#include <new>

#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

struct Code {
  uint8_t len = 0;
  uint16_t value = 0;
};

// The CAVLC code tables, indexed for writing.
struct CavlcCodes {
  Code coeff_token[5][4][17];  // nC column (0..1, 2..3, 4..7, 8..16, chroma DC), t1, total
  Code total_zeros[16][16];    // total_coeff 1..15, total_zeros
  Code total_zeros_dc[4][4];   // chroma DC: total_coeff 1..3, total_zeros
  Code run_before[8][15];      // zerosLeft class 1..7, run_before

  CavlcCodes() {
    for (const auto& r : tab::kCavlcCoeffToken) {
      // Columns by nC low: 0, 2, 4, 8, -1 (chroma DC 4:2:0), -2 (4:2:2, unused).
      const int col = r[0] == 0    ? 0
                      : r[0] == 2  ? 1
                      : r[0] == 4  ? 2
                      : r[0] == 8  ? 3
                      : r[0] == -1 ? 4
                                   : -1;
      if (col < 0) continue;
      coeff_token[col][r[2]][r[3]] = {static_cast<uint8_t>(r[4]), static_cast<uint16_t>(r[5])};
    }
    for (const auto& r : tab::kCavlcTotalZeros4x4) total_zeros[r[0]][r[1]] = {r[2], r[3]};
    for (const auto& r : tab::kCavlcTotalZerosChromaDc420)
      total_zeros_dc[r[0]][r[1]] = {r[2], r[3]};
    for (const auto& r : tab::kCavlcRunBefore) run_before[r[0]][r[1]] = {r[2], r[3]};
  }
};

const CavlcCodes& Codes() {
  static const CavlcCodes codes;
  return codes;
}

void Put(qrtCEncBitstream* bs, const Code& c) { bs->PutBits(c.len, c.value); }

// The largest levelCode the escape with level_prefix 15 reaches.
int MaxLevelCode(int suffix_length) {
  return suffix_length == 0 ? 30 + 4095 : (15 << suffix_length) + 4095;
}

}  // namespace

int qrtCbpCodeNum(int cbp, bool intra) {
  static const auto kCodeNum = [] {
    struct Map {
      uint8_t intra[48], inter[48];
    } m{};
    for (const auto& r : tab::kCbpMappingChroma12) {
      m.intra[r[1]] = r[0];
      m.inter[r[2]] = r[0];
    }
    return m;
  }();
  if (cbp < 0 || cbp > 47) cbp = 0;
  return intra ? kCodeNum.intra[cbp] : kCodeNum.inter[cbp];
}

int qrtCavlcMaxLevel(int suffix_length) { return (MaxLevelCode(suffix_length) + 1) / 2; }

std::unique_ptr<qrtCAVLCEncMBSyntax> qrtCAVLCEncMBSyntax::Create(int content_kind) {
  if (content_kind == 1)
    return std::unique_ptr<qrtCAVLCEncMBSyntax>(new (std::nothrow) qrtScCAVLCEncMBSyntax());
  return std::unique_ptr<qrtCAVLCEncMBSyntax>(new (std::nothrow) qrtCAVLCEncMBSyntax());
}

qrtStatus qrtCAVLCEncMBSyntax::ResidualBlock(const qrtEncRunLevel& block, int nc,
                                             int max_num_coeff) {
  const CavlcCodes& codes = Codes();
  const bool chroma_dc = nc == kQrtChromaDcNc;
  const int col = chroma_dc ? 4 : nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3;
  const int total = block.count;
  if (total < 0 || total > max_num_coeff || total > 16) return ns_status::kEncCavlcCountRange;
  if (total == 0) {
    Put(bs_, codes.coeff_token[col][0][0]);
    return 0;
  }
  int t1 = 0;
  while (t1 < 3 && t1 < total && std::abs(block.levels[t1]) == 1) ++t1;

  // Level codes first: a level the escape cannot reach refuses the block before any bit.
  uint32_t prefix[16], suffix[16];
  int suffix_bits[16];
  int sl = total > 10 && t1 < 3 ? 1 : 0;
  for (int i = t1; i < total; ++i) {
    const int level = block.levels[i];
    int code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    if (i == t1 && t1 < 3) code -= 2;
    if (code > MaxLevelCode(sl)) return ns_status::kEncCavlcLevelRange;
    if (sl == 0 && code < 14) {
      prefix[i] = static_cast<uint32_t>(code);
      suffix_bits[i] = 0;
      suffix[i] = 0;
    } else if (sl == 0 && code < 30) {
      prefix[i] = 14;
      suffix_bits[i] = 4;
      suffix[i] = static_cast<uint32_t>(code - 14);
    } else if ((code >> sl) < 15) {
      prefix[i] = static_cast<uint32_t>(code >> sl);
      suffix_bits[i] = sl;
      suffix[i] = static_cast<uint32_t>(code & ((1 << sl) - 1));
    } else {
      prefix[i] = 15;
      suffix_bits[i] = 12;
      suffix[i] = static_cast<uint32_t>(code - (sl == 0 ? 30 : (15 << sl)));
    }
    if (sl == 0) sl = 1;
    if (std::abs(level) > (3 << (sl - 1)) && sl < 6) ++sl;
  }

  Put(bs_, codes.coeff_token[col][t1][total]);
  for (int i = 0; i < t1; ++i) bs_->PutBits(1, block.levels[i] < 0 ? 1 : 0);
  for (int i = t1; i < total; ++i) {
    bs_->PutBits(static_cast<int>(prefix[i]) + 1, 1);
    if (suffix_bits[i]) bs_->PutBits(suffix_bits[i], suffix[i]);
  }
  const int total_zeros = block.last + 1 - total;
  if (total_zeros < 0 || total_zeros > max_num_coeff - total) return ns_status::kEncCavlcCountRange;
  if (total < max_num_coeff) {
    Put(bs_, chroma_dc ? codes.total_zeros_dc[total][total_zeros]
                       : codes.total_zeros[total][total_zeros]);
  }
  int zeros_left = total_zeros;
  for (int i = 0; i < total - 1 && zeros_left > 0; ++i) {
    const int run = block.runs[i];
    if (run < 0 || run > zeros_left) return ns_status::kEncCavlcCountRange;
    Put(bs_, codes.run_before[zeros_left < 7 ? zeros_left : 7][run]);
    zeros_left -= run;
  }
  return 0;
}

}  // namespace ns_avc
