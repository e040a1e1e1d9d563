/*
 * Turns the parsed syntax of one macroblock into the state that later macroblocks predict from
 * and, unless the slice is parse-only, into samples. StartSlice must run first, since it sets the
 * slice context, picture and chroma QP table used by the rest. Decode then handles PCM, intra and
 * inter macroblocks, and DecodeSkip the skipped ones. Prediction is written into the picture and
 * the residual added on top, so a record of the prediction is copied out between the two. Vectors,
 * references, intra modes and QPs go into the current macroblock, where neighbours find them
 * through qrtCMbAccess.
 */
#include "codec/avc/decoder/mb_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Clamps c between the smaller and larger of a and b: for 3, 9, 5 it is max(3, min(9, 5)) = 5.
inline int Median(int a, int b, int c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Position of a 4x4 block in decoding order.
inline int ScanOf(int bx, int by) { return kRasterToBlk[4 * by + bx]; }

inline int ChromaQp(int qp, int offset) {
  return tab::kChromaQp[std::clamp(qp + offset, 0, 51)][1];
}

// Residual of the side-by-side 4x4 blocks c (at dst) and c + 16 (at dst + 4) with level counts
// nz[0], nz[1]. dc, when given, holds the blocks' scaled DC values (their levels start at
// coefficient 1): a block with a DC and no levels needs only the DC added. Two blocks with work
// share one pass of the pair kernel.
inline void AddResidualPair(const qrtH264Kernels& k, uint8_t* dst, int stride, int32_t* c,
                            const uint8_t* nz, const int32_t* dc, const int32_t* ls, int qp) {
  const int given = dc != nullptr;
  // 2 means levels to transform, 1 a DC alone, 0 nothing to add.
  const int need0 = nz[0] ? 2 : (given && dc[0] ? 1 : 0);
  const int need1 = nz[1] ? 2 : (given && dc[1] ? 1 : 0);
  // Two DC-only blocks give 1 | 1 = 1 and stay out of the pair kernel, as two DC adds are enough;
  // a 2 beside a 1 gives 3 and goes in.
  if (need0 && need1 && (need0 | need1) > 1) {
    if (given) {
      c[0] = dc[0];
      c[16] = dc[1];
    }
    k.recon4x4_pair(dst, stride, c, ls, qp, given);
    return;
  }
  const int need[2] = {need0, need1};
  for (int i = 0; i < 2; ++i) {
    if (need[i] == 2) {
      if (given) c[16 * i] = dc[i];
      k.recon4x4(dst + 4 * i, stride, c + 16 * i, ls, qp, given);
    } else if (need[i]) {
      k.dc_add4x4(dst + 4 * i, stride, dc[i]);
    }
  }
}

}  // namespace

// Reads the prediction back out of the picture, with x and y in samples, so it has to run before
// the residual is added there.
void qrtCMbDecoder::RecordLuma(int x, int y, int size) {
  qrtCInterPolate::CopyBlock(y_ + static_cast<ptrdiff_t>(y) * pic_->stride[0] + x, pic_->stride[0],
                             rec_->pred_y + 16 * y + x, 16, size, size);
}

void qrtCMbDecoder::RecordChroma() {
  qrtCInterPolate::CopyBlock(c_[0], pic_->stride[1], rec_->pred_u, 8, 8, 8);
  qrtCInterPolate::CopyBlock(c_[1], pic_->stride[1], rec_->pred_v, 8, 8, 8);
}

// The parsed levels, before reconstruction consumes them, in the record's order: blocks in
// decoding order, coefficient (u, v) at 4u + v (an 8x8 block's at 8u + v over its four blocks).
void qrtCMbDecoder::RecordCoefficients(const qrtMbSyntax& mb) {
  int16_t* l = rec_->coef_luma;
  if (mb.t8x8) {
    // Row and column swap: the level at position 1 of an 8x8 block (u = 1, v = 0) lands at 8.
    for (int b8 = 0; b8 < 4; ++b8)
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
          l[64 * b8 + 8 * u + v] = static_cast<int16_t>(mb.luma8[b8][8 * v + u]);
  } else {
    // mb.luma is held in raster order, so record block 2 is fetched from raster block 4.
    for (int k = 0; k < 16; ++k)
      for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 4; ++u)
          l[16 * k + 4 * u + v] = static_cast<int16_t>(mb.luma[kBlkToRaster[k]][4 * v + u]);
  }
  for (int p = 0; p < 2; ++p)
    for (int b = 0; b < 4; ++b)
      for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 4; ++u)
          rec_->coef_chroma[64 * p + 16 * b + 4 * u + v] =
              static_cast<int16_t>(mb.chroma_ac[p][b][4 * v + u]);
}

