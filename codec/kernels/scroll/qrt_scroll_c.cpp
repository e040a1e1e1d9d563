#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/scroll/qrt_scroll_kernels.h"

namespace ns_vpp {
namespace {

// Groups of five pixels, four pairs each, stopping as soon as the count passes 6.
int TexturedPlain(const uint8_t* p, int length) {
  int count = 0;
  for (int i = 0; i < length - 4; i += 4) {
    for (int j = i; j < i + 4; ++j) count += p[j] != p[j + 1];
    if (count > 6) return 1;
  }
  return 0;
}

// The first 8 bytes settle most mismatches before the rest is looked at.
int RowsEqualPlain(const uint8_t* a, const uint8_t* b, int length) {
  const int head = length < 8 ? length : 8;
  for (int i = 0; i < head; ++i)
    if (a[i] != b[i]) return 0;
  for (int i = head; i < length; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

}  // namespace

void qrtInitScrollKernels(qrtScrollKernels* k, uint32_t features) {
  k->textured = TexturedPlain;
  k->rows_equal = RowsEqualPlain;
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitScrollKernelsSse2(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitScrollKernelsAvx2(k);
}

}  // namespace ns_vpp
