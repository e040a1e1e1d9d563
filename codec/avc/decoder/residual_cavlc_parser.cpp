#include "codec/avc/decoder/residual_parser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Prefix-code lookup, entry (length << 8) | value, 0 = invalid. Short codes index a table by
// their bits directly; long ones (coeff_token, up to 16 bits) by their count of leading zeros
// and the few bits after the first 1, which keeps the tables small enough to stay in cache.
struct VlcTable {
  static constexpr int kDirectMax = 11;
  struct Code {
    int len, code, value;
  };
  std::vector<Code> codes;
  int bits = 0;       // direct: index width
  int rest_bits = 0;  // by zeros: bits after the first 1
  std::vector<uint16_t> entries;

  void Add(int len, int code, int value) { codes.push_back({len, code, value}); }
  void Build() {
    int max_len = 0;
    for (const Code& c : codes) max_len = std::max(max_len, c.len);
    if (max_len <= kDirectMax) {
      bits = max_len;
      entries.assign(size_t{1} << bits, 0);
      for (const Code& c : codes) Fill(c.code << (bits - c.len), bits - c.len, c);
      return;
    }
    // Every code of these tables holds a 1; its rest is what follows the first 1.
    for (const Code& c : codes) rest_bits = std::max(rest_bits, c.code ? Log2(c.code) : 0);
    entries.assign(static_cast<size_t>(17) << rest_bits, 0);
    for (const Code& c : codes) {
      const int lz = c.len - 1 - Log2(c.code);
      const int rest_len = c.len - lz - 1;
      const int rest = c.code & ((1 << rest_len) - 1);
      Fill((lz << rest_bits) | (rest << (rest_bits - rest_len)), rest_bits - rest_len, c);
    }
  }
  // Returns the value or -1; c must hold at least 16 valid bits.
  __attribute__((always_inline)) int Read(qrtCDecBitstream::Cursor& c) const {
    uint16_t e;
    if (rest_bits == 0) {
      e = entries[c.cache >> (64 - bits)];
    } else {
      const int lz = c.cache ? __builtin_clzll(c.cache) : 64;
      if (lz > 16) return -1;
      const uint32_t rest = static_cast<uint32_t>((c.cache << lz << 1) >> (64 - rest_bits));
      e = entries[(static_cast<uint32_t>(lz) << rest_bits) | rest];
    }
    if (!e) return -1;
    c.cache <<= e >> 8;
    c.bits -= e >> 8;
    return e & 0xff;
  }

 private:
  static int Log2(int v) { return 31 - __builtin_clz(static_cast<unsigned>(v)); }
  void Fill(int first, int free_bits, const Code& c) {
    for (int i = 0; i < (1 << free_bits); ++i)
      entries[first + i] = static_cast<uint16_t>((c.len << 8) | c.value);
  }
};

// Levels whose code fits in kLevelBits bits come from one lookup of those bits; longer codes
// take the arithmetic path.
constexpr int kLevelBits = 8;

struct CavlcTables {
  VlcTable coeff_token[5];  // nC 0-1, 2-3, 4-7, 8+, chroma DC
  // coeff_token codes of up to 8 bits by the next 8 bits: (len << 8) | token, 0 where longer.
  uint16_t coeff_token8[5][256];
  VlcTable total_zeros[16];
  VlcTable total_zeros_dc[4];
  // total_zeros codes of up to 6 bits by TotalCoeff (16 + it for chroma DC) and the next 6 bits:
  // (len << 8) | total_zeros, 0 where longer.
  uint16_t total_zeros6[20][64];
  VlcTable run_before[8];
  // run_before codes of up to 3 bits by zerosLeft (0..15) and the next 3 bits: (len << 4) | run,
  // 0 where the code is longer (only past 6 zeros left).
  uint8_t run_before3[16][8];
  // By suffixLength (7 and 8: the first level after fewer than three trailing ones, suffixLength 0
  // and 1) and the next kLevelBits bits: (level << 7) | (next suffixLength << 4) | len, 0 where
  // the code is longer.
  int16_t level[9][1 << kLevelBits];
  // Three trailing ones by their sign bits (and a fourth entry to copy whole).
  alignas(16) int trailing_ones[8][4];
  // The level table of a block's first level by its coeff_token value.
  uint8_t first_level[128];
  uint8_t scan4[16];
  uint8_t scan8[64];
  // An 8x8 block is sent as four interleaved 4x4 blocks: coefficient k of part i is 8x8 scan
  // position 4k + i.
  uint8_t scan8_part[4][16];
};