qrtCMbDecoder* qrtCMbDecoder::Create(uint32_t cpu_word) {
  auto* d = new (std::nothrow) qrtCMbDecoder();
  // A failed Init frees the half-built object, so a caller gets a complete decoder or null.
  if (d && !d->Init(cpu_word)) {
    delete d;
    return nullptr;
  }
  return d;
}

bool qrtCMbDecoder::Init(uint32_t cpu_word) {
  intra_.reset(qrtCIntraPred::Create(cpu_word));
  inter_.reset(qrtCInterPolate::Create(cpu_word));
  qrtInitH264Kernels(&k_, cpu_word);
  return intra_ && inter_;
}

// Keeps pointers to sc and pic rather than copies, so both have to outlive the slice's
// macroblocks. The table holds both planes' chroma QP for luma QPs 0 to 51, sparing SetQp a clamp
// and lookup per macroblock.
void qrtCMbDecoder::StartSlice(const qrtSliceContext& sc, qrtDecPicture* pic) {
  sc_ = &sc;
  pic_ = pic;
  for (int qp = 0; qp < 52; ++qp)
    for (int p = 0; p < 2; ++p)
      qpc_[qp][p] = static_cast<int8_t>(ChromaQp(qp, sc.chroma_qp_offset[p]));
}

void qrtCMbDecoder::SetQp(qrtDecMb* cur, int qp) const {
  cur->qp = static_cast<int8_t>(qp);
  std::memcpy(cur->qpc, qpc_[qp], sizeof(cur->qpc));
}

// Inline: an out-of-line call returns the triple packed through the stack, a store-forwarding stall.
__attribute__((always_inline)) inline qrtCMbDecoder::Neighbour qrtCMbDecoder::Nb(
    const qrtCMbAccess& acc, int bx, int by) const {
  // Positions count 4x4 blocks from the current macroblock's corner, with -1 to the left or above.
  // The result's ref is -2 for no neighbour, -1 for an intra one, otherwise its reference index.
  // Blocks inside the current macroblock are read as they stand, so its kind, references and
  // earlier vectors must already be stored.
  const qrtDecMb* m;
  int r;
  if (by < 0) {
    if (bx < 0) {
      m = acc.D();
      r = 15;
    } else if (bx > 3) {
      m = acc.C();
      r = 12;
    } else {
      m = acc.B();
      r = 12 + bx;
    }
  } else if (bx < 0) {
    m = acc.A();
    r = 4 * by + 3;
  } else if (bx > 3) {
    return {-2, 0, 0};
  } else {
    m = acc.Cur();
    r = 4 * by + bx;
  }
  if (!m) return {-2, 0, 0};
  if (qrtIsIntra(m->kind)) return {-1, 0, 0};
  // One reference index covers an 8x8 quadrant: r = 6 lies in row 1, column 2 and gives 0 | 1 = 1.
  return {m->ref_idx[((r >> 3) << 1) | ((r & 3) >> 1)], m->mv[r][0], m->mv[r][1]};
}

