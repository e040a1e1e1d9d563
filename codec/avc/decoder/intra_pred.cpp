#include "intra_pred.h"

#include <new>

namespace ns_avc {
namespace {

inline uint8_t Clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Directional rules shared by the 4x4 and 8x8 sizes. top[-1] and left[-1] both hold the top-left
// sample; top has 2N entries (top-right included), left N.
template <int N>
void PredictDirectional(uint8_t* dst, int stride, int mode, const int* top, const int* left) {
  auto T = [&](int x) { return top[x]; };
  auto L = [&](int y) { return left[y]; };
  constexpr int kHuLast = 2 * N - 3;
  for (int y = 0; y < N; ++y) {
    uint8_t* row = dst + y * stride;
    for (int x = 0; x < N; ++x) {
      int v = 0;
      switch (mode) {
        case 0: v = T(x); break;
        case 1: v = L(y); break;
        case 3:
          v = (x == N - 1 && y == N - 1) ? (T(2 * N - 2) + 3 * T(2 * N - 1) + 2) >> 2
                                         : (T(x + y) + 2 * T(x + y + 1) + T(x + y + 2) + 2) >> 2;
          break;
        case 4:
          if (x > y) v = (T(x - y - 2) + 2 * T(x - y - 1) + T(x - y) + 2) >> 2;
          else if (x < y) v = (L(y - x - 2) + 2 * L(y - x - 1) + L(y - x) + 2) >> 2;
          else v = (T(0) + 2 * T(-1) + L(0) + 2) >> 2;
          break;
        case 5: {
          const int z = 2 * x - y;
          const int k = x - (y >> 1);
          if (z >= 0 && !(z & 1)) v = (T(k - 1) + T(k) + 1) >> 1;
          else if (z > 0) v = (T(k - 2) + 2 * T(k - 1) + T(k) + 2) >> 2;
          else if (z == -1) v = (L(0) + 2 * L(-1) + T(0) + 2) >> 2;
          else v = (L(y - 2 * x - 1) + 2 * L(y - 2 * x - 2) + L(y - 2 * x - 3) + 2) >> 2;
          break;
        }
        case 6: {
          const int z = 2 * y - x;
          const int k = y - (x >> 1);
          if (z >= 0 && !(z & 1)) v = (L(k - 1) + L(k) + 1) >> 1;
          else if (z > 0) v = (L(k - 2) + 2 * L(k - 1) + L(k) + 2) >> 2;
          else if (z == -1) v = (L(0) + 2 * L(-1) + T(0) + 2) >> 2;
          else v = (T(x - 2 * y - 1) + 2 * T(x - 2 * y - 2) + T(x - 2 * y - 3) + 2) >> 2;
          break;
        }
        case 7: {
          const int k = x + (y >> 1);
          v = (y & 1) ? (T(k) + 2 * T(k + 1) + T(k + 2) + 2) >> 2 : (T(k) + T(k + 1) + 1) >> 1;
          break;
        }
        case 8: {
          const int z = x + 2 * y;
          const int k = y + (x >> 1);
          if (z > kHuLast) v = L(N - 1);
          else if (z == kHuLast) v = (L(N - 2) + 3 * L(N - 1) + 2) >> 2;
          else if (z & 1) v = (L(k) + 2 * L(k + 1) + L(k + 2) + 2) >> 2;
          else v = (L(k) + L(k + 1) + 1) >> 1;
          break;
        }
        default: break;
      }
      row[x] = static_cast<uint8_t>(v);
    }
  }
}

template <int N>
void FillDc(uint8_t* dst, int stride, int mode, const int* top, const int* left) {
  constexpr int kShift = N == 4 ? 2 : 3;
  int sum_t = 0, sum_l = 0;
  for (int i = 0; i < N; ++i) {
    sum_t += top[i];
    sum_l += left[i];
  }
  int dc = 128;
  if (mode == 2) dc = (sum_t + sum_l + N) >> (kShift + 1);
  else if (mode == 9) dc = (sum_l + N / 2) >> kShift;
  else if (mode == 10) dc = (sum_t + N / 2) >> kShift;
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x) dst[y * stride + x] = static_cast<uint8_t>(dc);
}

void FillBlock(uint8_t* dst, int stride, int w, int h, int v) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) dst[y * stride + x] = static_cast<uint8_t>(v);
}

}  // namespace

qrtCIntraPred* qrtCIntraPred::Create(uint32_t) { return new (std::nothrow) qrtCIntraPred(); }

int qrtCIntraPred::DcMode4x4(uint8_t avail) {
  static const int kMap[4] = {11, 10, 9, 2};
  return kMap[avail & 3];
}
int qrtCIntraPred::DcMode16x16(uint8_t avail) {
  static const int kMap[4] = {6, 5, 4, 2};
  return kMap[avail & 3];
}
int qrtCIntraPred::DcModeChroma(uint8_t avail) {
  static const int kMap[4] = {6, 5, 4, 0};
  return kMap[avail & 3];
}

void qrtCIntraPred::Predict4x4(uint8_t* dst, int stride, int mode, uint8_t avail) const {
  int top_buf[9], left_buf[5];
  int* top = top_buf + 1;
  int* left = left_buf + 1;
  const uint8_t* above = dst - stride;
  if (avail & kAvailTop) {
    for (int i = 0; i < 4; ++i) top[i] = above[i];
    for (int i = 4; i < 8; ++i) top[i] = (avail & kAvailTopRight) ? above[i] : above[3];
  } else {
    for (int i = 0; i < 8; ++i) top[i] = 128;
  }
  for (int i = 0; i < 4; ++i) left[i] = (avail & kAvailLeft) ? dst[i * stride - 1] : 128;
  top[-1] = left[-1] = (avail & kAvailTopLeft) ? above[-1] : 128;
  if (mode == 2 || mode >= 9) FillDc<4>(dst, stride, mode, top, left);
  else PredictDirectional<4>(dst, stride, mode, top, left);
}

