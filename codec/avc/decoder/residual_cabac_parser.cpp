/*
 * Reads the residual levels of a macroblock through the slice's arithmetic decoder. StartSlice has
 * to run before Parse, as it supplies the engine and fills the scan and context tables. Parse goes
 * through luma DC, luma, chroma DC and chroma AC as the kind and coded block pattern ask, deriving
 * a context increment from the left and top neighbours for blocks that carry a coded-block flag.
 * Counts and flags are stored as soon as a block is read, because later blocks use them as
 * neighbour data; those of blocks not coded keep their value from before the call.
 */
#include "codec/avc/decoder/residual_parser.h"

#include <algorithm>

#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Context index offsets of the residual blocks.
constexpr int kCtxCbf = 85, kCtxSig = 105, kCtxLast = 166, kCtxAbs = 227;
constexpr int kCtxSig8 = 402, kCtxLast8 = 417, kCtxAbs8 = 426;
// Indexed by block category: 0 luma DC, 1 luma AC, 2 luma 4x4, 3 chroma DC, 4 chroma AC.
// Significance and last flags share one offset row, so category 3 starts at 105 + 44 = 149 and 166
// + 44 = 210.
constexpr int kCbfOffset[5] = {0, 4, 8, 12, 16};
constexpr int kSigOffset[5] = {0, 15, 29, 44, 47};
constexpr int kAbsOffset[5] = {0, 10, 20, 30, 39};

// Bin cap on the Exp-Golomb suffix of a level in a hostile stream.
constexpr int kMaxEgBits = 24;

}  // namespace

void qrtCResidualCABACParser::StartSlice(qrtCCabacEngine* eng) {
  eng_ = eng;
  for (int i = 0; i < 16; ++i) scan4_[i] = tab::kZigzag4x4Frame[i][3];
  for (int i = 0; i < 64; ++i) {
    scan8_[i] = tab::kZigzag8x8Frame[i][3];
    sig8_[i] = tab::kCabacCtxidxinc8x8[i][1];
    last8_[i] = tab::kCabacCtxidxinc8x8[i][3];
  }
}

// Gives 0 to 3: the left condition plus twice the top one. A missing neighbour counts as coded for
// intra macroblocks and as not coded for inter ones.
int qrtCResidualCABACParser::LumaCbfInc(const qrtCMbAccess& acc, int r, bool dc) const {
  const bool intra = qrtIsIntra(acc.Cur()->kind);
  auto cond = [&](const qrtDecMb* n, int nr) {
    if (!n) return intra ? 1 : 0;
    if (n->kind == kMbIPcm) return 1;
    if (dc) return (n->kind == kMbI16x16 && (n->cbf_dc & 1)) ? 1 : 0;
    return n->nz[nr] ? 1 : 0;
  };
  int ra, rb;
  const qrtDecMb* a = acc.LeftBlock(r, &ra);
  const qrtDecMb* b = acc.TopBlock(r, &rb);
  return cond(a, ra) + 2 * cond(b, rb);
}

int qrtCResidualCABACParser::ChromaDcCbfInc(const qrtCMbAccess& acc, int plane) const {
  const bool intra = qrtIsIntra(acc.Cur()->kind);
  auto cond = [&](const qrtDecMb* n) {
    if (!n) return intra ? 1 : 0;
    if (n->kind == kMbIPcm) return 1;
    if (n->kind == kMbPSkip || !(n->cbp >> 4)) return 0;
    // Bits 1 and 2 hold the flags of the two planes, matching the 2 << p stored by Parse.
    return (n->cbf_dc >> (1 + plane)) & 1;
  };
  return cond(acc.A()) + 2 * cond(acc.B());
}

int qrtCResidualCABACParser::ChromaAcCbfInc(const qrtCMbAccess& acc, int plane, int b) const {
  const bool intra = qrtIsIntra(acc.Cur()->kind);
  const int base = 16 + 4 * plane;
  auto cond = [&](const qrtDecMb* n, int nb) {
    if (!n) return intra ? 1 : 0;
    if (n->kind == kMbIPcm) return 1;
    if (n->kind == kMbPSkip || (n->cbp >> 4) != 2) return 0;
    return n->nz[base + nb] ? 1 : 0;
  };
  // Blocks lie two by two, so b ^ 1 flips the column and b ^ 2 the row. Block 2 uses block 3 of
  // the left macroblock and block 0 of the current one, whose kind and cbp must therefore be set
  // before parsing.
  const qrtDecMb* ma = (b & 1) ? acc.Cur() : acc.A();
  const qrtDecMb* mb = (b & 2) ? acc.Cur() : acc.B();
  return cond(ma, b ^ 1) + 2 * cond(mb, b ^ 2);
}