void qrtCMbDecoder::PredictMv(const qrtCMbAccess& acc, int x, int y, int w, int h, int kind,
                              int part, int ref, int* mvx, int* mvy) const {
  const Neighbour a = Nb(acc, x - 1, y);
  const Neighbour b = Nb(acc, x, y - 1);
  Neighbour c;
  const int cx = x + w, cy = y - 1;
  // Inside the macroblock, above right counts only if already decoded: a 4x4 block at (1, 1) looks
  // at (2, 0), scan 4 against its own 3, so c is unavailable and the block above left replaces it.
  if (cy >= 0 && (cx > 3 || ScanOf(cx, cy) > ScanOf(x, y)))
    c = {-2, 0, 0};
  else
    c = Nb(acc, cx, cy);
  if (c.ref == -2) c = Nb(acc, x - 1, y - 1);
  (void)h;

  // Each half first tries one neighbour: above for the top half, left for the bottom half; for
  // 8x16, left for the left half and c for the right. A different reference there falls through to
  // the general rule.
  if (kind == kMbP16x8) {
    const Neighbour& n = part == 0 ? b : a;
    if (n.ref == ref) {
      *mvx = n.mvx;
      *mvy = n.mvy;
      return;
    }
  } else if (kind == kMbP8x16) {
    const Neighbour& n = part == 0 ? a : c;
    if (n.ref == ref) {
      *mvx = n.mvx;
      *mvy = n.mvy;
      return;
    }
  }
  Neighbour bb = b, cc = c;
  // With only the left neighbour available its vector is used three times, so the median returns
  // it.
  if (bb.ref == -2 && cc.ref == -2 && a.ref != -2) bb = cc = a;
  const int match = (a.ref == ref) + (bb.ref == ref) + (cc.ref == ref);
  // A single neighbour with the same reference wins outright; otherwise the median takes all
  // three, with missing and intra ones counting as zero vectors.
  if (match == 1) {
    const Neighbour& n = a.ref == ref ? a : (bb.ref == ref ? bb : cc);
    *mvx = n.mvx;
    *mvy = n.mvy;
    return;
  }
  *mvx = Median(a.mvx, bb.mvx, cc.mvx);
  *mvy = Median(a.mvy, bb.mvy, cc.mvy);
}

// Inline: the skipped macroblock's call folds its constant shape into the copies.
__attribute__((always_inline)) inline void qrtCMbDecoder::MotionCompensate(const qrtCMbAccess& acc,
                                                                           int x, int y, int w,
                                                                           int h, int ref, int mvx,
                                                                           int mvy) {
  const qrtDecPicture* rp = sc_->ref_list[ref];
  const int pw = pic_->width, ph = pic_->height;
  const int bw = 4 * w, bh = 4 * h;
  const int px = acc.X() * 16 + 4 * x, py = acc.Y() * 16 + 4 * y;
  const int ds = pic_->stride[0];
  uint8_t* dst = y_ + 4 * y * ds + 4 * x;
  constexpr int kPadY = qrtDecPicture::kPadY, kPadC = qrtDecPicture::kPadC;

  // The 6-tap filters read 2 samples before and 3 after the block, only along a direction with
  // a fraction; whole-sample blocks are copies.
  const int xf = mvx & 3, yf = mvy & 3;
  // The shift rounds down and the mask keeps the rest positive: mvx = -5 gives -2 whole samples
  // and fraction 3, that is -2 + 3/4 = -1.25.
  const int xi = px + (mvx >> 2), yi = py + (mvy >> 2);
  const int xb = xf ? 2 : 0, xa = xf ? 3 : 0, yb = yf ? 2 : 0, ya = yf ? 3 : 0;
  // Reads that stay within the padding around the reference go straight to it; beyond that a
  // clamped copy is needed.
  if (xi - xb < -kPadY || xi + bw + xa > pw + kPadY || yi - yb < -kPadY ||
      yi + bh + ya > ph + kPadY) {
    // The copy holds 5 extra columns and rows, so 16 + 5 = 21 is the stride, and the block's own
    // first sample sits 2 rows and 2 columns in.
    qrtCInterPolate::EmulateEdges(yi - 2, ph, emu_, 21, rp->plane[0], rp->stride[0], bw + 5, bh + 5,
                                  xi - 2, pw);
    inter_->LumaMc(emu_ + 2 * 21 + 2, 21, dst, ds, xf, yf, bw, bh);
  } else {
    const uint8_t* src = rp->plane[0] + static_cast<ptrdiff_t>(yi) * rp->stride[0] + xi;
    if (xf | yf)
      inter_->LumaMc(src, rp->stride[0], dst, ds, xf, yf, bw, bh);
    else
      qrtCInterPolate::CopyBlock(src, rp->stride[0], dst, ds, bw, bh);
  }

  // Chroma reads one column and one row past the block.
  const int cw = pw / 2, ch = ph / 2, cbw = bw / 2, cbh = bh / 2;
  // Chroma has half the resolution, so the same vector counts eighths: mvx = 13 is 3.25 luma
  // samples and 1 + 5/8 = 1.625 chroma samples.
  const int cxf = mvx & 7, cyf = mvy & 7;
  const int cxi = px / 2 + (mvx >> 3), cyi = py / 2 + (mvy >> 3);
  const int cs = pic_->stride[1];
  const bool cemu =
      cxi < -kPadC || cxi + cbw + 1 > cw + kPadC || cyi < -kPadC || cyi + cbh + 1 > ch + kPadC;
  for (int p = 0; p < 2; ++p) {
    uint8_t* cdst = c_[p] + 2 * y * cs + 2 * x;
    if (cemu) {
      // No lead-in is copied here, as chroma reads extend only to the right and below; the largest
      // window is 9x9.
      qrtCInterPolate::EmulateEdges(cyi, ch, emu_, 21, rp->plane[1 + p], rp->stride[1 + p], cbw + 1,
                                    cbh + 1, cxi, cw);
      inter_->ChromaMc(cdst, cs, emu_, 21, cxf, cyf, cbw, cbh);
      continue;
    }
    const uint8_t* src = rp->plane[1 + p] + static_cast<ptrdiff_t>(cyi) * rp->stride[1 + p] + cxi;
    if (cxf | cyf)
      inter_->ChromaMc(cdst, cs, src, rp->stride[1 + p], cxf, cyf, cbw, cbh);
    else
      qrtCInterPolate::CopyBlock(src, rp->stride[1 + p], cdst, cs, cbw, cbh);
  }

  // Weights belong to the reference index and are applied in place over the finished prediction,
  // with luma and chroma switched separately.
  if (sc_->weighted) {
    const qrtPredWeight& wt = sc_->weights[ref];
    if (wt.luma_flag)
      k_.weight_offset(dst, ds, dst, ds, bw, bh, sc_->luma_log2_denom, wt.luma_weight,
                       wt.luma_offset);
    if (wt.chroma_flag)
      for (int p = 0; p < 2; ++p) {
        uint8_t* cdst = c_[p] + 2 * y * cs + 2 * x;
        k_.weight_offset(cdst, cs, cdst, cs, cbw, cbh, sc_->chroma_log2_denom, wt.chroma_weight[p],
                         wt.chroma_offset[p]);
      }
  }
}