void qrtCIntraPred::Predict8x8(uint8_t* dst, int stride, int mode, uint8_t avail) const {
  // Reference samples are low-pass filtered before prediction.
  int p_top[16], p_left[8], p_tl = 128;
  const uint8_t* above = dst - stride;
  const bool has_top = avail & kAvailTop, has_left = avail & kAvailLeft, has_tl = avail & kAvailTopLeft;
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
  for (int i = 0; i < 16; ++i) ftop[i] = 128;
  for (int i = 0; i < 8; ++i) fleft[i] = 128;
  if (has_top) {
    ftop[0] = has_tl ? (p_tl + 2 * p_top[0] + p_top[1] + 2) >> 2 : (3 * p_top[0] + p_top[1] + 2) >> 2;
    for (int x = 1; x < 15; ++x) ftop[x] = (p_top[x - 1] + 2 * p_top[x] + p_top[x + 1] + 2) >> 2;
    ftop[15] = (p_top[14] + 3 * p_top[15] + 2) >> 2;
  }
  int ftl = 128;
  if (has_tl) {
    if (has_top && has_left) ftl = (p_top[0] + 2 * p_tl + p_left[0] + 2) >> 2;
    else if (has_top) ftl = (3 * p_tl + p_top[0] + 2) >> 2;
    else if (has_left) ftl = (3 * p_tl + p_left[0] + 2) >> 2;
    else ftl = p_tl;
  }
  if (has_left) {
    fleft[0] = has_tl ? (p_tl + 2 * p_left[0] + p_left[1] + 2) >> 2 : (3 * p_left[0] + p_left[1] + 2) >> 2;
    for (int y = 1; y < 7; ++y) fleft[y] = (p_left[y - 1] + 2 * p_left[y] + p_left[y + 1] + 2) >> 2;
    fleft[7] = (p_left[6] + 3 * p_left[7] + 2) >> 2;
  }
  ftop[-1] = fleft[-1] = ftl;
  if (mode == 2 || mode >= 9) FillDc<8>(dst, stride, mode, ftop, fleft);
  else PredictDirectional<8>(dst, stride, mode, ftop, fleft);
}

void qrtCIntraPred::Predict16x16(uint8_t* dst, int stride, int mode) const {
  const uint8_t* above = dst - stride;
  switch (mode) {
    case 0:
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) dst[y * stride + x] = above[x];
      return;
    case 1:
      for (int y = 0; y < 16; ++y) FillBlock(dst + y * stride, stride, 16, 1, dst[y * stride - 1]);
      return;
    case 3: {
      int h = 0, v = 0;
      for (int i = 0; i < 8; ++i) {
        h += (i + 1) * (above[8 + i] - above[6 - i]);
        v += (i + 1) * (dst[(8 + i) * stride - 1] - dst[(6 - i) * stride - 1]);
      }
      const int a = 16 * (dst[15 * stride - 1] + above[15]);
      const int b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) dst[y * stride + x] = Clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5);
      return;
    }
    default: {
      int sum_t = 0, sum_l = 0;
      for (int i = 0; i < 16; ++i) {
        if (mode == 2 || mode == 5) sum_t += above[i];
        if (mode == 2 || mode == 4) sum_l += dst[i * stride - 1];
      }
      int dc = 128;
      if (mode == 2) dc = (sum_t + sum_l + 16) >> 5;
      else if (mode == 4) dc = (sum_l + 8) >> 4;
      else if (mode == 5) dc = (sum_t + 8) >> 4;
      FillBlock(dst, stride, 16, 16, dc);
      return;
    }
  }
}

void qrtCIntraPred::PredictChroma(uint8_t* dst, int stride, int mode) const {
  const uint8_t* above = dst - stride;
  switch (mode) {
    case 1:
      for (int y = 0; y < 8; ++y) FillBlock(dst + y * stride, stride, 8, 1, dst[y * stride - 1]);
      return;
    case 2:
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) dst[y * stride + x] = above[x];
      return;
    case 3: {
      int h = 0, v = 0;
      for (int i = 0; i < 4; ++i) {
        h += (i + 1) * (above[4 + i] - above[2 - i]);
        v += (i + 1) * (dst[(4 + i) * stride - 1] - dst[(2 - i) * stride - 1]);
      }
      const int a = 16 * (dst[7 * stride - 1] + above[7]);
      const int b = (34 * h + 32) >> 6, c = (34 * v + 32) >> 6;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) dst[y * stride + x] = Clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5);
      return;
    }
    default: {
      const bool use_top = mode == 0 || mode == 5, use_left = mode == 0 || mode == 4;
      for (int by = 0; by < 2; ++by) {
        for (int bx = 0; bx < 2; ++bx) {
          int st = 0, sl = 0;
          for (int i = 0; i < 4; ++i) {
            if (use_top) st += above[bx * 4 + i];
            if (use_left) sl += dst[(by * 4 + i) * stride - 1];
          }
          int dc = 128;
          if (use_top && use_left && bx == by) dc = (st + sl + 4) >> 3;
          else if (use_top && (bx == 1 || !use_left) && !(bx == 0 && by == 1 && use_left)) dc = (st + 2) >> 2;
          else if (use_left) dc = (sl + 2) >> 2;
          FillBlock(dst + by * 4 * stride + bx * 4, stride, 4, 4, dc);
        }
      }
      return;
    }
  }
}

}  // namespace ns_avc
