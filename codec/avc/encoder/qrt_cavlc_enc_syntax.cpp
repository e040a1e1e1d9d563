/*
 * Writes residual blocks with the H.264 variable-length codes and converts coded block patterns to
 * and from their code numbers. The standard's tables are turned once into arrays indexed by
 * symbol, which ResidualBlock then looks up directly. It works out the level codes first, then
 * emits token, signs, levels, total zeros and runs through a small accumulator. The CABAC writer
 * shares the pattern mapping through qrtCbpOfCodeNum.
 */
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
      // The 4:2:2 chroma DC rows have no column here and are skipped.
      if (col < 0) continue;
      coeff_token[col][r[2]][r[3]] = {static_cast<uint8_t>(r[4]), static_cast<uint16_t>(r[5])};
    }
    for (const auto& r : tab::kCavlcTotalZeros4x4) total_zeros[r[0]][r[1]] = {r[2], r[3]};
    for (const auto& r : tab::kCavlcTotalZerosChromaDc420)
      total_zeros_dc[r[0]][r[1]] = {r[2], r[3]};
    for (const auto& r : tab::kCavlcRunBefore) run_before[r[0]][r[1]] = {r[2], r[3]};
  }
};

// Built on the first call and kept for the program's life, so the returned reference stays valid.
const CavlcCodes& Codes() {
  static const CavlcCodes codes;
  return codes;
}

void Put(qrtCEncBitstream* bs, const Code& c) { bs->PutBits(c.len, c.value); }

// The largest levelCode the escape with level_prefix 15 reaches.
int MaxLevelCode(int suffix_length) {
  // Prefix 15 carries a 12-bit suffix, 0..4095, on top of the first code the shorter forms cannot
  // hold: 4125 for lengths 0 and 1, 5055 for length 6.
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
  // An out-of-range pattern is coded as 0.
  if (cbp < 0 || cbp > 47) cbp = 0;
  return intra ? kCodeNum.intra[cbp] : kCodeNum.inter[cbp];
}

int qrtCbpOfCodeNum(int code_num, bool intra) {
  static const auto kCbp = [] {
    struct Map {
      uint8_t intra[48], inter[48];
    } m{};
    for (const auto& r : tab::kCbpMappingChroma12) {
      m.intra[r[0]] = r[1];
      m.inter[r[0]] = r[2];
    }
    return m;
  }();
  // 48 is one past the highest pattern, so callers can recognise a bad code number.
  if (code_num < 0 || code_num > 47) return 48;
  return intra ? kCbp.intra[code_num] : kCbp.inter[code_num];
}

// Halves the code range because each magnitude has two signs. Length 0 gives 2063, whose codes are
// 4124 and 4125. The reduction for a first level is not counted.
int qrtCavlcMaxLevel(int suffix_length) { return (MaxLevelCode(suffix_length) + 1) / 2; }

std::unique_ptr<qrtCAVLCEncMBSyntax> qrtCAVLCEncMBSyntax::Create(int content_kind) {
  if (content_kind == 1)
    return std::unique_ptr<qrtCAVLCEncMBSyntax>(new (std::nothrow) qrtScCAVLCEncMBSyntax());
  return std::unique_ptr<qrtCAVLCEncMBSyntax>(new (std::nothrow) qrtCAVLCEncMBSyntax());
}

