/*
 * Codes each macroblock's syntax elements as bins for the arithmetic coder, choosing many contexts
 * from what the left and top macroblocks stored in mbs_. CabacInit sets up a slice, StartMb clears
 * the current record and fixes which neighbours count, and MbType or MbSkipFlag then sets the kind
 * that later calls depend on. For inter macroblocks SetParts and SubMbTypes queue partitions,
 * which RefIdx and Mvd consume one per call. Residual blocks leave coded flags behind for the
 * blocks to their right and below. prev_qp_delta_ follows coding order instead of position.
 */
#include "codec/avc/encoder/qrt_cabac_enc_syntax.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <new>

namespace ns_avc {
namespace {

constexpr int kCtxMbTypeI = 3, kCtxSkip = 11, kCtxMbTypeP = 14, kCtxMbTypePIntra = 17;
constexpr int kCtxSubMbType = 21, kCtxMvdX = 40, kCtxMvdY = 47, kCtxRefIdx = 54;
constexpr int kCtxQpDelta = 60, kCtxChromaMode = 64, kCtxPrevIntra = 68, kCtxRemIntra = 69;
constexpr int kCtxCbpLuma = 73, kCtxCbpChroma = 77, kCtxCbf = 85, kCtxSig = 105, kCtxLast = 166;
constexpr int kCtxAbs = 227;
// Per ctxBlockCat 0..4: context offsets and the number of coefficients.
constexpr int kCbfOffset[5] = {0, 4, 8, 12, 16};
// Serves both the significance and the last flags. Each step is the previous category's
// coefficient count less one (15, 14, 15, 3), because the final position carries no flags.
constexpr int kSigOffset[5] = {0, 15, 29, 44, 47};
constexpr int kAbsOffset[5] = {0, 10, 20, 30, 39};
constexpr int kMaxCoeff[5] = {16, 15, 16, 4, 15};

// Initial states of the text-block flag's contexts (by the number of text neighbours).
constexpr uint8_t kTextFlagStates[3] = {68, 9, 89};

// Maps a raster 4x4 block to its 8x8 quadrant: block 6 (row 1, column 2) gives 1, block 13 (row 3,
// column 1) gives 2.
constexpr int B8Of(int r) { return ((r >> 3) << 1) | ((r & 3) >> 1); }

}  // namespace

// Returns null for a non-positive size as well as when memory is short; the vector reports that by
// throwing, which is turned into null here.
std::unique_ptr<qrtCABACEncMBSyntax> qrtCABACEncMBSyntax::Create(int width_mbs, int height_mbs) {
  if (width_mbs <= 0 || height_mbs <= 0) return nullptr;
  std::unique_ptr<qrtCABACEncMBSyntax> w(new (std::nothrow) qrtCABACEncMBSyntax(width_mbs));
  if (!w) return nullptr;
  try {
    w->mbs_.resize(static_cast<size_t>(width_mbs) * static_cast<size_t>(height_mbs));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Keeps cur_ pointing at a real record before the first StartMb.
  w->cur_ = w->mbs_.data();
  return w;
}

// Must run before a slice's first bin. The records in mbs_ are kept, so the neighbour mask given
// to StartMb has to exclude macroblocks that do not belong to the slice.
void qrtCABACEncMBSyntax::CabacInit(int set, int slice_qp) {
  qrtCabacInitStates(ctx_, set >= 3 ? -1 : set, slice_qp);
  std::copy_n(kTextFlagStates, 3, text_ctx_);
  eng_.Start(bs_);
  prev_qp_delta_ = false;
}

void qrtCABACEncMBSyntax::StartMb(int mb_addr, int neighbours) {
  assert(mb_addr >= 0 && static_cast<size_t>(mb_addr) < mbs_.size());
  addr_ = mb_addr;
  nb_ = neighbours;
  // The picture edge overrides the caller's mask, so Left() and Top() cannot index outside the row
  // or picture. With width 4, address 8 loses its left neighbour and keeps its top one.
  if (addr_ % width_ == 0) nb_ &= ~kLeft;
  if (addr_ < width_) nb_ &= ~kTop;
  // The record is zeroed because ResidualBlockCabac ORs bits into cbf, and because references and
  // differences that are not coded must read as 0. A zeroed kind equals kInter until a type is
  // written.
  cur_ = &mbs_[static_cast<size_t>(addr_)];
  *cur_ = MbInfo{};
  ref_count_ = ref_next_ = mv_count_ = mv_next_ = 0;
}

void qrtCABACEncMBSyntax::MbSkipFlag(int bit) {
  auto cond = [](const MbInfo* n) { return n && n->kind != kSkip ? 1 : 0; };
  Bin(kCtxSkip + cond(Left()) + cond(Top()), bit);
  if (bit) {
    cur_->kind = kSkip;
    // A skipped macroblock sends no QP delta, so the next delta must see "previous was zero".
    prev_qp_delta_ = false;
  }
}

// Values 1..24 pack the luma pattern, chroma pattern and prediction mode. Value 18 gives v = 17:
// luma bin 1, chroma 1 as bins 1 and 0, then mode 1 as bins 0 and 1, all after the prefix 1 and a
// terminate bin of 0.
void qrtCABACEncMBSyntax::IntraMbTypeBins(int value, const int ctx[6]) {
  assert(value >= 0 && value <= 25 && "the screen-content kind is not this writer's");
  if (value == 0) {
    Bin(ctx[0], 0);
    return;
  }
  Bin(ctx[0], 1);
  // PCM is told apart by the terminate bin. AfterPcmSamples restarts the coder once the samples
  // are in the bit stream.
  if (value == 25) {
    eng_.Terminate(1);
    return;
  }
  eng_.Terminate(0);
  const int v = value - 1;
  Bin(ctx[1], v >= 12);
  const int c = (v % 12) >> 2;
  Bin(ctx[2], c != 0);
  if (c) Bin(ctx[3], c >> 1);
  // The mode is the low two bits of v; the luma and chroma parts add multiples of 4 and leave them
  // alone.
  Bin(ctx[4], (v >> 1) & 1);
  Bin(ctx[5], v & 1);
}

void qrtCABACEncMBSyntax::TextFlag(int bin) {
  auto text = [](const MbInfo* n) { return n && n->kind == kText ? 1 : 0; };
  eng_.Decision(&text_ctx_[text(Left()) + text(Top())], bin);
}

void qrtCABACEncMBSyntax::TextMbType(bool intra_slice) {
  assert(text_blocks_);
  // In a P slice the intra prefix bin comes before the text flag, the same order MbType uses.
  if (!intra_slice) Bin(kCtxMbTypeP, 1);
  TextFlag(1);
  cur_->kind = kText;
  for (int8_t& r : cur_->ref) r = -1;
}

void qrtCABACEncMBSyntax::MbType(int value, bool intra_slice) {
  int ivalue = value;
  if (intra_slice) {
    if (text_blocks_) TextFlag(0);
    // An available neighbour of any kind but kINxN raises the first bin's context by one.
    auto cond = [](const MbInfo* n) { return n && n->kind != kINxN ? 1 : 0; };
    const int c0 = kCtxMbTypeI + cond(Left()) + cond(Top());
    const int ctx[6] = {
        c0, kCtxMbTypeI + 3, kCtxMbTypeI + 4, kCtxMbTypeI + 5, kCtxMbTypeI + 6, kCtxMbTypeI + 7};
    IntraMbTypeBins(value, ctx);
  } else if (value < 5) {
    assert(value != 4 && "P_8x8ref0 has no CABAC binarisation");
    // 16x16: 000, 16x8: 011, 8x16: 010, 8x8: 001.
    Bin(kCtxMbTypeP, 0);
    const int b1 = value == 1 || value == 2;
    Bin(kCtxMbTypeP + 1, b1);
    // The context depends on the bin before it. With b1 set it is 17, which the first bin of an
    // intra type in a P slice also uses and adapts.
    Bin(kCtxMbTypeP + 2 + b1, b1 ? value == 1 : value == 3);
    cur_->kind = kInter;
    SetParts(value);
    return;
  } else {
    Bin(kCtxMbTypeP, 1);
    if (text_blocks_) TextFlag(0);
    // P-slice intra types are the I-slice ones shifted by 5, so 5 becomes kINxN and 30 becomes
    // PCM.
    ivalue = value - 5;
    const int ctx[6] = {kCtxMbTypePIntra,     kCtxMbTypePIntra + 1, kCtxMbTypePIntra + 2,
                        kCtxMbTypePIntra + 2, kCtxMbTypePIntra + 3, kCtxMbTypePIntra + 3};
    IntraMbTypeBins(ivalue, ctx);
  }
  if (ivalue == 0) {
    cur_->kind = kINxN;
  } else if (ivalue == 25) {
    cur_->kind = kPcm;
    // PCM counts as fully coded: 47 is all four luma quadrants (15) plus chroma 2 in the upper
    // bits, and every block flag is set.
    cur_->cbp = 47;
    cur_->cbf = ~0u;
    prev_qp_delta_ = false;
  } else {
    const int v = ivalue - 1;
    cur_->kind = kI16;
    // For this kind the pattern is part of the type, so it is stored here for the neighbours'
    // CodedBlockPattern contexts. Value 18 stores 15 | 1 << 4 = 31.
    cur_->cbp = static_cast<uint8_t>((v >= 12 ? 15 : 0) | (((v % 12) >> 2) << 4));
  }
  for (int8_t& r : cur_->ref) r = -1;
}

// Reference and motion partitions coincide except for 8x8, where mv_count_ stays 0 until
// SubMbTypes fills the list; Mvd asserts if called before that.
void qrtCABACEncMBSyntax::SetParts(int mb_type) {
  static constexpr Part kWhole = {0, 0, 4, 4};
  switch (mb_type) {
    case 0:
      ref_parts_[0] = mv_parts_[0] = kWhole;
      ref_count_ = mv_count_ = 1;
      break;
    case 1:
    case 2:
      for (int p = 0; p < 2; ++p) {
        const uint8_t o = static_cast<uint8_t>(2 * p);
        ref_parts_[p] = mv_parts_[p] = mb_type == 1 ? Part{0, o, 4, 2} : Part{o, 0, 2, 4};
      }
      ref_count_ = mv_count_ = 2;
      break;
    default:  // 8x8: the motion partitions follow with the sub-macroblock types
      for (int i = 0; i < 4; ++i)
        ref_parts_[i] = {static_cast<uint8_t>((i & 1) * 2), static_cast<uint8_t>((i >> 1) * 2), 2,
                         2};
      ref_count_ = 4;
      break;
  }
}

// Queues the motion partitions in the order their differences are coded, quadrant by quadrant.
// Types {0, 2, 0, 3} give 1 + 2 + 1 + 4 = 8 partitions; four 4x4 types fill all 16 entries.
void qrtCABACEncMBSyntax::SubMbTypes(const int types[4]) {
  mv_count_ = 0;
  for (int i = 0; i < 4; ++i) {
    const int t = types[i];
    // 8x8: 1, 8x4: 00, 4x8: 011, 4x4: 010.
    Bin(kCtxSubMbType, t == 0);
    if (t) {
      Bin(kCtxSubMbType + 1, t >= 2);
      if (t >= 2) Bin(kCtxSubMbType + 2, t == 2);
    }
    const int w = (t == 0 || t == 1) ? 2 : 1, h = (t == 0 || t == 2) ? 2 : 1;
    const int x0 = (i & 1) * 2, y0 = (i >> 1) * 2;
    for (int y = 0; y < 2; y += h)
      for (int x = 0; x < 2; x += w)
        mv_parts_[mv_count_++] = {static_cast<uint8_t>(x0 + x), static_cast<uint8_t>(y0 + y),
                                  static_cast<uint8_t>(w), static_cast<uint8_t>(h)};
  }
}

// At the left edge the neighbour is the rightmost block of the same row next door: r = 4 gives
// block 7. The result may be null even though *nr is set, so callers test the pointer first.
const qrtCABACEncMBSyntax::MbInfo* qrtCABACEncMBSyntax::LeftBlock(int r, int* nr) const {
  if (r & 3) {
    *nr = r - 1;
    return cur_;
  }
  *nr = r + 3;
  return Left();
}

// In the top row the neighbour is the bottom block of the same column above: r = 2 gives block 14.
const qrtCABACEncMBSyntax::MbInfo* qrtCABACEncMBSyntax::TopBlock(int r, int* nr) const {
  if (r >= 4) {
    *nr = r - 4;
    return cur_;
  }
  *nr = r + 12;
  return Top();
}

// Takes the next queued partition and codes the index in unary. Value 2 gives bins 1, 1, 0 with
// the later two on offsets 4 and 5. The index is then stored per quadrant, so the macroblock's
// next partition already sees it as a neighbour.
void qrtCABACEncMBSyntax::RefIdx(int, int value, int) {
  assert(ref_next_ < ref_count_);
  const Part p = ref_parts_[ref_next_++];
  const int r = 4 * p.y + p.x;
  auto cond = [](const MbInfo* n, int nr) {
    return n && n->kind == kInter && n->ref[B8Of(nr)] > 0 ? 1 : 0;
  };
  int ra, rb;
  const MbInfo* a = LeftBlock(r, &ra);
  const MbInfo* b = TopBlock(r, &rb);
  Bin(kCtxRefIdx + cond(a, ra) + 2 * cond(b, rb), value > 0);
  for (int i = 1; i <= value; ++i) Bin(kCtxRefIdx + (i == 1 ? 4 : 5), i < value);
  for (int y = p.y; y < p.y + p.h; y += 2)
    for (int x = p.x; x < p.x + p.w; x += 2)
      cur_->ref[B8Of(4 * y + x)] = static_cast<int8_t>(value);
}

// Exp-Golomb of order k in bypass bins. With value 11 and k = 3, a 1 takes off 8 and raises k to
// 4, then come 0 and the four bits 0011.
void qrtCABACEncMBSyntax::Eg(int value, int k) {
  while (value >= (1 << k)) {
    eng_.Bypass(1);
    value -= 1 << k;
    ++k;
  }
  eng_.Bypass(0);
  while (k--) eng_.Bypass((value >> k) & 1);
}

void qrtCABACEncMBSyntax::Mvd(int16_t x, int16_t y) {
  assert(mv_next_ < mv_count_);
  const Part p = mv_parts_[mv_next_++];
  const int r = 4 * p.y + p.x;
  int ra, rb;
  const MbInfo* a = LeftBlock(r, &ra);
  const MbInfo* b = TopBlock(r, &rb);
  const int comps[2] = {x, y};
  uint8_t abs_clipped[2];
  for (int c = 0; c < 2; ++c) {
    auto absn = [c](const MbInfo* n, int nr) { return n && n->kind == kInter ? n->mvd[nr][c] : 0; };
    const int sum = absn(a, ra) + absn(b, rb);
    const int base = c ? kCtxMvdY : kCtxMvdX;
    const int v = comps[c], mag = std::abs(v);
    // Clipping makes the value fit a byte without changing a context, since one neighbour above 32
    // already selects the highest class.
    abs_clipped[c] = static_cast<uint8_t>(std::min(mag, 127));
    Bin(base + (sum < 3 ? 0 : sum > 32 ? 2 : 1), mag > 0);
    if (!mag) continue;
    static constexpr int kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    // The prefix is unary up to nine ones, and the rest goes to Eg. Magnitude 3 gives 1, 1, 1, 0;
    // magnitude 20 gives nine ones and Eg(11, 3).
    for (int i = 1; i < 9 && i <= mag; ++i) Bin(base + kInc[i], i < mag);
    if (mag >= 9) Eg(mag - 9, 3);
    eng_.Bypass(v < 0);
  }
  for (int yy = p.y; yy < p.y + p.h; ++yy)
    for (int xx = p.x; xx < p.x + p.w; ++xx) {
      cur_->mvd[4 * yy + xx][0] = abs_clipped[0];
      cur_->mvd[4 * yy + xx][1] = abs_clipped[1];
    }
}

void qrtCABACEncMBSyntax::CodedBlockPattern(int code_num) {
  // Needs the kind set by MbType, because intra and inter use different code number mappings.
  const bool intra = cur_->kind == kINxN;
  const int cbp = qrtCbpOfCodeNum(code_num, intra);
  assert(cbp < 48);
  cur_->cbp = static_cast<uint8_t>(cbp);
  auto cond_luma = [](const MbInfo* n, int b8) {
    if (!n || n->kind == kPcm) return 0;
    // Luma contexts count neighbours that are not coded, the reverse of the chroma test below. For
    // pattern 5, quadrant 3 has a coded left (2) and an uncoded top (1), so it uses offset 2.
    return n->kind != kSkip && ((n->cbp >> b8) & 1) ? 0 : 1;
  };
  for (int b8 = 0; b8 < 4; ++b8) {
    const int x = b8 & 1, yb = b8 >> 1;
    const int ca = x ? !((cbp >> (b8 - 1)) & 1) : cond_luma(Left(), b8 + 1);
    const int cb = yb ? !((cbp >> (b8 - 2)) & 1) : cond_luma(Top(), b8 + 2);
    Bin(kCtxCbpLuma + ca + 2 * cb, (cbp >> b8) & 1);
  }
  auto cond_c = [](const MbInfo* n, int need) {
    if (!n) return 0;
    if (n->kind == kPcm) return 1;
    return n->kind != kSkip && (n->cbp >> 4) >= need ? 1 : 0;
  };
  const int chroma = cbp >> 4;
  Bin(kCtxCbpChroma + cond_c(Left(), 1) + 2 * cond_c(Top(), 1), chroma != 0);
  if (chroma) Bin(kCtxCbpChroma + 4 + cond_c(Left(), 2) + 2 * cond_c(Top(), 2), chroma == 2);
  // With nothing coded no QP delta follows, so the next one starts from the zero context.
  if (!cbp) prev_qp_delta_ = false;
}

void qrtCABACEncMBSyntax::MbQpDelta(int value) {
  // Interleaves signs so that small deltas stay short: 1, -1, 2 map to 1, 2, 3.
  const int mapped = value > 0 ? 2 * value - 1 : -2 * value;
  Bin(kCtxQpDelta + (prev_qp_delta_ ? 1 : 0), mapped > 0);
  for (int i = 1; i <= mapped; ++i) Bin(kCtxQpDelta + (i == 1 ? 2 : 3), i < mapped);
  prev_qp_delta_ = value != 0;
}

void qrtCABACEncMBSyntax::PrevIntra4x4PredModeFlag(int bit) { Bin(kCtxPrevIntra, bit & 1); }

void qrtCABACEncMBSyntax::RemIntra4x4PredMode(int value) {
  // Lowest bit first, all on one context: 6 is written 0, 1, 1.
  for (int i = 0; i < 3; ++i) Bin(kCtxRemIntra, (value >> i) & 1);
}

void qrtCABACEncMBSyntax::IntraChromaPredMode(int value) {
  auto cond = [](const MbInfo* n) {
    return n && (n->kind == kINxN || n->kind == kI16) && n->chroma_mode != 0 ? 1 : 0;
  };
  Bin(kCtxChromaMode + cond(Left()) + cond(Top()), value > 0);
  // The unary code is cut at 3, so mode 3 is 1, 1, 1 with no closing zero, while mode 1 is 1, 0.
  for (int i = 1; i <= value && i < 3; ++i) Bin(kCtxChromaMode + 3, i < value);
  cur_->chroma_mode = static_cast<uint8_t>(value);
}

qrtStatus qrtCABACEncMBSyntax::ResidualBlockCabac(const qrtEncRunLevel& block, int cat, int index,
                                                  int) {
  // coded_block_flag from the neighbouring blocks of the same kind; an unavailable neighbour
  // counts as coded for intra macroblocks.
  const int dflt = cur_->kind != kInter ? 1 : 0;
  auto cond = [dflt](const MbInfo* n, int bit) {
    if (!n) return dflt;
    if (n->kind == kPcm) return 1;
    return static_cast<int>((n->cbf >> bit) & 1);
  };
  int bit, ca, cb;
  if (cat == 0 || cat == 3) {
    bit = cat == 0 ? 24 : 25 + index;
    ca = cond(Left(), bit);
    cb = cond(Top(), bit);
  } else if (cat == 4) {
    // Each chroma plane is a 2x2 group, so flipping bit 0 or bit 1 of b finds the left or top
    // block, in this macroblock or the adjacent one. Index 6 is plane 1, block 2: bit 22, left 23
    // next door, top 20 here.
    const int plane = index >> 2, b = index & 3, base = 16 + 4 * plane;
    bit = base + b;
    ca = cond((b & 1) ? cur_ : Left(), base + (b ^ 1));
    cb = cond((b & 2) ? cur_ : Top(), base + (b ^ 2));
  } else {
    bit = index;
    int ra, rb;
    const MbInfo* a = LeftBlock(index, &ra);
    const MbInfo* b = TopBlock(index, &rb);
    ca = cond(a, ra);
    cb = cond(b, rb);
  }
  const int coded = block.count > 0;
  qrtCCabacEncEngine::Local c(&eng_);
  c.Decision(&ctx_[kCtxCbf + kCbfOffset[cat] + ca + 2 * cb], coded);
  if (!coded) return 0;
  cur_->cbf |= 1u << bit;

  // Significance map in scan order, lowest frequency first. The levels come highest frequency
  // first at block.last and below it with the zero runs between them; the lowest level's
  // position is what the runs above it leave. The final position of a block carries no flags.
  const int n = kMaxCoeff[cat];
  // With last 9, three levels and runs 4 and 2, the lowest coefficient is at 9 - 2 - 6 = 1, and
  // the walk then visits 1, 4 and 9.
  int i = block.last - (block.count - 1);
  for (int k = 0; k < block.count - 1; ++k) i -= block.runs[k];
  uint8_t* const sig = &ctx_[kCtxSig + kSigOffset[cat]];
  uint8_t* const last = &ctx_[kCtxLast + kSigOffset[cat]];
  for (int z = 0; z < i; ++z) c.Decision(sig + z, 0);
  for (int k = block.count - 1;;) {
    // Reaching the final position without a last flag already tells the decoder that it holds a
    // coefficient.
    if (i >= n - 1) break;
    c.Decision(sig + i, 1);
    c.Decision(last + i, k == 0);
    if (k == 0) break;
    const int next = i + 1 + block.runs[--k];
    for (++i; i < next; ++i) c.Decision(sig + i, 0);
  }

  uint8_t* const abs_ctx = &ctx_[kCtxAbs + kAbsOffset[cat]];
  // Chroma DC has one context fewer for larger levels, as its 9-wide slot in kAbsOffset shows.
  const int gt1_cap = cat == 3 ? 3 : 4;
  int num_eq1 = 0, num_gt1 = 0;
  for (int j = 0; j < block.count; ++j) {
    const int level = block.levels[j];
    const int m = std::abs(level) - 1;
    // Once a level above 1 has been seen the first bin stays on context 0; until then it counts
    // the ones, up to 4. Levels -1, 20, 3 use offsets 1, 2, 0.
    c.Decision(abs_ctx + (num_gt1 ? 0 : std::min(4, 1 + num_eq1)), m > 0);
    if (m > 0) {
      uint8_t* const gt = abs_ctx + 5 + std::min(gt1_cap, num_gt1);
      // Truncated unary up to 13 more bins, then an exp-Golomb suffix.
      const int ones = std::min(m, 13);
      for (int b = 1; b < ones; ++b) c.Decision(gt, 1);
      c.Decision(gt, m >= 14);
      // For level 20, m is 19: fourteen ones in all, then a suffix of 5. Level 3 ends as 1, 1, 0
      // with no suffix.
      if (m >= 14) c.ExpGolomb(static_cast<uint32_t>(m - 14), 0);
      ++num_gt1;
    } else {
      ++num_eq1;
    }
    c.Bypass(level < 0);
  }
  return 0;
}

}  // namespace ns_avc
