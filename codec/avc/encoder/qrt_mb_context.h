#pragma once
// The record of the macroblock being coded, shared by the slice data (which positions it), the
// macroblock encoder and the mode decision; the per-slice coding parameters; one list-0
// reference as the macroblock layer sees it.

#include <cstddef>
#include <cstdint>

#include "codec/avc/decoder/dec_types.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/encoder/qrt_vertical_shifts.h"

namespace ns_avc {

// Macroblock kind of the picture's kind map for a macroblock coded as P 16x16 or P_Skip from
// the co-located reference samples without residual (static background).
inline constexpr int8_t kQrtMbStaticBackground = 13;

// The largest vertical vector of a level (Table A-1), in integer samples.
inline constexpr int qrtMaxVerticalMv(int level_idc) {
  return level_idc <= 10 ? 64 : level_idc <= 20 ? 128 : level_idc <= 30 ? 256 : 512;
}

// Per macroblock: the text class (0 not text, 1 luma, 2 U, 3 V; 255 not given: the detector
// decides) and the two statistics of a text block, the largest gradient and the colour count.
struct qrtTextClassMap {
  const uint8_t* classes = nullptr;
  const uint8_t* gradients = nullptr;
  const uint8_t* colours = nullptr;
};

// Per-slice coding parameters of the mode decision and the macroblock encoder.
struct qrtMbCodingParams {
  // 1 hinted (a transcoding source's decisions, the medium rules where none), 2 medium,
  // 3 fast, 4 full.
  int complexity_level = 4;
  int metric_level = 2;      // 1, 2: SAD; 3: SATD
  int search_range = 16;     // integer samples
  int max_mv_y = 512;        // qrtMaxVerticalMv of the level: vectors stay below it
  bool static_skip = false;
  bool type4_is_ref = false;
  bool intra_nxn_in_p = true;
  bool cabac = false;
  bool small_residual = false;  // single +-1 levels may still count as negligible
  // A co-located macroblock at or below this QP is never refined (its copy stands); a picture
  // that refines a still screen refines any coarser one once its QP reaches that floor.
  int refine_floor_qp = 18;
  bool still_refine = false;
  // Testing: every macroblock is coded as this kind (-1: decided); intra modes and partitions
  // follow forced_mode when it is not -1 (intra 4x4 / 16x16 mode, or the sub-macroblock
  // pattern is unused), and forced_cbp bounds the coded pattern of intra 16x16.
  int forced_kind = -1;
  int forced_mode = -1;
  // Screen content: text_mode 1 allows no text block (the sequence then stays standard H.264);
  // text_qp_cap quantises text blocks at QP 24 at most and lowers the QP of static regions.
  int text_mode = 1;
  bool text_qp_cap = false;
  // Line searches of the 16x16 search: -1 none, 1 every macroblock, 0 the picture's first
  // only, else where both macroblock indices are multiples of this power of two.
  int line_search_step = -1;
  // Text classes given by the caller in place of the detector's (may be null).
  const qrtTextClassMap* text_classes = nullptr;
  // The 16x16 search also starts from the reference's vectors right of and below the
  // macroblock (camera content; the screen searches take the picture's own vectors).
  bool colocated_candidates = true;
  // The searches look into every reference of list 0 (screen content, whose analysis may find a
  // macroblock in an older picture); else into reference 0 alone.
  bool every_reference = false;
};

// One list-0 reference picture: planes at their first visible sample with 32 (luma) and 16
// (chroma) samples of replicated margin.
class qrtCHalfPlanes;

struct qrtEncRefPic {
  const uint8_t* plane[3] = {};
  int luma_stride = 0, chroma_stride = 0;
  const void* identity = nullptr;    // the picture's address: the loop filter compares these
  const qrtDecMb* mbs = nullptr;     // what the reference coded (co-located kinds, QPs, vectors)
  const int8_t* kind_map = nullptr;  // its kind map (static background marked 13), may be null
  int pic_type = 0;                  // 0 P, 2 IDR, 3 intra, 4 long-term refresh
  int state = 2;                     // 2: usable
  int distance = -1;                 // the picture's distance value, -1: none
  // The source picture it was coded from (screen content: unchanged regions are checked
  // against it), may be null.
  const uint8_t* source[3] = {};
  int source_stride[2] = {};  // luma, chroma
  // Per macroblock, whether the current source picture was found equal to that source picture
  // (kQrtSceneEqual, kQrtSceneDifferent; kQrtSceneNotCompared: not looked at), may be null.
  const uint8_t* source_equal = nullptr;
  // Screen content: vertical shifts at which the current source's changed parts appear in this
  // reference's source. They start the 16x16 search, which may then reach as far vertically as
  // the level allows.
  qrtVerticalShifts shifts;
  // Explicit weights (weighted_pred_flag): the reference's luma plane weighted whole, for the
  // searches and whole-sample predictions.
  bool weighted = false;
  const uint8_t* weighted_luma = nullptr;  // may be null: the searches read plane[0]
  int weighted_stride = 0;
  // Per macroblock (raster order) a coarse vector of the current source against this
  // reference's source in integer samples (x, y), a candidate of the 16x16 search that the
  // search may follow anywhere in the picture the level allows; may be null.
  const int16_t* coarse_mv = nullptr;
  // Half-sample planes of plane[0] (b, h at its origin and stride), null without them.
  const qrtCHalfPlanes* half = nullptr;
  int luma_log2_denom = 0, luma_weight = 1, luma_offset = 0;
  int chroma_log2_denom = 0, chroma_weight[2] = {1, 1}, chroma_offset[2] = {};

