// Loop filter of frame pictures (8-bit 4:2:0). Strengths are derived per macroblock while the
// slices are decoded (completed at slice boundaries afterwards) and kept in per-macroblock tables
// with the slices' filter parameters; filtering then runs row by row in raster order, on the
// caller's thread or row-parallel on the owner's thread pool.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/avc/decoder/dec_types.h"
#include "codec/kernels/h264/qrt_deblock_kernels.h"
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"

namespace ns_avc {

// Threads: the owner's thread sets up and fills the tables; slice jobs on the pool call
// CalcMbStrength for the entries of their own macroblocks only. FilterPictureThreaded runs Run
// on the pool's workers and the calling thread, one band of interleaved macroblock rows each
// (rows_[i] is written before the band is handed out and read-only after): a band filters each
// row's samples after the row above has reported enough columns in progress_ (atomic,
// release/acquire) and stops when abort_ is set. No lock.
class qrtCDeblock final : public ns_util::qrtIThreadRoutine {
 public:
  // Work item of one band of macroblock rows for FilterPictureThreaded: rows first, first + step,
  // ... below end.
  struct RowRecord {
    int first, step, end;
    uint8_t* luma;  // the picture's planes
    uint8_t* cb;
    uint8_t* cr;
    const qrtDecMb* mbs;  // the picture's macroblock records
  };

  // Kernels by CPU word; owner holds the pool of FilterPictureThreaded (may be null).
  static qrtCDeblock* Create(uint32_t cpu_word, ns_util::qrtCThreadMgrWrapper* owner);
  ~qrtCDeblock() override;

  // Tables for n macroblocks (a whole picture, or one row in ring mode); 0 or an allocation
  // failure with no tables kept.
  qrtStatus Init(int n);
  void Uninit();
  int Size() const { return n_; }
  // Whole-picture mode (the default): table index = macroblock address, filtering after all
  // slices. Otherwise the tables are a ring of one row (index = column) and each row is filtered
  // as soon as its last macroblock is decoded; slices must then be decoded one after another.
  void SetWholePicture(bool on) { whole_picture_ = on; }
  bool WholePicture() const { return whole_picture_; }
  void SetGeometry(int luma_stride, int chroma_stride, int width_mbs);

  // Filter parameters of the macroblocks [first_mb, end_mb) of one slice. In ring mode they fill
  // the ring from the slice's column and the rest of the ring when the slice reaches a new row.
  void SetSliceParams(int first_mb, int end_mb, int disable_idc, int alpha_div2, int beta_div2);

  // Strengths of macroblock mbs[mb_addr] into table entry index. An available neighbour has been
  // decoded; whole-picture mode offers only neighbours of the same slice (slices decode in
  // parallel), and CalcEdgeStrengthRun completes the rest.
  void CalcMbStrength(int index, bool top_available, bool left_available, const qrtDecMb* mbs,
                      bool transform_8x8, int mb_addr);
  // Whole-picture mode: left edge of first_mb and top edges of count macroblocks from first_mb,
  // whose neighbours lie in an earlier slice.
  void CalcEdgeStrengthRun(int first_mb, const qrtDecMb* mbs, int count);

  // luma / cb / cr point at the macroblock's first samples; mb is its record (neighbours at
  // mb - 1 and mb - width).
  void FilterMb(int index, uint8_t* luma, uint8_t* cb, uint8_t* cr, const qrtDecMb* mb) const;
  void FilterMbRow(int first_index, uint8_t* luma, uint8_t* cb, uint8_t* cr,
                   const qrtDecMb* row) const;
  // FilterMbRow on macroblock row `row` of the picture whose planes start at luma/cb/cr and
  // whose records are mbs; first_index is the row's first entry in the tables.
  void FilterPictureRow(int first_index, int row, uint8_t* luma, uint8_t* cb, uint8_t* cr,
                        const qrtDecMb* mbs) const;
  // Rows from the picture's top in whole-picture mode (at most the rows the tables hold).
  void FilterMbRows(uint8_t* luma, uint8_t* cb, uint8_t* cr, const qrtDecMb* mbs, int rows) const;

  // FilterMbRows on the owner's pool and the calling thread, in as many bands of interleaved rows
  // as the pool has workers (band i: rows i, i + bands, ...), each row waiting for the row above
  // to be far enough ahead.
  qrtStatus FilterPictureThreaded(uint8_t* luma, uint8_t* cb, uint8_t* cr, const qrtDecMb* mbs,
                                  int rows);
  qrtStatus Run(void* row_record) override;

 private:
  struct Thresholds {
    int alpha, beta;
    const int8_t* clip;  // the kernels' tC0 by bS 0-7
    // tC0 of segment s of an edge's strength word.
    int8_t Clip(uint32_t word, int s) const { return clip[(word >> (8 * s)) & 7]; }
  };
  struct SidePair;

  explicit qrtCDeblock(ns_util::qrtCThreadMgrWrapper* owner) : owner_(owner) {}
  // bS 4 beside intra, else the edge kernel; the first form has cur loaded already.
  uint32_t EdgeStrength(SidePair* sp, const qrtDecMb& nb, const qrtDecMb& cur, bool left) const;
  // The edge kernel between two inter macroblocks, cur loaded already.
  uint32_t PairStrength(SidePair* sp, const qrtDecMb& nb, const qrtDecMb& cur, bool left) const;
  uint32_t EdgeStrength(const qrtDecMb& nb, const qrtDecMb& cur, bool left) const;
  static Thresholds Params(int qp_avg, int alpha_offset, int beta_offset);
  void FilterLumaEdge(int dir, uint32_t word, const Thresholds& t, uint8_t* edge) const;
  void FilterChromaEdge(int dir, uint32_t word, const Thresholds& t, uint8_t* cb,
                        uint8_t* cr) const;
  int Lag() const;

  qrtDeblockKernels k_{};
  ns_util::qrtCThreadMgrWrapper* owner_;
  RowRecord rows_[9] = {};
  std::atomic<bool> abort_{false};
  bool whole_picture_ = true;
  int luma_stride_ = 0, chroma_stride_ = 0;
  // Per macroblock: 32 strength bytes, filter mode, alpha and beta offset bytes (2 x div2 + 12).
  uint8_t* bs_ = nullptr;
  std::unique_ptr<uint8_t[]> mode_;
  std::unique_ptr<uint8_t[]> alpha_;
  std::unique_ptr<uint8_t[]> beta_;
  std::unique_ptr<std::atomic<int32_t>[]> progress_;  // per row: last column filtered, width = done
  int width_mbs_ = 0;
  int n_ = 0;
  uint8_t ring_params_[3] = {1, 12, 12};  // ring mode: the slice that continues into later rows
};

}  // namespace ns_avc