void qrtCMbDecoder::DecodeSkip(const qrtCMbAccess& acc, int qp) {
  qrtDecMb* cur = acc.Cur();
  SetQp(cur, qp);
  std::memset(cur->ref_idx, 0, sizeof(cur->ref_idx));
  const qrtDecPicture* ref = sc_->ref_list[0];
  for (auto& p : cur->ref_pic) p = ref;
  int mvx = 0, mvy = 0;
  // Zero unless both neighbours exist and neither is a still block of reference 0.
  if (!sc_->parse_only && acc.A() && acc.B()) {
    const Neighbour a = Nb(acc, -1, 0), b = Nb(acc, 0, -1);
    if (!((a.ref == 0 && a.mvx == 0 && a.mvy == 0) || (b.ref == 0 && b.mvx == 0 && b.mvy == 0)))
      PredictMv(acc, 0, 0, 4, 4, kMbP16x16, 0, 0, &mvx, &mvy);
  }
  // Casting to 16 bits first keeps the sign of a negative mvx out of mvy's half. On a
  // little-endian target the packed word stores mvx first, matching the order of the mv pair.
  const uint32_t mv = static_cast<uint16_t>(mvx) | static_cast<uint32_t>(static_cast<uint16_t>(mvy))
                                                       << 16;
  for (auto& v : cur->mv) std::memcpy(v, &mv, sizeof(mv));
  if (sc_->parse_only) return;  // parse-only pictures have no planes to point into
  y_ = pic_->plane[0] + static_cast<ptrdiff_t>(acc.Y()) * 16 * pic_->stride[0] + acc.X() * 16;
  for (int p = 0; p < 2; ++p)
    c_[p] =
        pic_->plane[1 + p] + static_cast<ptrdiff_t>(acc.Y()) * 8 * pic_->stride[1] + acc.X() * 8;
  // Weighting can change samples even at a zero vector, so weighted slices do not take the plain
  // copy.
  if (mvx | mvy | sc_->weighted) {
    MotionCompensate(acc, 0, 0, 4, 4, 0, mvx, mvy);
  } else {
    // A still block (most of screen content): the reference's co-located samples.
    const ptrdiff_t rs = ref->stride[0], rcs = ref->stride[1];
    qrtCInterPolate::CopyBlock(ref->plane[0] + acc.Y() * 16 * rs + acc.X() * 16, rs, y_,
                               pic_->stride[0], 16, 16);
    for (int p = 0; p < 2; ++p)
      qrtCInterPolate::CopyBlock(ref->plane[1 + p] + acc.Y() * 8 * rcs + acc.X() * 8, rcs, c_[p],
                                 pic_->stride[1], 8, 8);
  }
  if (rec_) {
    RecordLuma(0, 0, 16);
    RecordChroma();
  }
}

