/*
 * Decodes H.264 macroblock syntax, the part above the residual blocks, from CABAC bins, choosing
 * contexts from the left and upper neighbours. StartSlice has to run first: it byte-aligns the
 * bitstream and gives the remaining bytes to eng_, which the residual parser shares. From then on
 * ReadSkip, ReadMb and MoreData take bins from that one engine, so they must be called in
 * bitstream order. ReadMb fills two records: mb with the decoded syntax, and acc.Cur() with the
 * summary that later context choices look at. last_dqp_nonzero_ links one macroblock to the next.
 */
#include "codec/avc/decoder/cabac_mb_syntax.h"

#include <algorithm>
#include <cstring>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/screen/screen_content.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Context index offsets.
constexpr int kCtxMbTypeI = 3, kCtxSkipP = 11, kCtxMbTypeP = 14, kCtxMbTypePIntra = 17,
              kCtxSubMbTypeP = 21;
// The horizontal and vertical mvd sets have seven contexts each, 40 to 46 and 47 to 53, which is
// why ReadMvd can use the same increments on either base.
constexpr int kCtxMvdX = 40, kCtxMvdY = 47, kCtxRefIdx = 54, kCtxQpDelta = 60, kCtxChromaMode = 64;
constexpr int kCtxPrevIntra = 68, kCtxRemIntra = 69, kCtxCbpLuma = 73, kCtxCbpChroma = 77;
constexpr int kCtxT8x8 = 399;

// Bin caps on unary prefixes of hostile streams.
constexpr int kMaxRefBins = 32;
// The longest legal delta, -26, takes k = 52, so the cap cuts off no valid value.
constexpr int kMaxQpBins = 53;
// Keeps 1 << k and the sum built from it in ReadMvd within an int.
constexpr int kMaxEgBits = 24;

// Maps a raster 4x4 block index, 0 to 15, to its 8x8 block. Index 6 (row 1, column 2) gives 0 | 1
// = 1, and index 13 (row 3, column 1) gives 2 | 0 = 2.
inline int B8Of(int r) { return ((r >> 3) << 1) | ((r & 3) >> 1); }

}  // namespace

qrtStatus qrtCABACDecMBSyntax::StartSlice(const qrtSliceContext& sc, qrtCDecBitstream* bs) {
  sc_ = &sc;
  bs_ = bs;
  bs->ByteAlign();
  const size_t byte = static_cast<size_t>(bs->BitsRead() >> 3);
  // Catches a slice with no bytes left, so the length passed to Start is at least 1.
  if (byte >= bs->Length()) return ns_status::kCabacReadPastEnd;
  eng_.InitContexts(sc.slice_type == 2 ? -1 : sc.cabac_init_idc, sc.qp);
  eng_.Start(bs->Data() + byte, bs->Length() - byte);
  last_dqp_nonzero_ = false;
  residual_.StartSlice(&eng_);
  return 0;
}

bool qrtCABACDecMBSyntax::ReadSkip(const qrtCMbAccess& acc) {
  if (sc_->slice_type == 2) return false;
  // A neighbour adds 1 when it exists and was not skipped, giving contexts 11 to 13.
  const int inc = (acc.A() && acc.A()->kind != kMbPSkip) + (acc.B() && acc.B()->kind != kMbPSkip);
  const bool skip = eng_.Decision(kCtxSkipP + inc) != 0;
  // A skipped macroblock carries no qp delta, so the next delta must take the context for a zero
  // predecessor.
  if (skip) last_dqp_nonzero_ = false;
  return skip;
}

// Consumes the end-of-slice bin, so a second call for the same macroblock would desynchronise the
// engine. Overrun is tested first because the engine supplies zeros past the end and would
// otherwise go on producing bins.
bool qrtCABACDecMBSyntax::MoreData(bool) {
  if (eng_.Overrun()) return false;
  return eng_.Terminate() == 0;
}

