// Macroblock loop of one slice: skip handling, syntax reading and reconstruction in order.
#pragma once
#include <memory>

#include "codec/avc/decoder/cabac_mb_syntax.h"
#include "codec/avc/decoder/cavlc_mb_syntax.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/mb_decoder.h"

namespace ns_avc {

class qrtCDeblock;
class qrtCScMbDecoder;

class qrtCDecSliceData {
 public:
  // loop_filter (not owned) receives each macroblock's strengths; null: no loop filter. Screen
  // content decodes its macroblocks with the screen-content macroblock decoder (text blocks).
  static qrtCDecSliceData* Create(uint32_t cpu_word, qrtCDeblock* loop_filter = nullptr,
                                  bool screen = false);

  // Decodes the macroblocks of one slice into pic; bs stands at the start of the slice data.
  // mbs holds the picture's macroblock records (slice_num -1 = not decoded yet).
  qrtStatus Decode(const qrtSliceContext& sc, qrtCDecBitstream* bs, qrtDecPicture* pic,
                   qrtDecMb* mbs, int width_mbs, int height_mbs);
  // Counters of the last slice decoded: macroblocks, colour macroblocks, QP sum.
  const qrtDecCollectRecord& SliceCounts() const { return *collector_->Record(); }
  void ResetCounts() { collector_->Reset(); }
  // Whole-picture loop filter of a picture this slice decodes alone, from its first macroblock:
  // each row is filtered (and its margins padded a row later) as soon as the row below is
  // decoded, while its samples are still in cache. Intra prediction of a row reads the row above
  // unfiltered, so the filter stays one row behind. FilteredRows: the rows done so far.
  void SetRowFiltering(bool on) {
    row_filtering_ = on;
    filtered_rows_ = 0;
  }
  int FilteredRows() const { return filtered_rows_; }
  ~qrtCDecSliceData();

 private:
  qrtCDecSliceData() = default;
  void FilterRowAbove(qrtDecPicture* pic, const qrtDecMb* mbs, int row, int width_mbs);
  void FeedLoopFilter(qrtDecPicture* pic, const qrtDecMb* mbs, int addr, int col, int row,
                      int width_mbs);
  void WriteMbRecord(const qrtSliceContext& sc, const qrtDecMb& m, qrtMbRecord* rec,
                     uint32_t bits) const;
  std::unique_ptr<qrtCAVLCDecMBSyntax> cavlc_;
  std::unique_ptr<qrtCABACDecMBSyntax> cabac_;
  std::unique_ptr<qrtCMbDecoder> mbdec_;
  qrtCScMbDecoder* sc_mbdec_ = nullptr;  // mbdec_ as the screen-content decoder, else null
  std::unique_ptr<qrtMbSyntax> syntax_;
  std::unique_ptr<qrtCDecCollector> collector_;
  qrtCMbAccess access_;
  qrtCDeblock* deblock_ = nullptr;
  bool row_filtering_ = false;
  int filtered_rows_ = 0;
};

}  // namespace ns_avc
