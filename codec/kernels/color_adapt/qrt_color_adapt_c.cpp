/*
 * Builds the range-conversion table by running one per-sample formula over a rectangle, then hands
 * the complete table to the SSE2 initialiser if that feature bit is set.
 */
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace ns_vpp {
namespace {

// The formula is a template argument, so each slot gets its own loop without a function pointer
// call per sample.
template <uint8_t (*kMap)(int)>
void MapRect(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h) {
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) dst[r * ds + x] = kMap(src[r * ss + x]);
}

}  // namespace

void qrtInitColorAdaptKernels(qrtColorAdaptKernels* k, uint32_t features) {
  k->luma_to_studio = MapRect<qrtLumaToStudio>;
  k->luma_to_full = MapRect<qrtLumaToFull>;
  k->chroma_to_studio = MapRect<qrtChromaToStudio>;
  k->chroma_to_full = MapRect<qrtChromaToFull>;
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitColorAdaptKernelsSse2(k);
}

}  // namespace ns_vpp
