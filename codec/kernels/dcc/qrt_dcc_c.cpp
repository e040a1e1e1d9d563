/*
 * Scalar form of the DCC luma doubler, plus the table set-up that lets vector kernels take over
 * its slots. The maps kernel must run first: it turns the source into four gradient maps, which
 * the luma kernel sums around each new sample to pick an interpolation direction. Diagonal samples
 * come before the row and column samples that average them.
 */
#include "codec/kernels/dcc/qrt_dcc_kernels.h"

#include <initializer_list>

#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

inline uint8_t Clip(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint8_t Absd(int a, int b) { return static_cast<uint8_t>(a > b ? a - b : b - a); }

void MapsC(const uint8_t* s, ptrdiff_t ss, uint8_t* a, uint8_t* d, uint8_t* v, uint8_t* h, int w,
           int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p = s + r * ss;
    const uint8_t* q = p + ss;
    uint8_t* ar = a + static_cast<ptrdiff_t>(r) * w;
    uint8_t* dr = d + static_cast<ptrdiff_t>(r) * w;
    uint8_t* vr = v + static_cast<ptrdiff_t>(r) * w;
    uint8_t* hr = h + static_cast<ptrdiff_t>(r) * w;
    for (int c = 0; c + 1 < w; ++c) hr[c] = Absd(p[c], p[c + 1]);
    hr[w - 1] = 0;
    // The last row has no row below it, so reading q would leave the source; H stays within one
    // row and is still real here.
    if (r + 1 >= rows) {
      for (int c = 0; c < w; ++c) ar[c] = dr[c] = vr[c] = 0;
      continue;
    }
    ar[0] = 0, dr[w - 1] = 0;
    for (int c = 1; c < w; ++c) ar[c] = Absd(p[c], q[c - 1]);
    for (int c = 0; c + 1 < w; ++c) dr[c] = Absd(p[c], q[c + 1]);
    for (int c = 0; c < w; ++c) vr[c] = Absd(p[c], q[c]);
  }
}

struct Maps {
  const uint8_t *a, *d, *v, *h;
  int w;
  int At(const uint8_t* m, int r, int c) const { return m[static_cast<ptrdiff_t>(r) * w + c]; }
};

