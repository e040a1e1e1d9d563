// Plain text-detector measurements and the kernel table's installation.
#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_text_kernels.h"

namespace ns_avc {

namespace {
void Accumulate(qrtGradientStats* s, int d) {
  s->sum = static_cast<uint16_t>(s->sum + d);
  if (d != 0) ++s->count;
  if (d > s->max) s->max = static_cast<uint8_t>(d);
}
}  // namespace

void qrtGradientStats_c(qrtGradientStats* h, qrtGradientStats* v, const uint8_t* block, int stride,
                        int n) {
  *h = {0, 0, 0};
  *v = {0, 0, 0};
  for (int y = 0; y < n; ++y) {
    const uint8_t* row = block + y * stride;
    for (int x = 1; x < n; ++x) Accumulate(h, std::abs(row[x] - row[x - 1]));
    if (y > 0)
      for (int x = 0; x < n; ++x) Accumulate(v, std::abs(row[x] - row[x - stride]));
  }
}

int qrtHasUniformLine_c(const uint8_t* block, int stride, int n) {
  for (int y = 0; y < n; ++y) {
    const uint8_t* row = block + y * stride;
    int x = 1;
    while (x < n && row[x] == row[0]) ++x;
    if (x == n) return 1;
  }
  for (int x = 0; x < n; ++x) {
    int y = 1;
    while (y < n && block[y * stride + x] == block[x]) ++y;
    if (y == n) return 1;
  }
  return 0;
}

void qrtInitTextKernels(qrtTextKernels* k, uint32_t features) {
  k->gradient16x16 = qrtGradientStats_c;
  k->gradient8x8 = qrtGradientStats_c;
  k->uniform_line16x16 = qrtHasUniformLine_c;
  if (features & ns_util::kQrtCpuSse2) k->uniform_line16x16 = ns_sse2::qrtHasUniformLine16x16_sse2;
  if (features & ns_util::kQrtCpuSse41) {
    k->gradient16x16 = ns_sse41::qrtGradientStats16x16_sse41;
    k->gradient8x8 = ns_sse41::qrtGradientStats8x8_sse41;
  }
  if (features & ns_util::kQrtCpuAvx2) k->gradient16x16 = ns_avx2::qrtGradientStats16x16_avx2;
}

}  // namespace ns_avc