// A cache hint with no effect on the result: it asks for the co-located reference rows and the
// destination rows four macroblocks to the right, and gives up at the row's end.
void qrtCMbDecoder::PrefetchAhead(const qrtCMbAccess& acc) const {
  const qrtDecPicture* ref = sc_->ref_list[0];
  if (sc_->parse_only || !ref || !ref->HasSamples() || !pic_->HasSamples()) return;
  const int x = acc.X() + 4;
  if (x >= acc.WidthMbs()) return;
  const ptrdiff_t rs = ref->stride[0], ys = pic_->stride[0], rcs = ref->stride[1],
                  cs = pic_->stride[1];
  const uint8_t* r0 = ref->plane[0] + acc.Y() * 16 * rs + 16 * x;
  const uint8_t* d0 = pic_->plane[0] + acc.Y() * 16 * ys + 16 * x;
  for (int r = 0; r < 16; ++r) {
    __builtin_prefetch(r0 + r * rs);
    __builtin_prefetch(d0 + r * ys, 1);
  }
  if (x & 4) return;  // a chroma line holds eight macroblocks
  for (int p = 1; p < 3; ++p) {
    const uint8_t* rc = ref->plane[p] + acc.Y() * 8 * rcs + 8 * x;
    const uint8_t* dc = pic_->plane[p] + acc.Y() * 8 * cs + 8 * x;
    for (int r = 0; r < 8; ++r) {
      __builtin_prefetch(rc + r * rcs);
      __builtin_prefetch(dc + r * cs, 1);
    }
  }
}

// bx, by and size count 4x4 blocks. Top and left edges inside the macroblock are present by
// decoding order; those on its border depend on the neighbour passing UsableForIntra.
uint8_t qrtCMbDecoder::IntraAvail(const qrtCMbAccess& acc, int bx, int by, int size) const {
  const bool a = UsableForIntra(acc.A()), b = UsableForIntra(acc.B());
  const bool c = UsableForIntra(acc.C()), d = UsableForIntra(acc.D());
  uint8_t av = 0;
  if (by > 0 || b) av |= kAvailTop;
  if (bx > 0 || a) av |= kAvailLeft;
  if (bx > 0 && by > 0)
    av |= kAvailTopLeft;
  else if (bx > 0 ? b : (by > 0 ? a : d))
    av |= kAvailTopLeft;
  // Above right inside the macroblock exists only if decoded earlier: the 8x8 block at (0, 2)
  // looks at (2, 1), scan 6 against 8, and has it; the one at (2, 2) looks at column 4 and has
  // not.
  const int tx = bx + size, ty = by - 1;
  if (ty < 0) {
    if (tx < 4 ? b : c) av |= kAvailTopRight;
  } else if (tx < 4 && ScanOf(tx, ty) < ScanOf(bx, by)) {
    av |= kAvailTopRight;
  }
  return av;
}

int qrtCMbDecoder::PredIntraMode(const qrtCMbAccess& acc, int r) const {
  int ra, rb;
  const qrtDecMb* a = acc.LeftBlock(r, &ra);
  const qrtDecMb* b = acc.TopBlock(r, &rb);
  // Mode 2 is DC, the fallback when either side is missing. Under constrained intra an inter
  // neighbour on either side has the same effect.
  if (!a || !b) return 2;
  if (sc_->constrained_intra && (!qrtIsIntra(a->kind) || !qrtIsIntra(b->kind))) return 2;
  // Decode stores mode 2 for inter, PCM and 16x16 macroblocks, so these enter the minimum as DC.
  return std::min(a->intra_mode[ra], b->intra_mode[rb]);
}

