// Screen-content side of the decode core (decoder kinds 4 and 5): text blocks in the
// macroblock layer, and the colour statistic of each picture and of its references.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/dec_types.h"
#include "codec/avc/decoder/mb_decoder.h"
#include "codec/avc/screen/text_block.h"

namespace ns_avc {

class qrtCDecBitstream;
class qrtCCabacEngine;
struct qrtMbRecord;

// Engine slots of the three contexts of the CABAC text-block flag.
inline constexpr int kQrtTextFlagCtx = 984;

// What the decode core keeps for screen content: the text-block enable value of the sequence
// and the colour flag of every picture (read by the slices of later pictures).
class qrtCScreenContent {
 public:
  static qrtCScreenContent* Create();

  // The 3-bit value after the constraint flags of the sequence: non-zero lets CABAC code text
  // blocks (CAVLC always can).
  void SetTextEnable(int value) { text_enable_ = value & 7; }
  int TextEnable() const { return text_enable_; }

  // Colour flag of a completed picture: at least 100 colour macroblocks or 5 percent.
  int CompletePicture(const qrtDecPicture* pic, int colour_mbs, int mb_count);
  int ColourFlag() const { return colour_flag_; }
  int PictureColour(const qrtDecPicture* pic) const;

  static int ColourFlagFor(int colour_mbs, int mb_count) {
    return (colour_mbs < 100 &&
            static_cast<int64_t>(colour_mbs) * 100 < static_cast<int64_t>(mb_count) * 5)
               ? 0
               : 1;
  }

 private:
  qrtCScreenContent() = default;
  int text_enable_ = 0;
  int colour_flag_ = 0;
  // Pictures are reused: the entry of a picture holds its newest content's flag.
  std::vector<std::pair<const qrtDecPicture*, uint8_t>> picture_colour_;
};

// The macroblock decoder of screen content: the plain macroblock decoder plus text blocks, with
// the text-block readers (whose state runs from block to block), the colour macroblock count,
// and the parse-only ring buffers.
class qrtCScMbDecoder final : public qrtCMbDecoder {
 public:
  static qrtCScMbDecoder* Create(uint32_t cpu_word);

  // Slice start of the text blocks (after StartSlice): binds the slice's reader (eng is null for
  // CAVLC) and sets the CABAC text contexts. In parse-only mode text blocks decode into a
  // two-row ring buffer.
  qrtStatus StartTextSlice(const qrtCScreenContent* content, qrtCDecBitstream* bs,
                           qrtCCabacEngine* eng, bool parse_only, int width_mbs);
  // Reads and reconstructs a text macroblock (kind already stored in acc.Cur()).
  qrtStatus DecodeText(const qrtCMbAccess& acc, qrtDecPicture* pic, const qrtSliceContext& sc);
  // The line structure of the last text block's luma plane, into the host's analysis record.
  void RecordText(qrtMbRecord* rec) const;
  // After each decoded macroblock: counts the colour macroblocks of the slice.
  void FinishMb(const qrtDecMb& mb);
  int ColourMbs() const { return colour_mbs_; }

 private:
  qrtCScMbDecoder() = default;
  const qrtCScreenContent* content_ = nullptr;
  qrtCDecBitstream* bs_ = nullptr;
  qrtCCabacEngine* eng_ = nullptr;
  qrtCDecTextParseReconCavlc cavlc_;
  qrtCDecTextParseReconCabac cabac_;
  qrtCDecTextParseRecon* text_ = &cavlc_;
  uint8_t mb_colour_ = 0;
  int colour_mbs_ = 0;
  bool parse_only_ = false;
  int ring_width_ = 0;
  std::vector<uint8_t> ring_[3];
};

}  // namespace ns_avc