// Next suffixLength after a level of magnitude mag.
inline int NextSuffixLength(int suffix_len, int mag) {
  if (suffix_len == 0) suffix_len = 1;
  if (mag > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
  return suffix_len;
}

void BuildLevelTable(int16_t* table, int suffix_len, bool first) {
  for (int v = 0; v < (1 << kLevelBits); ++v) {
    table[v] = 0;
    if (!v) continue;
    const int prefix = __builtin_clz(static_cast<unsigned>(v)) - (32 - kLevelBits);
    const int len = prefix + 1 + suffix_len;
    if (prefix >= 14 || len > kLevelBits) continue;
    int code = (prefix << suffix_len) + ((v >> (kLevelBits - len)) & ((1 << suffix_len) - 1));
    if (first) code += 2;
    const int mag = (code + 2) >> 1;
    const int level = code & 1 ? -mag : mag;
    table[v] = static_cast<int16_t>(level * 128 + (NextSuffixLength(suffix_len, mag) << 4) + len);
  }
}

const CavlcTables& Tables() {
  static const CavlcTables t = [] {
    CavlcTables c;
    for (const auto& row : tab::kCavlcCoeffToken) {
      int k;
      switch (row[0]) {
        case 0:
          k = 0;
          break;
        case 2:
          k = 1;
          break;
        case 4:
          k = 2;
          break;
        case 8:
          k = 3;
          break;
        case -1:
          k = 4;
          break;
        default:
          k = -1;
          break;
      }
      if (k < 0) continue;
      c.coeff_token[k].Add(row[4], static_cast<uint8_t>(row[5]), row[2] * 32 + row[3]);
    }
    std::memset(c.coeff_token8, 0, sizeof(c.coeff_token8));
    for (int k = 0; k < 5; ++k)
      for (const VlcTable::Code& code : c.coeff_token[k].codes)
        if (code.len <= 8)
          for (int i = 0; i < (1 << (8 - code.len)); ++i)
            c.coeff_token8[k][(code.code << (8 - code.len)) | i] =
                static_cast<uint16_t>((code.len << 8) | code.value);
    for (const auto& row : tab::kCavlcTotalZeros4x4)
      c.total_zeros[row[0]].Add(row[2], row[3], row[1]);
    for (const auto& row : tab::kCavlcTotalZerosChromaDc420)
      c.total_zeros_dc[row[0]].Add(row[2], row[3], row[1]);
    for (const auto& row : tab::kCavlcRunBefore) c.run_before[row[0]].Add(row[2], row[3], row[1]);
    for (auto& v : c.coeff_token) v.Build();
    for (auto& v : c.total_zeros) v.Build();
    for (auto& v : c.total_zeros_dc) v.Build();
    for (auto& v : c.run_before) v.Build();
    std::memset(c.total_zeros6, 0, sizeof(c.total_zeros6));
    for (int k = 1; k < 20; ++k) {
      if (k == 16) continue;
      const VlcTable& v = k < 16 ? c.total_zeros[k] : c.total_zeros_dc[k - 16];
      for (const VlcTable::Code& code : v.codes)
        if (code.len <= 6)
          for (int i = 0; i < (1 << (6 - code.len)); ++i)
            c.total_zeros6[k][(code.code << (6 - code.len)) | i] =
                static_cast<uint16_t>((code.len << 8) | code.value);
    }
    for (int signs = 0; signs < 8; ++signs)
      for (int i = 0; i < 4; ++i) c.trailing_ones[signs][i] = i < 3 && (signs << i) & 4 ? -1 : 1;
    for (int token = 0; token < 128; ++token) {
      const int total = token & 31, ones = token >> 5;
      const int sl = total > 10 && ones < 3 ? 1 : 0;
      c.first_level[token] = static_cast<uint8_t>(ones < 3 ? 7 + sl : sl);
    }
    std::memset(c.run_before3, 0, sizeof(c.run_before3));
    for (const auto& row : tab::kCavlcRunBefore)
      if (row[2] <= 3)
        for (int i = 0; i < (1 << (3 - row[2])); ++i)
          for (int zl = row[0]; zl < (row[0] == 7 ? 16 : row[0] + 1); ++zl)
            c.run_before3[zl][(row[3] << (3 - row[2])) | i] =
                static_cast<uint8_t>((row[2] << 4) | row[1]);
    for (int sl = 0; sl < 7; ++sl) BuildLevelTable(c.level[sl], sl, false);
    for (int sl = 0; sl < 2; ++sl) BuildLevelTable(c.level[7 + sl], sl, true);
    for (int i = 0; i < 16; ++i) c.scan4[i] = tab::kZigzag4x4Frame[i][3];
    for (int i = 0; i < 64; ++i) c.scan8[i] = tab::kZigzag8x8Frame[i][3];
    for (int i = 0; i < 64; ++i) c.scan8_part[i & 3][i >> 2] = c.scan8[i];
    return c;
  }();
  return t;
}

// Built before main; the parsers only run later.
const CavlcTables& kTables = Tables();

// A level whose code is longer than kLevelBits: its value, with the next suffixLength in
// *suffix_len; INT32_MIN on a code no stream may hold.
__attribute__((noinline)) int ReadLongLevel(const qrtCDecBitstream& bs, qrtCDecBitstream::Cursor& c,
                                            int* suffix_len, bool first) {
  const int sl = *suffix_len;
  if (!(c.cache >> 32)) return INT32_MIN;  // no level_prefix within 32 bits
  const int prefix = __builtin_clzll(c.cache);
  if (prefix > 25) return INT32_MIN;
  c.cache <<= prefix + 1;
  c.bits -= prefix + 1;
  int code = (prefix < 15 ? prefix : 15) << sl;
  int suffix_size = sl;
  if (prefix == 14 && sl == 0) suffix_size = 4;
  if (prefix >= 15) suffix_size = prefix - 3;
  if (suffix_size > 0) {
    bs.Fill(c);
    code += static_cast<int>(c.cache >> (64 - suffix_size));
    c.cache <<= suffix_size;
    c.bits -= suffix_size;
  }
  if (prefix >= 15 && sl == 0) code += 15;
  if (prefix >= 16) code += (1 << (prefix - 3)) - 4096;
  if (first) code += 2;
  // Even codes are positive levels, odd ones negative.
  const int mag = (code + 2) >> 1, neg = code & 1;
  *suffix_len = NextSuffixLength(sl, mag);
  return (mag ^ -neg) + neg;
}

// residual_block_cavlc on a local cursor.
__attribute__((always_inline)) inline int ReadBlockAt(const qrtCDecBitstream& bs,
                                                      qrtCDecBitstream::Cursor& c, int nc,
                                                      int start, int max_coeff, const uint8_t* scan,
                                                      int32_t* coeffs) {
  const CavlcTables& t = kTables;
  // coeff_token table by nC + 1: chroma DC, then 0-1, 2-3, 4-7, 8 and more.
  static constexpr uint8_t kTokenTable[18] = {4, 0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const int table = kTokenTable[nc + 1];
  bs.Fill(c);
  int token;
  if (const int e = t.coeff_token8[table][c.cache >> 56]) {
    token = e & 0xff;
    c.cache <<= e >> 8;
    c.bits -= e >> 8;
  } else {
    token = t.coeff_token[table].Read(c);
    if (token < 0) return -1;
  }
  const int total = token & 31, ones = token >> 5;
  if (total == 0) return 0;
  if (total > max_coeff) return -1;

  alignas(16) int levels[16];
  // Trailing-ones signs, one bit each, first bit first. All three are set: levels past the
  // trailing ones are overwritten below. Up to 16 bits of coeff_token came from at least 32.
  std::memcpy(levels, t.trailing_ones[c.cache >> 61], sizeof(t.trailing_ones[0]));
  c.cache <<= ones;
  c.bits -= ones;
  // The level table in use: the suffixLength, or 7 + it for the first level after fewer than three
  // trailing ones (its magnitude is one more).
  int lt = t.first_level[token];
  for (int i = ones; i < total; ++i) {
    bs.Fill(c);
    const int e = t.level[lt][c.cache >> (64 - kLevelBits)];
    if (__builtin_expect(e & 15, 1)) {
      c.cache <<= e & 15;
      c.bits -= e & 15;
      levels[i] = e >> 7;
      lt = (e >> 4) & 7;
    } else {
      int sl = lt >= 7 ? lt - 7 : lt;
      // A copy goes out: the caller's cursor never has its address taken and stays in registers.
      qrtCDecBitstream::Cursor out = c;
      const int level = ReadLongLevel(bs, out, &sl, lt >= 7);
      c = out;
      if (level == INT32_MIN) return -1;
      levels[i] = level;
      lt = sl;
    }
  }

  // 56 bits hold total_zeros (up to 9 bits) and every short run_before code of the block (at
  // most 15 of 3 bits).
  bs.Refill(c);
  int zeros_left = 0;
  if (total < max_coeff) {
    const int tz = nc < 0 ? 16 + total : total;
    if (const int e = t.total_zeros6[tz][c.cache >> 58]) {
      zeros_left = e & 0xff;
      c.cache <<= e >> 8;
      c.bits -= e >> 8;
    } else {
      zeros_left = nc < 0 ? t.total_zeros_dc[total].Read(c) : t.total_zeros[total].Read(c);
    }
    if (zeros_left < 0 || total + zeros_left > max_coeff) return -1;
  }
  // Levels go from the highest scan position down; each run_before moves the next one further.
  const uint8_t* sp = scan + start + total + zeros_left - 1;
  const int* lv = levels;
  const int* const last = levels + total - 1;
  if (zeros_left > 0 && lv < last) {
    do {
      coeffs[*sp] = *lv++;
      int run;
      if (const int e =
              t.run_before3[zeros_left]
                           [c.cache >> 61]) {  // short codes, never more than the zeros left
        run = e & 15;
        c.cache <<= e >> 4;
        c.bits -= e >> 4;
      } else {
        bs.Fill(c);
        run = t.run_before[7].Read(c);
        if (run < 0 || run > zeros_left) return -1;
        bs.Refill(c);
      }
      zeros_left -= run;
      sp -= run + 1;
    } while (lv < last && zeros_left > 0);
  }
  // No zeros left: the remaining levels sit on consecutive positions.
  while (lv <= last) coeffs[*sp--] = *lv++;
  return total;
}

__attribute__((noinline)) int ReadBlockOutOfLine(const qrtCDecBitstream& bs,
                                                 qrtCDecBitstream::Cursor* c, int nc, int start,
                                                 int max_coeff, const uint8_t* scan,
                                                 int32_t* coeffs) {
  qrtCDecBitstream::Cursor local = *c;
  const int n = ReadBlockAt(bs, local, nc, start, max_coeff, scan, coeffs);
  *c = local;
  return n;
}

// The same on a copy of c: c's address is never taken, so it can stay in registers.
__attribute__((always_inline)) inline int ReadBlockCold(const qrtCDecBitstream& bs,
                                                        qrtCDecBitstream::Cursor& c, int nc,
                                                        int start, int max_coeff,
                                                        const uint8_t* scan, int32_t* coeffs) {
  qrtCDecBitstream::Cursor out = c;
  const int n = ReadBlockOutOfLine(bs, &out, nc, start, max_coeff, scan, coeffs);
  c = out;
  return n;
}

// Coefficient counts of the macroblock's blocks with their left and top neighbours, 8 to a row:
// luma 4x4 blocks at rows 1-4, columns 1-4; Cb at rows 1-2 and Cr at rows 4-5, columns 6-7.
// A block's left neighbour is the entry before it, its top neighbour the entry a row above.
constexpr uint8_t kLumaCache[16] = {9, 10, 11, 12, 17, 18, 19, 20, 25, 26, 27, 28, 33, 34, 35, 36};
constexpr uint8_t kChromaCache[8] = {14, 15, 22, 23, 38, 39, 46, 47};
constexpr uint8_t kUnavailable = 64;  // above every count, so one bit tells it apart

struct NcCache {
  alignas(8) uint8_t n[48];

  void Load(const qrtDecMb* a, const qrtDecMb* b) {
    // Counts of a block are at most 16; the clamp keeps every nC inside the coeff_token tables
    // whatever a neighbour holds.
    auto count = [](const qrtDecMb* m, int i) -> uint8_t {
      return m ? std::min<uint8_t>(m->nz[i], 16) : kUnavailable;
    };
    std::memset(n, 0, sizeof(n));
    for (int i = 0; i < 4; ++i) n[1 + i] = count(b, 12 + i);
    for (int i = 0; i < 4; ++i) n[8 * (1 + i)] = count(a, 4 * i + 3);
    for (int p = 0; p < 2; ++p) {
      const int k = kChromaCache[4 * p], base = 16 + 4 * p;
      n[k - 8] = count(b, base + 2);
      n[k - 7] = count(b, base + 3);
      n[k - 1] = count(a, base + 1);
      n[k + 7] = count(a, base + 3);
    }
  }
  // nC of the block at entry k: the rounded mean of both neighbours, the one there is, or 0.
  int Nc(int k) const {
    const int l = n[k - 1], u = n[k - 8];
    return (l | u) & kUnavailable ? (l + u) & (kUnavailable - 1) : (l + u + 1) >> 1;
  }
};

}  // namespace

void qrtCResidualCAVLCParser::PrepareTables() { Tables(); }

int qrtCResidualCAVLCParser::ReadBlock(qrtCDecBitstream* bs, int nc, int start, int max_coeff,
                                       const uint8_t* scan, int32_t* coeffs) {
  qrtCDecBitstream::Cursor c = bs->Take();
  const int n = ReadBlockAt(*bs, c, nc, start, max_coeff, scan, coeffs);
  bs->Put(c);
  return n;
}

qrtStatus qrtCResidualCAVLCParser::Parse(const qrtCMbAccess& acc, qrtCDecBitstream* bs,
                                         qrtMbSyntax* mb) {
  qrtCDecBitstream* const bs_ = bs;
  qrtDecMb* cur = acc.Cur();
  const CavlcTables& t = kTables;
  NcCache nzc;
  nzc.Load(acc.A(), acc.B());
  // One cursor for the whole residual: it stays in registers across the blocks.
  qrtCDecBitstream::Cursor c = bs_->Take();
  qrtStatus st = 0;
  const int cbp = mb->cbp;
  if (mb->kind == kMbI16x16) {
    if (ReadBlockCold(*bs_, c, nzc.Nc(kLumaCache[0]), 0, 16, t.scan4, mb->luma_dc) < 0)
      st = ns_status::kCavlcBadSyntax;
  }
  const int start = mb->kind == kMbI16x16 ? 1 : 0;
  const bool t8 = mb->t8x8;
  for (int blk = 0; blk < 16 && !st; ++blk) {
    if (!(cbp & (1 << (blk >> 2)))) {
      blk += 3;
      continue;
    }
    const int r = kBlkToRaster[blk];
    const int k = kLumaCache[r];
    const uint8_t* scan = t8 ? t.scan8_part[blk & 3] : t.scan4;
    int32_t* dst = t8 ? mb->luma8[blk >> 2] : mb->luma[r];
    const int n = ReadBlockAt(*bs_, c, nzc.Nc(k), start, 16 - start, scan, dst);
    if (n < 0) {
      st = ns_status::kCavlcBadSyntax;
      break;
    }
    nzc.n[k] = static_cast<uint8_t>(n);
    cur->nz[r] = static_cast<uint8_t>(n);
    if (t8 && (blk & 3) == 3) {
      // The 8x8 block's first entry holds the count of all four parts; the cache keeps each part's.
      const int r0 = kBlkToRaster[blk - 3];
      cur->nz[r0] =
          static_cast<uint8_t>(cur->nz[r0] + cur->nz[r0 + 1] + cur->nz[r0 + 4] + cur->nz[r0 + 5]);
    }
  }
  if (!st && (cbp & 0x30)) {
    static const uint8_t kDcScan[4] = {0, 1, 2, 3};
    for (int p = 0; p < 2 && !st; ++p)
      if (ReadBlockCold(*bs_, c, -1, 0, 4, kDcScan, mb->chroma_dc[p]) < 0)
        st = ns_status::kCavlcBadSyntax;
  }
  if (!st && (cbp & 0x20)) {
    for (int i = 0; i < 8; ++i) {
      const int k = kChromaCache[i];
      const int n = ReadBlockAt(*bs_, c, nzc.Nc(k), 1, 15, t.scan4, mb->chroma_ac[i >> 2][i & 3]);
      if (n < 0) {
        st = ns_status::kCavlcBadSyntax;
        break;
      }
      nzc.n[k] = static_cast<uint8_t>(n);
      cur->nz[16 + i] = static_cast<uint8_t>(n);
    }
  }
  bs_->Put(c);
  return st;
}

}  // namespace ns_avc
