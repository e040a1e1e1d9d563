// Screen-content side of the decode core (decoder kinds 4 and 5): text blocks in the
// macroblock layer, and the colour statistic of each picture and of its references.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "decoder/dec_types.h"
#include "screen/text_block.h"

namespace ns_avc {

class qrtCDecBitstream;
class qrtCCabacEngine;
class qrtCMbAccess;

// Engine slots of the three contexts of the CABAC text-block flag.
inline constexpr int kQrtTextFlagCtx = 984;

class qrtCScreenContent {
 public:
  static qrtCScreenContent* Create();

  // The 3-bit value after the constraint flags of the sequence: non-zero lets CABAC code text
  // blocks (CAVLC always can).
  void SetTextEnable(int value) { text_enable_ = value & 7; }
  int TextEnable() const { return text_enable_; }

  // Slice start: binds the slice's reader (eng is null for CAVLC) and sets the CABAC text
  // contexts. In parse-only mode text blocks decode into a two-row ring buffer.
  qrtStatus StartSlice(qrtCDecBitstream* bs, qrtCCabacEngine* eng, bool parse_only, int width_mbs);
  // Reads and reconstructs a text macroblock (kind already stored in acc.Cur()).
  qrtStatus DecodeText(const qrtCMbAccess& acc, qrtDecPicture* pic, const qrtSliceContext& sc);
  // After each decoded macroblock: counts the colour macroblocks of the picture.
  void FinishMb(const qrtDecMb& mb);

  // Reference list of a P slice: each entry's colour flag.
  void SetReferences(const qrtDecPicture* const* list, int n);
  void StartPicture() { colour_mbs_ = 0; }
  // Colour flag of the completed picture: at least 100 colour macroblocks or 5 percent.
  int CompletePicture(const qrtDecPicture* pic, int mb_count);
  int ColourFlag() const { return colour_flag_; }
  int ColourMbs() const { return colour_mbs_; }

  static int ColourFlagFor(int colour_mbs, int mb_count) {
    return (colour_mbs < 100 && static_cast<int64_t>(colour_mbs) * 100 < static_cast<int64_t>(mb_count) * 5) ? 0 : 1;
  }

 private:
  qrtCScreenContent() = default;
  int PictureColour(const qrtDecPicture* pic) const;

  int text_enable_ = 0;
  qrtCDecTextParseReconCavlc cavlc_;
  qrtCDecTextParseReconCabac cabac_;
  qrtCDecTextParseRecon* text_ = &cavlc_;
  uint8_t mb_colour_ = 0;
  uint8_t ref_colour_[32] = {};
  int colour_mbs_ = 0;
  int colour_flag_ = 0;
  // Colour flag of every picture completed so far (pictures are reused, so the newest wins).
  std::vector<std::pair<const qrtDecPicture*, uint8_t>> picture_colour_;
  // Parse-only ring buffers: two macroblock rows of Y, U and V.
  bool parse_only_ = false;
  int ring_width_ = 0;
  std::vector<uint8_t> ring_[3];
};

}  // namespace ns_avc
