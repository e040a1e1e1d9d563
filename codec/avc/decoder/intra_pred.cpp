/*
 * Predicts intra blocks straight into the picture, reading the neighbours from the samples around
 * dst, so those must already be reconstructed. A caller first turns the coded DC mode into a
 * variant for the neighbours present through a DcMode function, then calls the Predict function
 * for the block size. For 4x4 and 8x8 blocks a mode whose neighbours are present goes to a kernel,
 * while the PredictMissing functions put 128 or repeated samples in place of absent ones and use
 * plain C code. The 16x16 and chroma paths take no availability and go by mode alone.
 */
#include "codec/avc/decoder/intra_pred.h"

#include <new>

namespace ns_avc {
namespace {

// Modes 2, 9 and 10 average both edges, the left one or the top one; another mode leaves 128.
// Adding half the divisor rounds: for N = 4 and mode 2, sums 400 and 420 give (820 + 4) >> 3 =
// 103.
template <int N>
void FillDc(uint8_t* dst, int stride, int mode, const int* top, const int* left) {
  constexpr int kShift = N == 4 ? 2 : 3;
  int sum_t = 0, sum_l = 0;
  for (int i = 0; i < N; ++i) {
    sum_t += top[i];
    sum_l += left[i];
  }
  int dc = 128;
  if (mode == 2)
    dc = (sum_t + sum_l + N) >> (kShift + 1);
  else if (mode == 9)
    dc = (sum_l + N / 2) >> kShift;
  else if (mode == 10)
    dc = (sum_t + N / 2) >> kShift;
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) dst[y * stride + x] = static_cast<uint8_t>(dc);
}

}  // namespace

qrtCIntraPred* qrtCIntraPred::Create(uint32_t cpu_word) {
  qrtCIntraPred* p = new (std::nothrow) qrtCIntraPred();
  if (p) qrtInitIntraKernels(&p->k_, cpu_word);
  return p;
}

// Bit 0 is top and bit 1 left, so avail & 3 indexes the map: top alone (1) gives 10, left alone
// (2) gives 9, neither gives 11.
int qrtCIntraPred::DcMode4x4(uint8_t avail) {
  static const int kMap[4] = {11, 10, 9, 2};
  return kMap[avail & 3];
}
int qrtCIntraPred::DcMode16x16(uint8_t avail) {
  static const int kMap[4] = {6, 5, 4, 2};
  return kMap[avail & 3];
}
// Chroma numbers its plain DC mode 0 rather than 2; the variants 4 to 6 match the 16x16 ones.
int qrtCIntraPred::DcModeChroma(uint8_t avail) {
  static const int kMap[4] = {6, 5, 4, 0};
  return kMap[avail & 3];
}

void qrtCIntraPred::Predict4x4(uint8_t* dst, int stride, int mode, uint8_t avail) const {
  const uint8_t* above = dst - stride;
  const uint8_t* left = dst - 1;
  // The diagonal modes 4 to 6 run through the corner, so they need top, left and top-left
  // together.
  const bool t = avail & kAvailTop, l = avail & kAvailLeft, all = t && l && (avail & kAvailTopLeft);
  switch (mode) {
    case 0:
      if (t) return k_.Pred4x4V(dst, stride, above);
      break;
    case 1:
      if (l) return k_.Pred4x4H(dst, stride, left, stride);
      break;
    case 2:
      if (t && l) return k_.Pred4x4Dc(dst, stride, left, stride, above);
      break;
    case 3:
      // Modes 3 and 7 also use samples above right, so avail goes along to tell the kernel whether
      // those exist.
      if (t) return k_.Pred4x4Ddl(dst, stride, above, avail);
      break;
    case 4:
      if (all) return k_.Pred4x4Ddr(dst, stride, left, stride, above, above - 1);
      break;
    case 5:
      if (all) return k_.Pred4x4Vr(dst, stride, left, stride, above, above - 1);
      break;
    case 6:
      if (all) return k_.Pred4x4Hd(dst, stride, left, stride, above, above - 1);
      break;
    case 7:
      if (t) return k_.Pred4x4Vl(dst, stride, above, avail);
      break;
    case 8:
      if (l) return k_.Pred4x4Hu(dst, stride, left, stride);
      break;
    case 9:
      if (l) return k_.Pred4x4DcLeft(dst, stride, left, stride);
      break;
    case 10:
      if (t) return k_.Pred4x4DcTop(dst, stride, above);
      break;
    case 11:
      return k_.Pred4x4Dc128(dst, stride);
    default:
      break;
  }
  // A neighbour the mode needs is missing (never in a valid stream): predict from 128s.
  PredictMissing4x4(dst, stride, mode, avail);
}