  // The first sample of plane p's block co-located with macroblock (mb_x, mb_y).
  const uint8_t* Colocated(int p, int mb_x, int mb_y) const {
    return p ? plane[p] + static_cast<ptrdiff_t>(8 * mb_y) * chroma_stride + 8 * mb_x
             : plane[0] + static_cast<ptrdiff_t>(16 * mb_y) * luma_stride + 16 * mb_x;
  }
};

// The entry of a padded picture, unweighted and without records.
template <class Picture>
qrtEncRefPic qrtMakeEncRefPic(const Picture& r) {
  qrtEncRefPic e;
  e.plane[0] = r.Y();
  e.plane[1] = r.U();
  e.plane[2] = r.V();
  e.luma_stride = r.LumaStride();
  e.chroma_stride = r.ChromaStride();
  e.identity = &r;
  return e;
}

// The macroblock context.
struct qrtEncMbContext {
  // Picture.
  int width = 0, height = 0;  // coded size in luma samples
  int width_mbs = 0, height_mbs = 0;
  const uint8_t* src_pic[3] = {};  // first samples of the source planes
  int src_stride[2] = {};          // luma, chroma
  uint8_t* rec_pic[3] = {};        // first samples of the reconstruction
  int rec_stride[2] = {};
  qrtDecMb* mbs = nullptr;                      // the picture's records (loop filter, neighbours)
  int8_t* kind_map = nullptr;                   // the picture's kind map (may be null)
  int32_t* cost_map = nullptr;                  // decided cost per macroblock (may be null)
  int32_t* skip_sad = nullptr;                  // skip SAD per macroblock (may be null)
  uint8_t* static_map = nullptr;                // 1 for static macroblocks (may be null)
  const uint8_t* change_map = nullptr;          // non-zero: unchanged since the reference
  const uint32_t* quadrant_activity = nullptr;  // 4 per macroblock (level 2), may be null
  // Screen content, per macroblock (may be null): the region class of the picture analysis (1
  // static, 2 scrolled) and, for class 2, the scroll vector in integer samples (x, y).
  const uint8_t* region_class = nullptr;
  const int16_t* scroll_mv = nullptr;
  int pic_type = 0;
  // The picture's distance value (-1: none): the reference's vectors taken as search
  // candidates are shifted right by this picture's value minus the reference's.
  int distance = -1;
  // A transcoding source's decisions on this picture's macroblock grid (hinted decision), one
  // record and one hint per macroblock; both null without a source.
  const qrtTrcMbRecord* hint_mbs = nullptr;
  const qrtTrcHint* hints = nullptr;
  bool has_skipped = false;  // set when some macroblock became P_Skip or static background

  // References of the current slice.
  const qrtEncRefPic* refs = nullptr;
  int num_ref_idx_l0_active = 0;

  // Slice. Neighbours are available when they lie at or after first_mb (slices are runs of
  // macroblocks in raster order), so no record of another slice is read while it may change.
  int slice_num = 0;
  int first_mb = 0;
  int chroma_qp_index_offset = 0;
  int last_qp = 26;  // mb_qp_delta predictor
  int skip_run = 0;

  // Macroblock.
  int mb_x = 0, mb_y = 0, mb_addr = 0;
  int qp = 26;
  uint8_t avail = 0;  // set by the macroblock encoder: neighbour bits of qrtCIntraPred
};

}  // namespace ns_avc
