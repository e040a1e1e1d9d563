// Parse-only macroblock decoding: the prediction modes and records of a macroblock without
// building its samples.
#include <cstring>

#include "codec/avc/decoder/mb_decoder.h"

namespace ns_avc {

void qrtCMbDecoder::ParseOnlyIntraModes(const qrtCMbAccess& acc, const qrtMbSyntax* mb) {
  qrtDecMb* cur = acc.Cur();
  if (mb->kind != kMbI4x4 && mb->kind != kMbI8x8) return;
  const bool t8 = mb->kind == kMbI8x8;
  for (int k = 0; k < (t8 ? 4 : 16); ++k) {
    const int r = kBlkToRaster[t8 ? 4 * k : k];
    const int pred = PredIntraMode(acc, r);
    const int mode =
        mb->prev_flag[k] ? pred : (mb->rem_mode[k] < pred ? mb->rem_mode[k] : mb->rem_mode[k] + 1);
    cur->intra_mode[r] = static_cast<int8_t>(mode);
    if (t8)
      cur->intra_mode[r + 1] = cur->intra_mode[r + 4] = cur->intra_mode[r + 5] =
          static_cast<int8_t>(mode);
  }
}

void qrtCMbDecoder::ClearCoefficients(qrtMbSyntax* mb) {
  // Reconstruction would have consumed (and zeroed) the levels; the readers expect zeros.
  std::memset(mb->luma, 0, sizeof(mb->luma));
  std::memset(mb->luma8, 0, sizeof(mb->luma8));
  std::memset(mb->luma_dc, 0, sizeof(mb->luma_dc));
  std::memset(mb->chroma_dc, 0, sizeof(mb->chroma_dc));
  std::memset(mb->chroma_ac, 0, sizeof(mb->chroma_ac));
}

}  // namespace ns_avc