void qrtCMbDecoder::AddLumaResidual(qrtMbSyntax* mb, const qrtDecMb* cur, int qp, bool intra) {
  const qrtDequantScales* s = sc_->scales;
  const int ys = pic_->stride[0];
  if (mb->t8x8) {
    const int32_t* ls = s->ls8[intra ? 0 : 1][qp % 6];
    for (int b8 = 0; b8 < 4; ++b8)
      if (mb->cbp & (1 << b8))
        k_.recon8x8(y_ + (b8 >> 1) * 8 * ys + (b8 & 1) * 8, ys, mb->luma8[b8], ls, qp, 0);
    return;
  }
  const int32_t* ls = s->ls4[intra ? 0 : 3][qp % 6];
  for (int b8 = 0; b8 < 4; ++b8) {
    if (!(mb->cbp & (1 << b8))) continue;  // no levels in the quadrant
    // Raster index of the quadrant's first block: b8 = 3 gives 10, and the loop then does the
    // pairs at 10 and 14.
    const int r0 = 8 * (b8 >> 1) + 2 * (b8 & 1);
    for (int r = r0; r < r0 + 8; r += 4)
      AddResidualPair(k_, y_ + (r >> 2) * 4 * ys + (r & 3) * 4, ys, mb->luma[r], cur->nz + r,
                      nullptr, ls, qp);
  }
}

void qrtCMbDecoder::AddChromaResidual(qrtMbSyntax* mb, const qrtDecMb* cur, bool intra) {
  if (!(mb->cbp & 0x30)) return;
  const qrtDequantScales* s = sc_->scales;
  const int cs = pic_->stride[1];
  for (int p = 0; p < 2; ++p) {
    const int qpc = cur->qpc[p];
    // Lists 1 and 2 serve the two planes in intra macroblocks, 4 and 5 in inter ones.
    const int32_t* ls = s->ls4[(intra ? 1 : 4) + p][qpc % 6];
    int32_t* dc = mb->chroma_dc[p];
    // Works on the four DC values in place, so the record and the block DCs below both use the
    // result.
    qrtCReconstruction::ChromaDc(dc, ls[0], qpc);
    if (rec_)
      for (int b = 0; b < 4; ++b) rec_->coef_chroma[64 * p + 16 * b] = static_cast<int16_t>(dc[b]);
    for (int b = 0; b < 4; b += 2)
      AddResidualPair(k_, c_[p] + (b >> 1) * 4 * cs, cs, mb->chroma_ac[p][b],
                      cur->nz + 16 + 4 * p + b, dc + b, ls, qpc);
    // AddResidualPair only reads dc, so it is cleared here and leaves no values behind for the
    // next macroblock.
    std::memset(dc, 0, 4 * sizeof(int32_t));
  }
}