// Returns the kind, and for I16x16 also sets mb->i16_mode and mb->cbp, which its mb_type carries.
// In a P slice the type is a suffix with fewer contexts and no neighbour dependence.
int qrtCABACDecMBSyntax::ReadMbTypeI(const qrtCMbAccess& acc, bool in_p_slice, qrtMbSyntax* mb) {
  if (sc_->screen && sc_->screen->TextEnable()) {
    auto text = [](const qrtDecMb* n) { return n && n->kind == kMbText ? 1 : 0; };
    // The text flag precedes the standard mb_type bins and is present only when text is enabled,
    // so that setting must match the stream or later bins shift.
    if (eng_.Decision(kQrtTextFlagCtx + text(acc.A()) + text(acc.B()))) return kMbText;
  }
  int b0;
  int ctx_luma, ctx_chroma, ctx_c2, ctx_m0, ctx_m1;
  if (in_p_slice) {
    b0 = eng_.Decision(kCtxMbTypePIntra);
    ctx_luma = kCtxMbTypePIntra + 1;
    ctx_chroma = ctx_c2 = kCtxMbTypePIntra + 2;
    ctx_m0 = ctx_m1 = kCtxMbTypePIntra + 3;
  } else {
    auto cond = [](const qrtDecMb* n) { return n && n->kind != kMbI4x4 && n->kind != kMbI8x8; };
    b0 = eng_.Decision(kCtxMbTypeI + cond(acc.A()) + cond(acc.B()));
    ctx_luma = kCtxMbTypeI + 3;
    ctx_chroma = kCtxMbTypeI + 4;
    ctx_c2 = kCtxMbTypeI + 5;
    ctx_m0 = kCtxMbTypeI + 6;
    ctx_m1 = kCtxMbTypeI + 7;
  }
  if (!b0) return kMbI4x4;
  // I_PCM is signalled with a terminate bin, which lets ReadMb find the raw samples at a byte
  // boundary.
  if (eng_.Terminate()) return kMbIPcm;
  const int luma15 = eng_.Decision(ctx_luma);
  int chroma = eng_.Decision(ctx_chroma);
  if (chroma) chroma += eng_.Decision(ctx_c2);
  const int m0 = eng_.Decision(ctx_m0);
  const int m1 = eng_.Decision(ctx_m1);
  mb->i16_mode = m0 * 2 + m1;
  // Luma is all or nothing here. With luma15 = 1 and chroma = 2, cbp is 32 | 15 = 47.
  mb->cbp = (chroma << 4) | (luma15 ? 15 : 0);
  return kMbI16x16;
}

// Truncated unary with a maximum of 3: bins 0, 10, 110 and 111 give modes 0 to 3. The second and
// third bins share one context.
int qrtCABACDecMBSyntax::ReadIntraChroma(const qrtCMbAccess& acc) {
  auto cond = [](const qrtDecMb* n) {
    return n && qrtIsIntra(n->kind) && n->kind != kMbIPcm && n->chroma_mode != 0;
  };
  if (!eng_.Decision(kCtxChromaMode + cond(acc.A()) + cond(acc.B()))) return 0;
  if (!eng_.Decision(kCtxChromaMode + 3)) return 1;
  return eng_.Decision(kCtxChromaMode + 3) ? 3 : 2;
}

// Returns luma bits 0 to 3, one per 8x8 block, and the chroma value 0 to 2 from bit 4 up.
int qrtCABACDecMBSyntax::ReadCbp(const qrtCMbAccess& acc) {
  int cbp = 0;
  for (int b8 = 0; b8 < 4; ++b8) {
    const int x = b8 & 1, y = b8 >> 1;
    auto cond_other = [](const qrtDecMb* n, int bit) {
      if (!n || n->kind == kMbIPcm) return 0;
      if (n->kind != kMbPSkip && ((n->cbp >> bit) & 1)) return 0;
      return 1;
    };
    // Neighbours inside this macroblock come from the bits decoded so far, so the blocks must go
    // in order. At the edge, block 2 looks at bit 3 of the left macroblock. A clear bit raises the
    // context; a missing or PCM neighbour does not.
    const int ca = x ? !((cbp >> (b8 - 1)) & 1) : cond_other(acc.A(), b8 + 1);
    const int cb = y ? !((cbp >> (b8 - 2)) & 1) : cond_other(acc.B(), b8 + 2);
    cbp |= eng_.Decision(kCtxCbpLuma + ca + 2 * cb) << b8;
  }
  // Chroma has the opposite sense to luma: a neighbour with coefficients raises the context, and
  // PCM counts as having them.
  auto cond_c = [](const qrtDecMb* n, int need) {
    if (!n) return 0;
    if (n->kind == kMbIPcm) return 1;
    return (n->kind != kMbPSkip && (n->cbp >> 4) >= need) ? 1 : 0;
  };
  if (eng_.Decision(kCtxCbpChroma + cond_c(acc.A(), 1) + 2 * cond_c(acc.B(), 1))) {
    const int c2 = eng_.Decision(kCtxCbpChroma + 4 + cond_c(acc.A(), 2) + 2 * cond_c(acc.B(), 2));
    cbp |= (c2 ? 2 : 1) << 4;
  }
  return cbp;
}