// Reads the coded-block flag, then the significance map, then the levels. Only non-zero positions
// are written, so coeffs must be zeroed beforehand.
template <int kCat>
int qrtCResidualCABACParser::ReadBlock(int cbf_inc, int32_t* coeffs) {
  constexpr int kStart = (kCat == 1 || kCat == 4) ? 1 : 0;
  constexpr int kCount = kCat == 5 ? 64 : kCat == 3 ? 4 : 16 - kStart;
  constexpr int kSub = kCat < 5 ? kCat : 0;
  constexpr int kSigBase = kCat == 5 ? kCtxSig8 : kCtxSig + kSigOffset[kSub];
  constexpr int kLastBase = kCat == 5 ? kCtxLast8 : kCtxLast + kSigOffset[kSub];
  constexpr int kAbsBase = kCat == 5 ? kCtxAbs8 : kCtxAbs + kAbsOffset[kSub];
  constexpr int kGt1Cap = kCat == 3 ? 3 : 4;
  static constexpr uint8_t kDcScan[4] = {0, 1, 2, 3};
  const uint8_t* const scan = kCat == 5 ? scan8_ : kCat == 3 ? kDcScan : scan4_ + kStart;

  uint8_t* const ctx = eng_->States();
  // Decoding runs on a local coder, which has to be put back on each return path or the engine
  // would lose its position.
  qrtCCabacEngine::Coder c = eng_->TakeCoder();
  if (kCat != 5 && !c.Decision(ctx + kCtxCbf + kCbfOffset[kSub] + cbf_inc)) {
    eng_->PutCoder(c);
    return 0;
  }
  uint8_t* const sig = ctx + kSigBase;
  uint8_t* const last = ctx + kLastBase;
  int idx[64];
  int n = 0;
  int i = 0;
  for (; i < kCount - 1; ++i) {
    const int inc_s = kCat == 5 ? sig8_[i] : (kCat == 3 ? std::min(i, 2) : i);
    if (c.Decision(sig + inc_s)) {
      idx[n++] = i;
      const int inc_l = kCat == 5 ? last8_[i] : (kCat == 3 ? std::min(i, 2) : i);
      if (c.Decision(last + inc_l)) break;
    }
  }
  // Running through without a last flag means the final position is significant, and no bin is
  // sent for it. A break leaves i at kCount - 2 or less, so the two cases cannot be confused.
  if (i == kCount - 1) idx[n++] = kCount - 1;

  uint8_t* const abs = ctx + kAbsBase;
  int num_gt1 = 0, num_eq1 = 0;
  for (int k = n - 1; k >= 0; --k) {
    int level;
    // Levels come in reverse scan order. The context climbs from 1 to 4 with the ones seen so far
    // and stays at 0 once a larger level has appeared.
    if (!c.Decision(abs + (num_gt1 ? 0 : std::min(4, 1 + num_eq1)))) {
      level = 1;
      ++num_eq1;
    } else {
      uint8_t* const gt = abs + 5 + std::min(kGt1Cap, num_gt1);
      int prefix = 1;
      while (prefix < 14 && c.Decision(gt)) ++prefix;
      int minus1 = prefix;
      // A full prefix of 14 is followed by an Exp-Golomb suffix: bypass bins 1, 0, 1 add 1 and
      // then 1, giving minus1 = 16 and level 17.
      if (prefix == 14) {
        int e = 0;
        while (c.Bypass()) {
          minus1 += 1 << e;
          if (++e > kMaxEgBits) {
            eng_->PutCoder(c);
            return -1;
          }
        }
        while (e--) minus1 += c.Bypass() << e;
      }
      level = minus1 + 1;
      ++num_gt1;
    }
    // neg is 0 or -1, which negates without a branch: 5 ^ -1 is -6, and adding 1 gives -5.
    const int neg = -c.Bypass();
    coeffs[scan[idx[k]]] = (level ^ neg) - neg;
  }
  eng_->PutCoder(c);
  return n;
}

qrtStatus qrtCResidualCABACParser::Parse(const qrtCMbAccess& acc, qrtMbSyntax* mb) {
  qrtDecMb* cur = acc.Cur();
  if (mb->kind == kMbI16x16) {
    const int n = ReadBlock<0>(LumaCbfInc(acc, 0, true), mb->luma_dc);
    if (n < 0) return ns_status::kCabacBadSyntax;
    if (n) cur->cbf_dc |= 1;
  }
  for (int b8 = 0; b8 < 4; ++b8) {
    if (!(mb->cbp & (1 << b8))) continue;
    if (mb->t8x8) {
      const int n = ReadBlock<5>(0, mb->luma8[b8]);
      if (n < 0) return ns_status::kCabacBadSyntax;
      const int r0 = kBlkToRaster[4 * b8];
      // An 8x8 block has one count, copied to the four 4x4 entries it covers so that neighbour
      // lookups see it as coded from either side.
      cur->nz[r0] = cur->nz[r0 + 1] = cur->nz[r0 + 4] = cur->nz[r0 + 5] = static_cast<uint8_t>(n);
      continue;
    }
    for (int s = 0; s < 4; ++s) {
      const int r = kBlkToRaster[4 * b8 + s];
      const int n = mb->kind == kMbI16x16 ? ReadBlock<1>(LumaCbfInc(acc, r, false), mb->luma[r])
                                          : ReadBlock<2>(LumaCbfInc(acc, r, false), mb->luma[r]);
      if (n < 0) return ns_status::kCabacBadSyntax;
      cur->nz[r] = static_cast<uint8_t>(n);
    }
  }
  if (mb->cbp & 0x30) {
    for (int p = 0; p < 2; ++p) {
      const int n = ReadBlock<3>(ChromaDcCbfInc(acc, p), mb->chroma_dc[p]);
      if (n < 0) return ns_status::kCabacBadSyntax;
      if (n) cur->cbf_dc |= static_cast<uint8_t>(2 << p);
    }
  }
  if (mb->cbp & 0x20) {
    for (int p = 0; p < 2; ++p)
      for (int b = 0; b < 4; ++b) {
        const int n = ReadBlock<4>(ChromaAcCbfInc(acc, p, b), mb->chroma_ac[p][b]);
        if (n < 0) return ns_status::kCabacBadSyntax;
        cur->nz[16 + 4 * p + b] = static_cast<uint8_t>(n);
      }
  }
  return 0;
}

}  // namespace ns_avc