void qrtCMbDecoder::DecodeIntra(const qrtCMbAccess& acc, qrtMbSyntax* mb, int qp) {
  qrtDecMb* cur = acc.Cur();
  const qrtDequantScales* s = sc_->scales;
  const int ys = pic_->stride[0];
  if (mb->kind == kMbI4x4) {
    // Each block must be finished, residual included, before the next, which may predict from its
    // samples.
    for (int k = 0; k < 16; ++k) {
      const int r = kBlkToRaster[k];
      const int bx = r & 3, by = r >> 2;
      const int pred = PredIntraMode(acc, r);
      // rem_mode skips the predicted mode, which prev_flag would have signalled: with pred 2, a
      // rem_mode of 1 stays 1 and 2 becomes 3.
      const int mode = mb->prev_flag[k]
                           ? pred
                           : (mb->rem_mode[k] < pred ? mb->rem_mode[k] : mb->rem_mode[k] + 1);
      // The unmapped mode is kept, since PredIntraMode compares coded numbers for later blocks,
      // not the internal variants 9 to 11.
      cur->intra_mode[r] = static_cast<int8_t>(mode);
      const uint8_t av = IntraAvail(acc, bx, by, 1);
      uint8_t* dst = y_ + by * 4 * ys + bx * 4;
      intra_->Predict4x4(dst, ys, mode == 2 ? qrtCIntraPred::DcMode4x4(av) : mode, av);
      if (rec_) RecordLuma(4 * bx, 4 * by, 4);
      if (cur->nz[r]) k_.recon4x4(dst, ys, mb->luma[r], s->ls4[0][qp % 6], qp, 0);
    }
  } else if (mb->kind == kMbI8x8) {
    for (int b8 = 0; b8 < 4; ++b8) {
      const int r = kBlkToRaster[4 * b8];
      const int bx = r & 3, by = r >> 2;
      const int pred = PredIntraMode(acc, r);
      const int mode = mb->prev_flag[b8]
                           ? pred
                           : (mb->rem_mode[b8] < pred ? mb->rem_mode[b8] : mb->rem_mode[b8] + 1);
      cur->intra_mode[r] = cur->intra_mode[r + 1] = cur->intra_mode[r + 4] =
          cur->intra_mode[r + 5] = static_cast<int8_t>(mode);
      const uint8_t av = IntraAvail(acc, bx, by, 2);
      uint8_t* dst = y_ + by * 4 * ys + bx * 4;
      intra_->Predict8x8(dst, ys, mode == 2 ? qrtCIntraPred::DcMode4x4(av) : mode, av);
      if (rec_) RecordLuma(4 * bx, 4 * by, 8);
      if (mb->cbp & (1 << b8)) k_.recon8x8(dst, ys, mb->luma8[b8], s->ls8[0][qp % 6], qp, 0);
    }
  } else {
    const uint8_t av = IntraAvail(acc, 0, 0, 4);
    const int mode = mb->i16_mode == 2 ? qrtCIntraPred::DcMode16x16(av) : mb->i16_mode;
    intra_->Predict16x16(y_, ys, mode);
    if (rec_) RecordLuma(0, 0, 16);
    int32_t* dc = mb->luma_dc;
    const int32_t* ls = s->ls4[0][qp % 6];
    // The 16 DC values are processed together first, then each returns to its block as coefficient
    // 0, so a block without levels may still need a DC add.
    qrtCReconstruction::LumaDc(dc, ls[0], qp);
    if (rec_)
      for (int r = 0; r < 16; ++r)
        rec_->coef_luma[16 * kRasterToBlk[r]] = static_cast<int16_t>(dc[r]);
    for (int r = 0; r < 16; r += 2)
      AddResidualPair(k_, y_ + (r >> 2) * 4 * ys + (r & 3) * 4, ys, mb->luma[r], cur->nz + r,
                      dc + r, ls, qp);
    std::memset(dc, 0, 16 * sizeof(int32_t));
  }
  const uint8_t cav = IntraAvail(acc, 0, 0, 4);
  const int cmode = mb->chroma_mode == 0 ? qrtCIntraPred::DcModeChroma(cav) : mb->chroma_mode;
  for (int p = 0; p < 2; ++p) intra_->PredictChroma(c_[p], pic_->stride[1], cmode);
  if (rec_) RecordChroma();
  AddChromaResidual(mb, cur, true);
}