// Expects levels and runs highest frequency first. A bad count or level is refused with nothing
// written, but a bad zero count or run is found later, after earlier codes of the block have gone
// out.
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

  // Level codes first: a level the escape cannot reach refuses the block before any bit. Each
  // code is its prefix's zeros, a 1 and the suffix, at most 28 bits.
  uint32_t code_bits[16];
  uint8_t code_len[16];
  int sl = total > 10 && t1 < 3 ? 1 : 0;
  int first_adjust = t1 < 3 ? 2 : 0;  // the first level after fewer than 3 ones is coded smaller
  for (int i = t1; i < total; ++i) {
    const int level = block.levels[i];
    // After fewer than three ones the next level cannot be 1 or -1, so its code drops by 2: level
    // 2 becomes 0 and -2 becomes 1.
    const int code = 2 * std::abs(level) - 2 + (level < 0 ? 1 : 0) - first_adjust;
    first_adjust = 0;
    if (code > MaxLevelCode(sl)) return ns_status::kEncCavlcLevelRange;
    int prefix, suffix_len, suffix;
    if (sl == 0 && code < 14) {
      prefix = code;
      suffix_len = 0;
      suffix = 0;
    } else if (sl == 0 && code < 30) {
      // Without a suffix length, codes 14..29 share prefix 14 and a 4-bit suffix; from 30 on the
      // escape is used.
      prefix = 14;
      suffix_len = 4;
      suffix = code - 14;
    } else if ((code >> sl) < 15) {
      prefix = code >> sl;
      suffix_len = sl;
      suffix = code & ((1 << sl) - 1);
    } else {
      prefix = 15;
      suffix_len = 12;
      suffix = code - (sl == 0 ? 30 : (15 << sl));
    }
    code_len[i] = static_cast<uint8_t>(prefix + 1 + suffix_len);
    // The marker 1 sits above the suffix, and the prefix zeros come from the length alone. Code 4
    // with suffix length 2 is value 4 in 4 bits, 0100.
    code_bits[i] = (1u << suffix_len) | static_cast<uint32_t>(suffix);
    if (sl == 0) sl = 1;
    // The suffix grows once a level passes 3, 6, 12, 24 or 48, up to length 6. A large first level
    // moves it from 0 to 2 in one step.
    if (std::abs(level) > (3 << (sl - 1)) && sl < 6) ++sl;
  }

  // The block's codes gather here and go to the bit writer up to 32 bits at a time.
  uint64_t acc = 0;
  int pending = 0;
  auto put = [&](int len, uint32_t value) {
    // No code is longer than 32 bits, so emptying the accumulator makes room for the next one.
    if (pending + len > 32) {
      bs_->PutBits(pending, static_cast<uint32_t>(acc));
      acc = 0;
      pending = 0;
    }
    acc = (acc << len) | value;
    pending += len;
  };
  auto flush = [&] {
    if (pending) bs_->PutBits(pending, static_cast<uint32_t>(acc));
  };

  const Code& token = codes.coeff_token[col][t1][total];
  uint32_t signs = 0;
  for (int i = 0; i < t1; ++i) signs = (signs << 1) | (block.levels[i] < 0 ? 1u : 0u);
  // The signs of the trailing ones follow the token directly, one bit each, so both go out as one
  // code.
  put(token.len + t1, (static_cast<uint32_t>(token.value) << t1) | signs);
  for (int i = t1; i < total; ++i) put(code_len[i], code_bits[i]);
  const int total_zeros = block.last + 1 - total;
  if (total_zeros < 0 || total_zeros > max_num_coeff - total) {
    flush();
    return ns_status::kEncCavlcCountRange;
  }
  // A full block has no room for zeros, so the count is implied.
  if (total < max_num_coeff) {
    const Code& c = chroma_dc ? codes.total_zeros_dc[total][total_zeros]
                              : codes.total_zeros[total][total_zeros];
    put(c.len, c.value);
  }
  int zeros_left = total_zeros;
  // The lowest coefficient's run is whatever remains and is not sent. With 7 zeros and runs 4 and
  // 2, the lookups use classes 7 and 3, and the last zero is implied.
  for (int i = 0; i < total - 1 && zeros_left > 0; ++i) {
    const int run = block.runs[i];
    if (run < 0 || run > zeros_left) {
      flush();
      return ns_status::kEncCavlcCountRange;
    }
    const Code& c = codes.run_before[zeros_left < 7 ? zeros_left : 7][run];
    put(c.len, c.value);
    zeros_left -= run;
  }
  flush();
  return 0;
}

}  // namespace ns_avc