void qrtCIntraPred::PredictMissing4x4(uint8_t* dst, int stride, int mode, uint8_t avail) {
  // One element is kept in front of each edge so that index -1 is the corner, the layout handed to
  // qrtIntraDirectional_c.
  int top_buf[9], left_buf[5];
  int* top = top_buf + 1;
  int* left = left_buf + 1;
  const uint8_t* above = dst - stride;
  if (avail & kAvailTop) {
    for (int i = 0; i < 4; ++i) top[i] = above[i];
    // Without a top-right neighbour the last sample above is repeated: a row ending in 90
    // continues 90, 90, 90, 90.
    for (int i = 4; i < 8; ++i) top[i] = (avail & kAvailTopRight) ? above[i] : above[3];
  } else {
    for (int i = 0; i < 8; ++i) top[i] = 128;
  }
  for (int i = 0; i < 4; ++i) left[i] = (avail & kAvailLeft) ? dst[i * stride - 1] : 128;
  top[-1] = left[-1] = (avail & kAvailTopLeft) ? above[-1] : 128;
  if (mode == 2 || mode >= 9)
    FillDc<4>(dst, stride, mode, top, left);
  else
    qrtIntraDirectional_c(dst, stride, 4, mode, top, left);
}

void qrtCIntraPred::Predict8x8(uint8_t* dst, int stride, int mode, uint8_t avail) const {
  // Mode 11 needs no neighbours and lies past the end of the 11-entry tables below, so it leaves
  // first.
  if (mode == 11) return k_.Pred8x8Dc128(dst, stride);
  const bool t = avail & kAvailTop, l = avail & kAvailLeft, all = t && l && (avail & kAvailTopLeft);
  // The kRef entry fills buf with the edge samples that the kPred entry of the same mode then
  // predicts from, so kRef, kPred and kNeeds must stay in step.
  static constexpr qrtIntra8x8RefFn qrtIntraKernels::*kRef[11] = {
      &qrtIntraKernels::Ref8x8Top,   &qrtIntraKernels::Ref8x8Left,  &qrtIntraKernels::Ref8x8LeftTop,
      &qrtIntraKernels::Ref8x8Top16, &qrtIntraKernels::Ref8x8All,   &qrtIntraKernels::Ref8x8All,
      &qrtIntraKernels::Ref8x8All,   &qrtIntraKernels::Ref8x8Top16, &qrtIntraKernels::Ref8x8Left,
      &qrtIntraKernels::Ref8x8Left,  &qrtIntraKernels::Ref8x8Top};
  static constexpr qrtIntra8x8PredFn qrtIntraKernels::*kPred[11] = {
      &qrtIntraKernels::Pred8x8V,      &qrtIntraKernels::Pred8x8H,    &qrtIntraKernels::Pred8x8Dc,
      &qrtIntraKernels::Pred8x8Ddl,    &qrtIntraKernels::Pred8x8Ddr,  &qrtIntraKernels::Pred8x8Vr,
      &qrtIntraKernels::Pred8x8Hd,     &qrtIntraKernels::Pred8x8Vl,   &qrtIntraKernels::Pred8x8Hu,
      &qrtIntraKernels::Pred8x8DcLeft, &qrtIntraKernels::Pred8x8DcTop};
  // Neighbours each mode needs: 1 top, 2 left, 3 both, 4 all three.
  static constexpr uint8_t kNeeds[11] = {1, 2, 3, 1, 4, 4, 4, 1, 2, 2, 1};
  if (mode >= 0 && mode < 11) {
    const int need = kNeeds[mode];
    if ((need == 1 && t) || (need == 2 && l) || (need == 3 && t && l) || (need == 4 && all)) {
      alignas(32) uint8_t buf[32];
      (k_.*kRef[mode])(buf, avail, dst - 1, stride, dst - stride, dst - stride - 1);
      return (k_.*kPred[mode])(dst, stride, buf);
    }
  }
  PredictMissing8x8(dst, stride, mode, avail);
}

