#pragma once
// Kernels of the DCC luma doubler (filter 0x8000): the four absolute-difference maps of the
// source and the directional cubic upscaling that reads them. The plain functions define every
// result; W is a multiple of 16, at least 16, and H even, at least 4.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// Maps of W bytes per row: A(r, c) = |S(r, c) - S(r + 1, c - 1)|, D(r, c) = |S(r, c) -
// S(r + 1, c + 1)|, V(r, c) = |S(r, c) - S(r + 1, c)|, H(r, c) = |S(r, c) - S(r, c + 1)|. The
// upscaling reads A at columns 1..W - 1, D and H at 0..W - 2, V at 0..W - 1, and A, D, V up to
// row H - 2; only those entries are defined.
using qrtDccMapsFn = void (*)(const uint8_t* src, ptrdiff_t ss, uint8_t* a, uint8_t* d, uint8_t* v,
                              uint8_t* h, int w, int rows);
// Writes the 2W x 2H target from the source and the maps (maps at work, work + map_size, ...).
using qrtDccLumaFn = void (*)(const uint8_t* work, int64_t map_size, const uint8_t* src,
                              ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int rows);

struct qrtDccKernels {
  qrtDccMapsFn maps;
  qrtDccLumaFn luma;
};

void qrtInitDccKernels(qrtDccKernels* k, uint32_t features);
// The plain table, built once: the vector luma kernels fall back to it for short pictures.
const qrtDccKernels& qrtDccPlainKernels();

// A direction wins when the other's gradient sum is more than 1.15 times its own.
inline bool qrtDccStronger(int64_t a, int64_t b) { return a * 100 > b * 115; }

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitDccKernelsSse2(ns_vpp::qrtDccKernels* k);
}  // namespace ns_sse2
namespace ns_sse41 {
void qrtInitDccKernelsSse41(ns_vpp::qrtDccKernels* k);
}  // namespace ns_sse41
namespace ns_avx2 {
void qrtInitDccKernelsAvx2(ns_vpp::qrtDccKernels* k);
}  // namespace ns_avx2