void LumaC(const uint8_t* work, int64_t m, const uint8_t* s, ptrdiff_t ss, uint8_t* t, ptrdiff_t ds,
           int w, int rows) {
  // The maps lie m bytes apart in the order A, D, V, H, so m must be at least w * rows.
  const Maps mp{work, work + m, work + 2 * m, work + 3 * m, w};
  const int tw = 2 * w, th = 2 * rows;
  auto T = [&](int i, int c) -> uint8_t& { return t[i * ds + c]; };
  auto avg2 = [](int x, int y) { return static_cast<uint8_t>((x + y + 1) >> 1); };
  auto vert = [&](int i, int c) { T(i, c) = avg2(T(i - 1, c), T(i + 1, c)); };
  auto horz = [&](int i, int c) { T(i, c) = avg2(T(i, c - 1), T(i, c + 1)); };
  // Rounds to nearest, while the mean in the diagonal stage truncates: a sum of 3 gives 1 here and
  // 0 there.
  auto diag4 = [&](int i, int c) {
    T(i, c) = static_cast<uint8_t>(
        (T(i - 1, c - 1) + T(i - 1, c + 1) + T(i + 1, c - 1) + T(i + 1, c + 1) + 2) >> 2);
  };
  // 1. Source pixels on the even rows and columns.
  for (int a = 0; a < rows; ++a)
    for (int b = 0; b < w; ++b) T(2 * a, 2 * b) = s[a * ss + b];
  // 2-4. Border rows.
  for (int i : {1, 3, th - 3})
    for (int c = 0; c <= tw - 2; c += 2) vert(i, c);
  for (int c = 1; c <= tw - 3; c += 2) {
    for (int i : {0, 2, th - 4, th - 2}) horz(i, c);
    for (int i : {1, th - 3}) diag4(i, c);
  }
  for (int i : {0, 1, 2, th - 3, th - 2}) T(i, tw - 1) = T(i, tw - 2);
  // 5. Diagonal stage.
  for (int i = 3; i <= th - 5; i += 2) {
    const int a = (i - 1) / 2;
    for (int c = 3; c <= tw - 5; c += 2) {
      const int b = (c - 1) / 2;
      int sa = 0, sd = 0;
      for (int r = a - 1; r <= a + 1; ++r)
        for (int k = 0; k < 3; ++k) sa += mp.At(mp.a, r, b + k), sd += mp.At(mp.d, r, b - 1 + k);
      // A large A sum means strong change along the rising diagonal, so the cubic follows the
      // falling one. With sd = 100, sa = 116 passes (11600 > 11500) and 115 does not. The cubic
      // can overshoot: inner samples of 255 and outer ones of 0 give 4590 / 16 = 286, clipped to
      // 255.
      if (qrtDccStronger(sa, sd))
        T(i, c) = Clip(
            (9 * (T(i - 1, c - 1) + T(i + 1, c + 1)) - T(i - 3, c - 3) - T(i + 3, c + 3)) / 16);
      else if (qrtDccStronger(sd, sa))
        T(i, c) = Clip(
            (9 * (T(i + 1, c - 1) + T(i - 1, c + 1)) - T(i + 3, c - 3) - T(i - 3, c + 3)) / 16);
      else
        T(i, c) = static_cast<uint8_t>(
            (T(i - 1, c - 1) + T(i - 1, c + 1) + T(i + 1, c - 1) + T(i + 1, c + 1)) / 4);
    }
    for (int c : {0, tw - 4, tw - 2}) vert(i, c);
    for (int c : {1, tw - 3}) diag4(i, c);
    T(i, tw - 1) = T(i, tw - 2);
    for (int c : {1, tw - 3}) horz(i + 1, c);
    T(i + 1, tw - 1) = T(i + 1, tw - 2);
  }
  // 6. Row-and-column stage.
  for (int i = 4; i <= th - 6; i += 2) {
    const int a = i / 2;
    for (int c = 3; c <= tw - 5; c += 2) {
      const int b = (c - 1) / 2;
      const int sh = mp.At(mp.h, a, b - 1) + mp.At(mp.h, a, b) + mp.At(mp.h, a, b + 1) +
                     mp.At(mp.h, a - 1, b) + mp.At(mp.h, a + 1, b);
      int sv = 0;
      for (int r = a - 1; r <= a; ++r)
        for (int k = -1; k <= 2; ++k) sv += mp.At(mp.v, r, b + k);
      // Five H entries meet eight V entries: 800 * 5 to 575 * 8 is 4000 to 4600, the same 1.15
      // ratio on averages, each raised by 1. In flat areas both tests compare 4000 > 4600 and
      // fail, leaving the four-sample mean.
      if ((sh + 5) * 800 > (sv + 8) * 575)
        vert(i, c);
      else if ((sv + 8) * 500 > (sh + 5) * 920)
        horz(i, c);
      else
        T(i, c) =
            static_cast<uint8_t>((T(i - 1, c) + T(i + 1, c) + T(i, c - 1) + T(i, c + 1) + 2) >> 2);
    }
    const int o = i + 1;
    for (int c = 4; c <= tw - 6; c += 2) {
      const int b = c / 2;
      const int sv = mp.At(mp.v, a, b - 1) + mp.At(mp.v, a, b) + mp.At(mp.v, a, b + 1) +
                     mp.At(mp.v, a - 1, b) + mp.At(mp.v, a + 1, b);
      int sh = 0;
      // Reaches row a + 2, at most rows - 1, so H must be valid on the last source row.
      for (int r = a - 1; r <= a + 2; ++r) sh += mp.At(mp.h, r, b - 1) + mp.At(mp.h, r, b);
      if ((sh + 8) * 500 > (sv + 5) * 920)
        vert(o, c);
      else if ((sv + 5) * 800 > (sh + 8) * 575)
        horz(o, c);
      else
        T(o, c) =
            static_cast<uint8_t>((T(o - 1, c) + T(o + 1, c) + T(o, c - 1) + T(o, c + 1) + 2) >> 2);
    }
    vert(o, 2);
    vert(o, tw - 4);
  }
  // Last row: a copy of the one above (after every stage wrote it).
  for (int c = 0; c < tw; ++c) T(th - 1, c) = T(th - 2, c);
}

}  // namespace

const qrtDccKernels& qrtDccPlainKernels() {
  static const qrtDccKernels k = [] {
    qrtDccKernels t;
    qrtInitDccKernels(&t, 0);
    return t;
  }();
  return k;
}

// Later calls overwrite earlier slots, so the order matters; SSE4.1 sets luma alone and leaves
// maps as it was.
void qrtInitDccKernels(qrtDccKernels* k, uint32_t features) {
  k->maps = MapsC;
  k->luma = LumaC;
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitDccKernelsSse2(k);
  if (features & ns_util::kQrtCpuSse41) ns_sse41::qrtInitDccKernelsSse41(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitDccKernelsAvx2(k);
}

}  // namespace ns_vpp