int qrtCABACDecMBSyntax::ReadQpDelta() {
  int k = 0;
  if (eng_.Decision(kCtxQpDelta + (last_dqp_nonzero_ ? 1 : 0))) {
    k = 1;
    int ctx = kCtxQpDelta + 2;
    while (eng_.Decision(ctx)) {
      ctx = kCtxQpDelta + 3;
      // 1000 lies outside the range ReadMb accepts, so an overlong prefix ends as a syntax error.
      if (++k > kMaxQpBins) return 1000;
    }
  }
  last_dqp_nonzero_ = k != 0;
  // Unfolds the unary count into a signed value: k = 1, 2, 3, 4 become 1, -1, 2, -2.
  return (k & 1) ? (k + 1) / 2 : -(k / 2);
}

int qrtCABACDecMBSyntax::ReadRefIdx(const qrtCMbAccess& acc, const qrtMbSyntax* mb, int r) {
  auto cond = [&](const qrtDecMb* n, int nr) {
    if (!n) return 0;
    // Inside the current macroblock the indices are still in mb, as cur has not received them, so
    // the earlier partitions' values must be stored there before the next call.
    if (n == acc.Cur()) return mb->ref_idx[B8Of(nr)] > 0 ? 1 : 0;
    if (n->kind == kMbPSkip || qrtIsIntra(n->kind)) return 0;
    return n->ref_idx[B8Of(nr)] > 0 ? 1 : 0;
  };
  int ra, rb;
  const qrtDecMb* a = acc.LeftBlock(r, &ra);
  const qrtDecMb* b = acc.TopBlock(r, &rb);
  if (!eng_.Decision(kCtxRefIdx + cond(a, ra) + 2 * cond(b, rb))) return 0;
  int v = 1;
  int ctx = kCtxRefIdx + 4;
  while (eng_.Decision(ctx)) {
    ctx = kCtxRefIdx + 5;
    if (++v > kMaxRefBins) return -1;
  }
  return v;
}