void qrtCIntraPred::PredictMissing8x8(uint8_t* dst, int stride, int mode, uint8_t avail) {
  // Reference samples are low-pass filtered before prediction.
  int p_top[16], p_left[8], p_tl = 128;
  const uint8_t* above = dst - stride;
  const bool has_top = avail & kAvailTop, has_left = avail & kAvailLeft,
             has_tl = avail & kAvailTopLeft;
  if (has_top) {
    for (int i = 0; i < 8; ++i) p_top[i] = above[i];
    for (int i = 8; i < 16; ++i) p_top[i] = (avail & kAvailTopRight) ? above[i] : above[7];
  }
  if (has_left)
    for (int i = 0; i < 8; ++i) p_left[i] = dst[i * stride - 1];
  if (has_tl) p_tl = above[-1];

  int ftop_buf[17], fleft_buf[9];
  int* ftop = ftop_buf + 1;
  int* fleft = fleft_buf + 1;
  // Defaults of 128 stand for an absent edge; p_top and p_left stay unset in that case, which is
  // why the later reads of them are guarded.
  for (int i = 0; i < 16; ++i) ftop[i] = 128;
  for (int i = 0; i < 8; ++i) fleft[i] = 128;
  if (has_top) {
    // The filter weights add up to 4. Without a corner the first sample takes its share: 100 then
    // 104 gives (300 + 104 + 2) >> 2 = 101.
    ftop[0] =
        has_tl ? (p_tl + 2 * p_top[0] + p_top[1] + 2) >> 2 : (3 * p_top[0] + p_top[1] + 2) >> 2;
    for (int x = 1; x < 15; ++x) ftop[x] = (p_top[x - 1] + 2 * p_top[x] + p_top[x + 1] + 2) >> 2;
    ftop[15] = (p_top[14] + 3 * p_top[15] + 2) >> 2;
  }
  int ftl = 128;
  if (has_tl) {
    // The corner is smoothed with whichever edges exist; its own weight rises from 2 to 3 with one
    // edge, and with none it stays unfiltered.
    if (has_top && has_left)
      ftl = (p_top[0] + 2 * p_tl + p_left[0] + 2) >> 2;
    else if (has_top)
      ftl = (3 * p_tl + p_top[0] + 2) >> 2;
    else if (has_left)
      ftl = (3 * p_tl + p_left[0] + 2) >> 2;
    else
      ftl = p_tl;
  }
  if (has_left) {
    fleft[0] =
        has_tl ? (p_tl + 2 * p_left[0] + p_left[1] + 2) >> 2 : (3 * p_left[0] + p_left[1] + 2) >> 2;
    for (int y = 1; y < 7; ++y) fleft[y] = (p_left[y - 1] + 2 * p_left[y] + p_left[y + 1] + 2) >> 2;
    fleft[7] = (p_left[6] + 3 * p_left[7] + 2) >> 2;
  }
  ftop[-1] = fleft[-1] = ftl;
  if (mode == 2 || mode >= 9)
    FillDc<8>(dst, stride, mode, ftop, fleft);
  else
    qrtIntraDirectional_c(dst, stride, 8, mode, ftop, fleft);
}

void qrtCIntraPred::Predict16x16(uint8_t* dst, int stride, int mode) const {
  const uint8_t* above = dst - stride;
  const uint8_t* left = dst - 1;
  switch (mode) {
    case 0:
      return k_.Pred16x16V(dst, stride, above);
    case 1:
      return k_.Pred16x16H(dst, stride, left, stride);
    case 2:
      return k_.Pred16x16Dc(dst, stride, left, stride, above);
    // The plane parameters come from the samples around dst and are computed before the kernel
    // fills the block.
    case 3: {
      int32_t base, b, c;
      qrtIntraPlaneParams16x16(dst, stride, &base, &b, &c);
      return k_.Pred16x16Plane(dst, stride, base, b, c);
    }
    case 4:
      return k_.Pred16x16DcLeft(dst, stride, left, stride);
    case 5:
      return k_.Pred16x16DcTop(dst, stride, above);
    default:
      return k_.Pred16x16Dc128(dst, stride);
  }
}

void qrtCIntraPred::PredictChroma(uint8_t* dst, int stride, int mode) const {
  const uint8_t* above = dst - stride;
  const uint8_t* left = dst - 1;
  // Chroma order differs from luma: 0 is DC, 1 horizontal, 2 vertical, while 4 to 6 come from
  // DcModeChroma.
  switch (mode) {
    case 0:
      return k_.PredChromaDc(dst, stride, left, stride, above);
    case 1:
      return k_.PredChromaH(dst, stride, left, stride);
    case 2:
      return k_.PredChromaV(dst, stride, above);
    case 3: {
      int32_t base, b, c;
      qrtIntraPlaneParamsChroma(dst, stride, &base, &b, &c);
      return k_.PredChromaPlane(dst, stride, base, b, c);
    }
    case 4:
      return k_.PredChromaDcLeft(dst, stride, left, stride);
    case 5:
      return k_.PredChromaDcTop(dst, stride, above);
    default:
      return k_.PredChromaDc128(dst, stride);
  }
}

}  // namespace ns_avc
