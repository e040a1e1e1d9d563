// Macroblock loop of one slice: skip handling, syntax reading and reconstruction in order.
#pragma once
#include <memory>

#include "decoder/cabac_mb_syntax.h"
#include "decoder/cavlc_mb_syntax.h"
#include "decoder/mb_decoder.h"

namespace ns_avc {

class qrtCScreenMbLayer;

class qrtCSliceData {
 public:
  static qrtCSliceData* Create(uint32_t cpu_word);

  // Decodes the macroblocks of one slice into pic; bs stands at the start of the slice data.
  // mbs holds the picture's macroblock records (slice_num -1 = not decoded yet).
  qrtStatus Decode(const qrtSliceContext& sc, qrtCDecBitstream* bs, qrtDecPicture* pic, qrtDecMb* mbs,
                   int width_mbs, int height_mbs, int* decoded);
  // Screen content: colour macroblocks of the last slice decoded.
  int ColourMbs() const;
  ~qrtCSliceData();

 private:
  qrtCSliceData() = default;
  std::unique_ptr<qrtCAVLCDecMBSyntax> cavlc_;
  std::unique_ptr<qrtCABACDecMBSyntax> cabac_;
  std::unique_ptr<qrtCMbDecoder> mbdec_;
  std::unique_ptr<qrtMbSyntax> syntax_;
  qrtCMbAccess access_;
  std::unique_ptr<qrtCScreenMbLayer> screen_;  // screen content only
};

}  // namespace ns_avc
