#pragma once
// What the encoder keeps per macroblock of the picture being coded, shared by the core, the
// slice encoders and the macroblock coder: one 32-byte aligned array per field, all allocated
// together for the picture's macroblock count. Later macroblocks (prediction, contexts), the loop
// filter and the next pictures read them.

#include <cstddef>
#include <cstdint>

#include "codec/base/qrt_status.h"

namespace ns_avc {

struct qrtEncMbInfo {
  int32_t* slice_num = nullptr;  // identifier of the slice that coded it; cleared per picture
  uint8_t* kind = nullptr;       // macroblock kind (qrtMbKind numbers)
  uint8_t (*intra_modes)[16] = nullptr;  // 4x4 luma intra modes, decoding order
  uint8_t* qp = nullptr;                 // QP for deblocking (0 for PCM)
  uint8_t* chroma_qp = nullptr;
  int16_t (*mv)[16][2] = nullptr;  // quarter-sample vectors per 4x4 block, raster order
  int8_t (*ref_idx)[4] = nullptr;  // per 8x8 block; -1 for intra
  // Coefficient counts: 16 luma blocks in decoding order, then Cb 0-3 and Cr 0-3 (the layout of
  // qrtEncMbNz); 16 everywhere for PCM.
  uint8_t (*nz)[24] = nullptr;
  int32_t* cost = nullptr;  // cleared
  // CABAC only.
  uint8_t (*cbp)[4] = nullptr;
  int32_t* ctx = nullptr;
  int16_t (*mvd)[16][2] = nullptr;
  uint8_t* chroma_mode = nullptr;

  int count = 0;
  void* block = nullptr;  // the allocation all arrays live in

  // The size of the allocation for n macroblocks.
  static size_t BytesFor(int n);

  // n macroblocks, every array zeroed; the old arrays are freed first. kEncCoreMbInfoNoMemory
  // leaves none.
  qrtStatus Alloc(int n);
  void Free();
  // Clears the per-picture fields (slice numbers and costs).
  void StartPicture();
};

}  // namespace ns_avc