// Reads one mvd component: a unary prefix of up to 9 context-coded bins, an Exp-Golomb suffix in
// bypass bins, then the sign. For a block of the current macroblock it relies on cur->kind and
// cur->mvd already being up to date.
int qrtCABACDecMBSyntax::ReadMvd(const qrtCMbAccess& acc, const qrtMbSyntax*, int r, int comp) {
  auto absn = [&](const qrtDecMb* n, int nr) {
    if (!n || n->kind == kMbPSkip || qrtIsIntra(n->kind)) return 0;
    return static_cast<int>(n->mvd[nr][comp]);
  };
  int ra, rb;
  const qrtDecMb* a = acc.LeftBlock(r, &ra);
  const qrtDecMb* b = acc.TopBlock(r, &rb);
  const int sum = absn(a, ra) + absn(b, rb);
  const int base = comp ? kCtxMvdY : kCtxMvdX;
  const int inc = sum < 3 ? 0 : (sum > 32 ? 2 : 1);
  if (!eng_.Decision(base + inc)) return 0;
  int v = 1;
  // Indexed by v, which starts at 1, so the second bin uses increment 3 and bins from the fifth on
  // share increment 6.
  static const int kInc[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
  while (v < 9 && eng_.Decision(base + kInc[v])) ++v;
  if (v >= 9) {
    // After nine ones the suffix starts at order 3. Bypass bins 1, 0 add 8 and leave k = 4; the
    // bits 0101 then add 5, so v = 9 + 8 + 5 = 22.
    int k = 3;
    while (eng_.Bypass()) {
      v += 1 << k;
      // This value fails the range check in ReadInterPred, which turns it into a syntax error.
      if (++k > kMaxEgBits) return 1 << 20;
    }
    while (k--) v += eng_.Bypass() << k;
  }
  return eng_.Bypass() ? -v : v;
}

qrtStatus qrtCABACDecMBSyntax::ReadInterPred(const qrtCMbAccess& acc, qrtMbSyntax* mb) {
  qrtDecMb* cur = acc.Cur();
  const int nref = sc_->num_ref_idx_active;
  struct Part {
    int x, y, w, h;
  };
  // Sixteen entries suffice: four 8x8 blocks split into at most four 4x4 parts. Positions and
  // sizes are in 4x4 blocks.
  Part parts[16];
  int np = 0;
  if (mb->kind == kMbP8x8) {
    for (int i = 0; i < 4; ++i) {
      int t;
      if (eng_.Decision(kCtxSubMbTypeP))
        t = 0;
      else if (!eng_.Decision(kCtxSubMbTypeP + 1))
        t = 1;
      else
        t = eng_.Decision(kCtxSubMbTypeP + 2) ? 2 : 3;
      mb->sub_type[i] = t;
    }
    // The bitstream holds all four reference indices before the first mvd, hence the separate
    // loops.
    for (int i = 0; i < 4; ++i) {
      const int r = kBlkToRaster[4 * i];
      const int v = nref > 1 ? ReadRefIdx(acc, mb, r) : 0;
      // Also rejects the -1 from ReadRefIdx, so a stored index is below the active count.
      if (v < 0 || v >= nref) return ns_status::kCabacBadSyntax;
      mb->ref_idx[i] = static_cast<int8_t>(v);
    }
    for (int i = 0; i < 4; ++i) {
      const int x0 = (i & 1) * 2, y0 = (i >> 1) * 2, st = mb->sub_type[i];
      const int w = (st == 0 || st == 1) ? 2 : 1, h = (st == 0 || st == 2) ? 2 : 1;
      for (int y = 0; y < 2; y += h)
        for (int x = 0; x < 2; x += w) parts[np++] = {x0 + x, y0 + y, w, h};
    }
  } else {
    const int n = mb->kind == kMbP16x16 ? 1 : 2;
    for (int p = 0; p < n; ++p) {
      Part pt = mb->kind == kMbP16x16  ? Part{0, 0, 4, 4}
                : mb->kind == kMbP16x8 ? Part{0, 2 * p, 4, 2}
                                       : Part{2 * p, 0, 2, 4};
      parts[np++] = pt;
      const int v = nref > 1 ? ReadRefIdx(acc, mb, 4 * pt.y + pt.x) : 0;
      if (v < 0 || v >= nref) return ns_status::kCabacBadSyntax;
      // The 8x8 blocks the partition covers, named outright: p is 0 or 1.
      const int8_t ref = static_cast<int8_t>(v);
      if (mb->kind == kMbP16x16) {
        for (int b = 0; b < 4; ++b) mb->ref_idx[b] = ref;
      } else if (mb->kind == kMbP16x8) {
        mb->ref_idx[2 * p] = mb->ref_idx[2 * p + 1] = ref;
      } else {
        mb->ref_idx[p] = mb->ref_idx[p + 2] = ref;
      }
    }
  }
  for (int p = 0; p < np; ++p) {
    const Part& pt = parts[p];
    const int r = 4 * pt.y + pt.x;
    const int mx = ReadMvd(acc, mb, r, 0);
    const int my = ReadMvd(acc, mb, r, 1);
    if (mx < -8192 || mx > 8191 || my < -8192 || my > 8191) return ns_status::kCabacBadSyntax;
    // Neighbour contexts need magnitudes only up to a sum above 32, so clamping to 127 to fit a
    // byte changes no choice.
    const uint8_t ax = static_cast<uint8_t>(std::min(std::abs(mx), 127));
    const uint8_t ay = static_cast<uint8_t>(std::min(std::abs(my), 127));
    // Every covered 4x4 block is filled before the next partition is read, since its ReadMvd may
    // use this one as a neighbour.
    for (int y = pt.y; y < pt.y + pt.h; ++y)
      for (int x = pt.x; x < pt.x + pt.w; ++x) {
        mb->mvd[4 * y + x][0] = static_cast<int16_t>(mx);
        mb->mvd[4 * y + x][1] = static_cast<int16_t>(my);
        cur->mvd[4 * y + x][0] = ax;
        cur->mvd[4 * y + x][1] = ay;
      }
  }
  return 0;
}

// Reads one macroblock that was not skipped. A failure leaves mb and cur partly filled.
qrtStatus qrtCABACDecMBSyntax::ReadMb(const qrtCMbAccess& acc, qrtMbSyntax* mb) {
  qrtDecMb* cur = acc.Cur();
  if (sc_->slice_type == 2) {
    // Slice type 2 has no P prefix. In P slices, after a first 0 bin, 00 is 16x16, 01 is 8x8, 10
    // is 8x16 and 11 is 16x8.
    mb->kind = ReadMbTypeI(acc, false, mb);
  } else if (!eng_.Decision(kCtxMbTypeP)) {
    if (!eng_.Decision(kCtxMbTypeP + 1))
      mb->kind = eng_.Decision(kCtxMbTypeP + 2) ? kMbP8x8 : kMbP16x16;
    else
      mb->kind = eng_.Decision(kCtxMbTypeP + 3) ? kMbP16x8 : kMbP8x16;
  } else {
    mb->kind = ReadMbTypeI(acc, true, mb);
  }
  // Set before the prediction syntax because ReadMvd checks the kind of blocks in this macroblock
  // too.
  cur->kind = static_cast<int8_t>(mb->kind);
  if (mb->kind == kMbText) return eng_.Overrun() ? ns_status::kCabacReadPastEnd : 0;

  if (mb->kind == kMbIPcm) {
    const size_t pos = eng_.AlignedBytePosition();
    // Testing pos first keeps the unsigned subtraction from wrapping. 384 is 256 luma plus two
    // times 64 chroma samples.
    if (pos > eng_.Length() || eng_.Length() - pos < 384) return ns_status::kCabacReadPastEnd;
    std::memcpy(mb->pcm, eng_.Data() + pos, 384);
    // Arithmetic decoding resumes after the samples; InitContexts is not run again.
    eng_.Start(eng_.Data() + pos + 384, eng_.Length() - pos - 384);
    last_dqp_nonzero_ = false;
    return 0;
  }

  if (mb->kind == kMbI4x4) {
    if (sc_->transform_8x8) {
      const int inc = (acc.A() && acc.A()->t8x8) + (acc.B() && acc.B()->t8x8);
      if (eng_.Decision(kCtxT8x8 + inc)) {
        mb->t8x8 = true;
        mb->kind = kMbI8x8;
        cur->kind = kMbI8x8;
        cur->t8x8 = 1;
      }
    }
    const int n = mb->t8x8 ? 4 : 16;
    for (int i = 0; i < n; ++i) {
      mb->prev_flag[i] = static_cast<int8_t>(eng_.Decision(kCtxPrevIntra));
      if (!mb->prev_flag[i]) {
        // The three bins arrive lowest bit first: 1, 1, 0 gives mode 3.
        int v = eng_.Decision(kCtxRemIntra);
        v |= eng_.Decision(kCtxRemIntra) << 1;
        v |= eng_.Decision(kCtxRemIntra) << 2;
        mb->rem_mode[i] = static_cast<int8_t>(v);
      }
    }
  }
  if (qrtIsIntra(mb->kind)) {
    mb->chroma_mode = ReadIntraChroma(acc);
    cur->chroma_mode = static_cast<uint8_t>(mb->chroma_mode);
  } else {
    const qrtStatus st = ReadInterPred(acc, mb);
    if (qrtFailed(st)) return st;
  }

  // I16x16 already got its cbp from mb_type.
  if (mb->kind != kMbI16x16) {
    mb->cbp = ReadCbp(acc);
    if ((mb->cbp & 15) && sc_->transform_8x8 && !qrtIsIntra(mb->kind)) {
      bool small = false;
      if (mb->kind == kMbP8x8)
        for (int i = 0; i < 4; ++i) small |= mb->sub_type[i] != 0;
      // The 8x8 transform cannot span smaller partitions, so the flag is absent if a sub-block is
      // split.
      if (!small) {
        const int inc = (acc.A() && acc.A()->t8x8) + (acc.B() && acc.B()->t8x8);
        mb->t8x8 = eng_.Decision(kCtxT8x8 + inc) != 0;
      }
    }
  }
  // Published before the residual is parsed, and needed by later macroblocks for their cbp and
  // transform flag contexts.
  cur->cbp = static_cast<uint8_t>(mb->cbp);
  cur->t8x8 = mb->t8x8;
  // I16x16 has a qp delta and a residual even with cbp 0, because its luma DC block is coded
  // regardless.
  if (mb->cbp || mb->kind == kMbI16x16) {
    const int dq = ReadQpDelta();
    if (dq < -26 || dq > 25) return ns_status::kCabacBadSyntax;
    mb->qp_delta = dq;
    const qrtStatus st = residual_.Parse(acc, mb);
    if (qrtFailed(st)) return st;
  } else {
    last_dqp_nonzero_ = false;
  }
  return eng_.Overrun() ? ns_status::kCabacReadPastEnd : 0;
}

}  // namespace ns_avc