// qp carries the running QP from one macroblock to the next and is updated in place; a PCM
// macroblock leaves it as it was.
qrtStatus qrtCMbDecoder::Decode(const qrtCMbAccess& acc, qrtMbSyntax* mb, int* qp) {
  qrtDecMb* cur = acc.Cur();
  if (pic_->HasSamples()) {  // parse-only pictures have no planes to point into
    y_ = pic_->plane[0] + static_cast<ptrdiff_t>(acc.Y()) * 16 * pic_->stride[0] + acc.X() * 16;
    for (int p = 0; p < 2; ++p)
      c_[p] =
          pic_->plane[1 + p] + static_cast<ptrdiff_t>(acc.Y()) * 8 * pic_->stride[1] + acc.X() * 8;
  }

  if (mb->kind == kMbIPcm) {
    const int ys = pic_->stride[0], cs = pic_->stride[1];
    for (int y = 0; y < 16 && !sc_->parse_only; ++y) std::memcpy(y_ + y * ys, mb->pcm + 16 * y, 16);
    for (int p = 0; p < 2 && !sc_->parse_only; ++p)
      for (int y = 0; y < 8; ++y) std::memcpy(c_[p] + y * cs, mb->pcm + 256 + 64 * p + 8 * y, 8);
    SetQp(cur, 0);  // the loop filter treats PCM samples as QP 0
    std::memset(cur->nz, 16, sizeof(cur->nz));
    cur->cbf_dc = 7;
    cur->cbp = 0x2f;
    for (auto& m : cur->intra_mode) m = 2;
    return 0;
  }

  if (rec_) RecordCoefficients(*mb);
  *qp = (*qp + mb->qp_delta + 52) % 52;
  // The sum wraps into 0 to 51, the rows of qpc_: QP 50 with a delta of 5 becomes 107 % 52 = 3.
  SetQp(cur, *qp);

  if (qrtIsIntra(mb->kind)) {
    if (mb->kind == kMbI16x16)
      for (auto& m : cur->intra_mode) m = 2;
    // The coded modes, for whoever codes the picture again (CABAC keeps the chroma one too).
    cur->i16_mode = static_cast<uint8_t>(mb->i16_mode);
    cur->chroma_mode = static_cast<uint8_t>(mb->chroma_mode);
    if (sc_->parse_only) {
      ParseOnlyIntraModes(acc, mb);
      ClearCoefficients(mb);
      return 0;
    }
    DecodeIntra(acc, mb, *qp);
    return 0;
  }

  for (auto& m : cur->intra_mode) m = 2;
  struct Part {
    int x, y, w, h;
  };
  Part parts[16];
  int np = 0;
  if (mb->kind == kMbP8x8 || mb->kind == kMbP8x8Ref0) {
    for (int i = 0; i < 4; ++i) {
      const int x0 = (i & 1) * 2, y0 = (i >> 1) * 2, st = mb->sub_type[i];
      // Sizes count 4x4 blocks: sub_type 0 is 8x8, 1 is 8x4 (w = 2, h = 1), 2 is 4x8 and 3 is 4x4.
      const int w = (st == 0 || st == 1) ? 2 : 1, h = (st == 0 || st == 2) ? 2 : 1;
      for (int y = 0; y < 2; y += h)
        for (int x = 0; x < 2; x += w) parts[np++] = {x0 + x, y0 + y, w, h};
    }
  } else if (mb->kind == kMbP16x16) {
    parts[np++] = {0, 0, 4, 4};
  } else if (mb->kind == kMbP16x8) {
    parts[np++] = {0, 0, 4, 2};
    parts[np++] = {0, 2, 4, 2};
  } else {
    parts[np++] = {0, 0, 2, 4};
    parts[np++] = {2, 0, 2, 4};
  }
  // All four references go in before any vector is predicted, because PredictMv reads them back
  // through the current macroblock. An index without a picture ends the macroblock with an error.
  for (int i = 0; i < 4; ++i) {
    cur->ref_idx[i] = mb->ref_idx[i];
    cur->ref_pic[i] = sc_->ref_list[mb->ref_idx[i]];
    if (!cur->ref_pic[i]) return ns_status::kMbMissingReference;
  }
  if (sc_->parse_only) {
    ClearCoefficients(mb);
    return 0;
  }
  for (int p = 0; p < np; ++p) {
    const Part& pt = parts[p];
    const int r = 4 * pt.y + pt.x;
    const int ref = mb->ref_idx[((r >> 3) << 1) | ((r & 3) >> 1)];
    int mvx, mvy;
    PredictMv(acc, pt.x, pt.y, pt.w, pt.h, mb->kind, p, ref, &mvx, &mvy);
    // Sums wrap to 16 bits, the width in which vectors are stored.
    mvx = static_cast<int16_t>(mvx + mb->mvd[r][0]);
    mvy = static_cast<int16_t>(mvy + mb->mvd[r][1]);
    // The covered blocks get the vector before the next partition, whose prediction may look at
    // them.
    for (int y = pt.y; y < pt.y + pt.h; ++y)
      for (int x = pt.x; x < pt.x + pt.w; ++x) {
        cur->mv[4 * y + x][0] = static_cast<int16_t>(mvx);
        cur->mv[4 * y + x][1] = static_cast<int16_t>(mvy);
      }
    MotionCompensate(acc, pt.x, pt.y, pt.w, pt.h, ref, mvx, mvy);
  }
  // Recorded once all partitions are in place and before the residual changes them.
  if (rec_) {
    RecordLuma(0, 0, 16);
    RecordChroma();
  }
  AddLumaResidual(mb, cur, *qp, false);
  AddChromaResidual(mb, cur, false);
  return 0;
}

}  // namespace ns_avc
