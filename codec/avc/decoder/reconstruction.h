// Inverse transforms, dequantisation scales and residual addition for 8-bit 4:2:0 pictures.
// Coefficient blocks are in raster order: index 4 * row + column (8 * row + column for 8x8),
// row being the vertical frequency.
#pragma once
#include <cstdint>

namespace ns_avc {

// Level scales of one picture parameter set: weight scale times normalisation, per qP % 6.
// Lists 0-2 intra Y/Cb/Cr 4x4, 3-5 inter Y/Cb/Cr 4x4; 8x8 lists 0 intra Y, 1 inter Y.
struct qrtDequantScales {
  int32_t ls4[6][6][16];
  int32_t ls8[2][6][64];
};

class qrtCReconstruction {
 public:
  static qrtCReconstruction* Create(uint32_t cpu_word);
  virtual ~qrtCReconstruction() = default;

  // Builds the scales from weight lists given in raster order (16 for flat matrices).
  static void BuildScales(qrtDequantScales* out, const uint8_t lists4[6][16],
                          const uint8_t lists8[2][64]);

  // Dequantises a 4x4 block in place; the DC coefficient is skipped when skip_dc is set.
  static void Dequant4x4(int32_t* c, const int32_t* ls, int qp, bool skip_dc);
  static void Dequant8x8(int32_t* c, const int32_t* ls, int qp);
  // Inverse Hadamard and scaling of the 16 Intra16x16 DC levels (raster over the 4x4 blocks).
  static void LumaDc(int32_t* dc, int32_t ls00, int qp);
  // Inverse 2x2 transform and scaling of the four chroma DC levels of one plane.
  static void ChromaDc(int32_t* dc, int32_t ls00, int qp);

  // Adds the inverse transform of c to dst; c is cleared.
  static void Idct4x4Add(uint8_t* dst, int stride, int32_t* c);
  static void Idct8x8Add(uint8_t* dst, int stride, int32_t* c);

 private:
  qrtCReconstruction() = default;
};

}  // namespace ns_avc
