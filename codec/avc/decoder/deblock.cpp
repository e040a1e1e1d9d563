/*
 * Works out how strongly each four-sample edge segment is smoothed, then applies the kernels to
 * the planes. Init and SetGeometry come first, and SetSliceParams must precede CalcMbStrength for
 * the slice's macroblocks, because mode_ decides which neighbours count. A table entry is 32
 * strength bytes, four per edge: vertical edges 0-3, then horizontal edges 0-3. FilterMb combines
 * these bytes with the offsets and averaged QPs into thresholds and picks the strong or normal
 * kernel. While filtering, a neighbour's record is read only behind a nonzero strength, so zeros
 * along a picture border keep it untouched.
 */
#include "codec/avc/decoder/deblock.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr int kOffsetBias = 12;  // offset bytes hold 2 x div2 + 12, so qPav + byte lies in 0..75

// qPav + offset byte -> indexA / indexB.
constexpr std::array<uint8_t, 76> kIndexClip = [] {
  std::array<uint8_t, 76> t{};
  // An offset of -6 is stored as 6, so QP 30 looks up entry 36 and gets 24. QP 51 with offset 12
  // reaches entry 75, where 63 is clamped to 51.
  for (int v = 0; v < 76; ++v) t[v] = static_cast<uint8_t>(std::clamp(v - kOffsetBias, 0, 51));
  return t;
}();

inline bool Decoded(const qrtDecMb& m) { return m.kind != kMbNone && m.slice_num >= 0; }

void Pause() { _mm_pause(); }

// Two skipped macroblocks: no coefficients, one motion vector and one picture each.
uint32_t SkipPairStrength(const qrtDecMb& nb, const qrtDecMb& cur) {
  // Entry 0 stands for the whole macroblock. Vectors are in quarter samples and each component is
  // tested alone: a difference of (3, 3) gives 0, (4, 0) gives strength 1 in all four segments.
  const bool differ = nb.ref_pic[0] != cur.ref_pic[0] ||
                      std::abs(nb.mv[0][0] - cur.mv[0][0]) >= 4 ||
                      std::abs(nb.mv[0][1] - cur.mv[0][1]) >= 4;
  return differ ? 0x01010101u : 0;
}

}  // namespace

// Kernel inputs of a macroblock and its left or top neighbour, side by side (neighbour first).
// Reference ids are equal exactly when the blocks use the same picture: a slice's list may hold
// a picture twice, and slices of one picture may order their lists differently.
struct qrtCDeblock::SidePair {
  alignas(16) int16_t mv[2][32];
  uint8_t coded[2][24];
  uint8_t ref[2][4];

  void Load(int slot, const qrtDecMb& m) {
    __m128i nz = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.nz));
    // With only nz[5] set (row 1, column 1), the byte swap adds entry 4 and the swap of rows 0/1
    // and 2/3 adds entries 0 and 1, so blocks 0, 1, 4 and 5 all count as coded.
    if (m.t8x8) {
      // Each 4x4 block takes the OR over its 8x8 block: over column pairs, then row pairs.
      nz = _mm_or_si128(nz, _mm_or_si128(_mm_srli_epi16(nz, 8), _mm_slli_epi16(nz, 8)));
      nz = _mm_or_si128(nz, _mm_shuffle_epi32(nz, _MM_SHUFFLE(2, 3, 0, 1)));
    }
    // Reduces the counts to 0 or 1: the compare gives 0xff where nz is zero, and andnot keeps the
    // 1 everywhere else.
    const __m128i flags =
        _mm_andnot_si128(_mm_cmpeq_epi8(nz, _mm_setzero_si128()), _mm_set1_epi8(1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coded[slot]), flags);
    // A SidePair starts uninitialised, so the bytes behind the 16 luma flags are cleared rather
    // than left as stack contents.
    std::memset(coded[slot] + 16, 0, 8);
    std::memcpy(mv[slot], m.mv, sizeof(mv[slot]));
  }
  // Ids over the pictures of the macroblocks in slots first..1.
  void MapRefs(int first, const qrtDecMb* const* mbs) {
    // Two slots of four quarters give at most eight different pictures. The search stays below
    // count, so the array needs no initial values.
    const qrtDecPicture* seen[8];
    int count = 0;
    for (int slot = first; slot < 2; ++slot)
      for (int q = 0; q < 4; ++q) {
        const qrtDecPicture* p = mbs[slot]->ref_pic[q];
        // Ids follow the order of first appearance and compare only within one call: pictures A A
        // B A beside B B A A become 0 0 1 0 and 1 1 0 0. That is why PairStrength maps both slots
        // again for each neighbour.
        int id = 0;
        while (id < count && seen[id] != p) ++id;
        if (id == count) seen[count++] = p;
        ref[slot][q] = static_cast<uint8_t>(id);
      }
  }
};

qrtCDeblock* qrtCDeblock::Create(uint32_t cpu_word, ns_util::qrtCThreadMgrWrapper* owner) {
  auto* d = new (std::nothrow) qrtCDeblock(owner);
  if (d) qrtInitDeblockKernels(&d->k_, cpu_word);
  return d;
}

qrtCDeblock::~qrtCDeblock() {
  abort_.store(true);
  Uninit();
}

qrtStatus qrtCDeblock::Init(int n) {
  Uninit();
  // No macroblocks is a success without tables: n_ stays 0, and the range checks turn later
  // strength and filter calls into no-ops.
  if (n <= 0) return 0;
  const size_t count = static_cast<size_t>(n);
  bs_ = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(32 * count));
  mode_.reset(new (std::nothrow) uint8_t[count]);
  alpha_.reset(new (std::nothrow) uint8_t[count]);
  beta_.reset(new (std::nothrow) uint8_t[count]);
  progress_.reset(new (std::nothrow) std::atomic<int32_t>[count]);
  if (!bs_ || !mode_ || !alpha_ || !beta_ || !progress_) {
    Uninit();
    return ns_status::kDeblockNoTables;
  }
  // Mode 1 means filter off, so a macroblock that no slice has claimed through SetSliceParams is
  // left alone.
  std::memset(mode_.get(), 1, count);
  std::memset(alpha_.get(), kOffsetBias, count);
  std::memset(beta_.get(), kOffsetBias, count);
  for (size_t i = 0; i < count; ++i) progress_[i].store(0, std::memory_order_relaxed);
  n_ = n;
  return 0;
}

void qrtCDeblock::Uninit() {
  ns_util::qrtAlignedFree(bs_);
  bs_ = nullptr;
  mode_.reset();
  alpha_.reset();
  beta_.reset();
  progress_.reset();
  n_ = 0;
}

void qrtCDeblock::SetGeometry(int luma_stride, int chroma_stride, int width_mbs) {
  luma_stride_ = luma_stride;
  chroma_stride_ = chroma_stride;
  width_mbs_ = width_mbs;
}

void qrtCDeblock::SetSliceParams(int first_mb, int end_mb, int disable_idc, int alpha_offset,
                                 int beta_offset) {
  // Clamping before adding the bias keeps the stored offsets in 0..24, which is what bounds the
  // index into kIndexClip.
  const uint8_t params[3] = {static_cast<uint8_t>(std::clamp(disable_idc, 0, 2)),
                             static_cast<uint8_t>(std::clamp(alpha_offset, -12, 12) + kOffsetBias),
                             static_cast<uint8_t>(std::clamp(beta_offset, -12, 12) + kOffsetBias)};
  int begin = first_mb, end = end_mb;
  if (!whole_picture_) {
    if (width_mbs_ <= 0) return;
    std::memcpy(ring_params_, params, 3);
    // With width 6, a slice covering 9..19 gives begin 3 and end 3 + min(11, 3) = 6. Columns 0-2
    // keep the previous slice's parameters, which are still needed when the shared row is
    // filtered.
    begin = first_mb % width_mbs_;
    end = begin + std::min(end_mb - first_mb, width_mbs_ - begin);
  }
  begin = std::max(begin, 0);
  end = std::min(end, n_);
  for (int i = begin; i < end; ++i) {
    mode_[i] = params[0];
    alpha_[i] = params[1];
    beta_[i] = params[2];
  }
}

uint32_t qrtCDeblock::PairStrength(SidePair* sp, const qrtDecMb& nb, const qrtDecMb& cur,
                                   bool left) const {
  sp->Load(0, nb);
  const qrtDecMb* mbs[2] = {&nb, &cur};
  sp->MapRefs(0, mbs);
  // The kernel receives addresses of slot 1 only and must find the neighbour in slot 0 just before
  // them, so the member layout of SidePair is part of the kernel interface.
  return (left ? k_.bs_left_edge : k_.bs_top_edge)(sp->coded[1], sp->mv[1], sp->ref[1], 1);
}

inline uint32_t qrtCDeblock::EdgeStrength(SidePair* sp, const qrtDecMb& nb, const qrtDecMb& cur,
                                          bool left) const {
  if (qrtIsIntra(cur.kind) || qrtIsIntra(nb.kind)) return 0x04040404u;
  // Beyond saving time, this test matters to CalcMbStrength: it leaves slot 1 of sp unloaded when
  // the available neighbours of a skipped macroblock are skipped too.
  if (cur.kind == kMbPSkip && nb.kind == kMbPSkip) return SkipPairStrength(nb, cur);
  return PairStrength(sp, nb, cur, left);
}

uint32_t qrtCDeblock::EdgeStrength(const qrtDecMb& nb, const qrtDecMb& cur, bool left) const {
  if (qrtIsIntra(cur.kind) || qrtIsIntra(nb.kind)) return 0x04040404u;
  if (cur.kind == kMbPSkip && nb.kind == kMbPSkip) return SkipPairStrength(nb, cur);
  // Used where no tables of cur exist yet; they are built only once both shortcuts have failed.
  SidePair sp;
  sp.Load(1, cur);
  return PairStrength(&sp, nb, cur, left);
}

void qrtCDeblock::CalcMbStrength(int index, bool top_available, bool left_available,
                                 const qrtDecMb* mbs, bool transform_8x8, int mb_addr) {
  if (index < 0 || index >= n_) return;
  if (!whole_picture_ && index == 0) {
    // A new row of the ring: its columns before a later slice's start belong to the slice that
    // reached this row.
    const int w = std::min(width_mbs_, n_);
    // The refill replaces the modes and offsets of the row before, so that row has to be filtered
    // before column 0 of the next one gets here.
    std::memset(mode_.get(), ring_params_[0], w);
    std::memset(alpha_.get(), ring_params_[1], w);
    std::memset(beta_.get(), ring_params_[2], w);
  }
  const int idc = mode_[index];
  // The entry keeps whatever strengths it held before, in ring mode those of an earlier row.
  // FilterMb therefore checks the mode as well as the bytes.
  if (idc == 1) return;
  const qrtDecMb& m = mbs[mb_addr];
  // Either address may lie outside the picture; it is dereferenced only when the matching
  // availability flag is set.
  const qrtDecMb* left_mb = &m - 1;
  const qrtDecMb* top_mb = &m - width_mbs_;
  const bool left = left_available && (idc != 2 || left_mb->slice_num == m.slice_num);
  const bool top = top_available && (idc != 2 || top_mb->slice_num == m.slice_num);
  uint8_t* bs = bs_ + 32 * static_cast<size_t>(index);
  uint32_t left_bs = 0, top_bs = 0;
  if (qrtIsIntra(m.kind)) {
    // Fills all eight edges with the inner strength; the two outer edges are overwritten with 4 or
    // 0 below.
    std::memset(bs, 3, 32);
    left_bs = left ? 0x04040404u : 0;
    top_bs = top ? 0x04040404u : 0;
  } else {
    SidePair sp;
    if (m.kind == kMbPSkip) {
      std::memset(bs, 0, 32);
      // Skipped neighbours need nothing of the current macroblock's tables.
      if ((left && left_mb->kind != kMbPSkip) || (top && top_mb->kind != kMbPSkip)) sp.Load(1, m);
    } else if (m.kind == kMbP16x16) {
      // One vector and one picture cover the macroblock, so motion cannot differ across its inner
      // edges and only the coded flags matter.
      sp.Load(1, m);
      k_.bs_internal_coded(sp.coded[1], bs, bs + 16);
    } else {
      sp.Load(1, m);
      // MapRefs starts at slot 1 here and never looks at the null entry. PairStrength later
      // reloads slot 0 and renumbers both.
      const qrtDecMb* pair[2] = {nullptr, &m};
      sp.MapRefs(1, pair);
      k_.bs_internal_motion(sp.coded[1], sp.mv[1], sp.ref[1], bs, bs + 16);
    }
    if (left) left_bs = EdgeStrength(&sp, *left_mb, m, true);
    if (top) top_bs = EdgeStrength(&sp, *top_mb, m, false);
  }
  // Has to follow the inner strengths, which were written over the whole entry. An unavailable
  // side gets 0, and that keeps FilterMb away from its record.
  std::memcpy(bs, &left_bs, 4);
  std::memcpy(bs + 16, &top_bs, 4);
  // With 8x8 transforms, edges 1 and 3 of each direction are not block boundaries. Chroma is
  // unaffected, since it uses the words of edges 0 and 2 only.
  if (transform_8x8) {
    std::memset(bs + 4, 0, 4);
    std::memset(bs + 12, 0, 4);
    std::memset(bs + 20, 0, 4);
    std::memset(bs + 28, 0, 4);
  }
}

void qrtCDeblock::CalcEdgeStrengthRun(int first_mb, const qrtDecMb* mbs, int count) {
  if (width_mbs_ <= 0) return;
  const int end = std::min(first_mb + count, n_);
  for (int addr = std::max(first_mb, 0); addr < end; ++addr) {
    const qrtDecMb& m = mbs[addr];
    if (!Decoded(m)) continue;
    uint8_t* bs = bs_ + 32 * static_cast<size_t>(addr);
    // Mode 2 counts as off here because these neighbours belong to other slices. The mode is that
    // of the current macroblock, so its own slice decides about the shared edge.
    const bool filtered = mode_[addr] == 0;
    if (addr == first_mb && addr % width_mbs_ > 0) {
      const uint32_t v =
          filtered && Decoded(mbs[addr - 1]) ? EdgeStrength(mbs[addr - 1], m, true) : 0;
      std::memcpy(bs, &v, 4);
    }
    // With width 6, first_mb 9 and count 6, macroblocks 9-14 meet tops 3-8, all before the slice.
    // A count above the width would reach tops inside the slice and, in mode 2, zero edges that
    // should be filtered.
    if (addr >= width_mbs_) {
      const qrtDecMb& top = mbs[addr - width_mbs_];
      const uint32_t v = filtered && Decoded(top) ? EdgeStrength(top, m, false) : 0;
      std::memcpy(bs + 16, &v, 4);
    }
  }
}

namespace {
// tC0 by indexA and bS as the normal kernels take it: -1 for bS 0 (segment left alone); 4 and
// above, never on a normal edge, as 3.
const std::array<std::array<int8_t, 8>, 52> kClip = [] {
  std::array<std::array<int8_t, 8>, 52> t{};
  for (int ia = 0; ia < 52; ++ia)
    for (int bs = 0; bs < 8; ++bs)
      t[ia][bs] = bs ? static_cast<int8_t>(tab::kDeblockTc0[ia][std::min(bs, 3)]) : -1;
  return t;
}();
}  // namespace

inline qrtCDeblock::Thresholds qrtCDeblock::Params(int qp_avg, int alpha_offset, int beta_offset) {
  // The offsets already carry the bias, so plain sums index the table. Alpha and tC0 share indexA,
  // while beta has its own index from beta_offset.
  const int ia = kIndexClip[qp_avg + alpha_offset];
  return {tab::kDeblockAlphaBeta[ia][1],
          tab::kDeblockAlphaBeta[kIndexClip[qp_avg + beta_offset]][2], kClip[ia].data()};
}

inline void qrtCDeblock::FilterLumaEdge(int dir, uint32_t word, const Thresholds& t,
                                        uint8_t* edge) const {
  // Filtering requires sample differences below alpha and beta, which nothing satisfies when
  // either is 0, as at low QPs.
  if (!word || !t.alpha || !t.beta) return;
  const int ys = luma_stride_;
  // Strength 4 is assigned to a whole edge at once because intra is a property of the macroblock,
  // so comparing the full word is enough.
  if (word == 0x04040404u) {
    (dir == 0 ? k_.luma_vertical_strong : k_.luma_horizontal_strong)(edge, ys, t.alpha, t.beta);
    return;
  }
  // Segment 0 is the lowest byte: word 0x00010002 has strengths 2, 0, 1, 0, and the two zero
  // segments get -1.
  const int8_t tc0[4] = {t.Clip(word, 0), t.Clip(word, 1), t.Clip(word, 2), t.Clip(word, 3)};
  (dir == 0 ? k_.luma_vertical : k_.luma_horizontal)(edge, ys, t.alpha, t.beta, tc0);
}

void qrtCDeblock::FilterMb(int index, uint8_t* luma, uint8_t* cb, uint8_t* cr,
                           const qrtDecMb* mb) const {
  if (index < 0 || index >= n_) return;
  const uint8_t* bs = bs_ + 32 * static_cast<size_t>(index);
  // Static content: most macroblocks have no edge to filter at all, and their records (not in
  // cache any more) need not be read.
  const __m128i any = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bs)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(bs + 16)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xffff) return;
  if (!Decoded(*mb) || mode_[index] == 1) return;
  uint32_t w[8];  // vertical edges 0-3, then horizontal edges 0-3
  std::memcpy(w, bs, 32);
  const int ao = alpha_[index], bo = beta_[index];
  const Thresholds inner = Params(mb->qp, ao, bo);
  const ptrdiff_t ys = luma_stride_;
  // All vertical edges come before the horizontal ones, which must work on samples already
  // filtered across the vertical edges. Swapping the directions changes the output.
  for (int dir = 0; dir < 2; ++dir) {
    const qrtDecMb* p_mb = dir == 0 ? mb - 1 : mb - width_mbs_;
    const uint32_t* e = w + 4 * dir;
    const ptrdiff_t step = dir == 0 ? 4 : 4 * ys;
    // The test guards the read of p_mb, which need not exist at a border. QPs 30 and 33 average to
    // (30 + 33 + 1) >> 1 = 32.
    if (e[0]) FilterLumaEdge(dir, e[0], Params((p_mb->qp + mb->qp + 1) >> 1, ao, bo), luma);
    FilterLumaEdge(dir, e[1], inner, luma + step);
    FilterLumaEdge(dir, e[2], inner, luma + 2 * step);
    FilterLumaEdge(dir, e[3], inner, luma + 3 * step);
  }
  const int cs = chroma_stride_;
  for (int dir = 0; dir < 2; ++dir) {
    const qrtDecMb* p_mb = dir == 0 ? mb - 1 : mb - width_mbs_;
    for (int ce = 0; ce < 2; ++ce) {
      // Chroma edge ce lies on luma edge 2 ce.
      const uint32_t word = w[4 * dir + 2 * ce];
      if (!word) continue;
      // Each plane averages its own chroma QPs, so Cb and Cr can need different thresholds on the
      // same edge.
      const int qp_cb = ce == 0 ? (p_mb->qpc[0] + mb->qpc[0] + 1) >> 1 : mb->qpc[0];
      const int qp_cr = ce == 0 ? (p_mb->qpc[1] + mb->qpc[1] + 1) >> 1 : mb->qpc[1];
      const ptrdiff_t off = dir == 0 ? 4 * ce : static_cast<ptrdiff_t>(4 * ce) * cs;
      if (qp_cb == qp_cr) {
        FilterChromaEdge(dir, word, Params(qp_cb, ao, bo), cb + off, cr + off);
        continue;
      }
      // The kernels filter both planes with one set of thresholds: pair each plane with scratch
      // laid out like a chroma plane around an edge.
      thread_local std::vector<uint8_t> scratch;
      // Thread-local because several workers run FilterMb at once; it only grows, so the
      // allocation is rare.
      if (scratch.size() < static_cast<size_t>(cs) * 14)
        scratch.resize(static_cast<size_t>(cs) * 14);
      // Row 5, column 4 leaves room for the samples that lie before an edge in either direction.
      // What the kernels write around dummy is never used.
      uint8_t* dummy = scratch.data() + 5 * static_cast<ptrdiff_t>(cs) + 4;
      FilterChromaEdge(dir, word, Params(qp_cb, ao, bo), cb + off, dummy);
      FilterChromaEdge(dir, word, Params(qp_cr, ao, bo), dummy, cr + off);
    }
  }
}

void qrtCDeblock::FilterChromaEdge(int dir, uint32_t word, const Thresholds& t, uint8_t* cb,
                                   uint8_t* cr) const {
  if (!t.alpha || !t.beta) return;
  const int cs = chroma_stride_;
  if (word == 0x04040404u) {
    (dir == 0 ? k_.chroma_vertical_strong : k_.chroma_horizontal_strong)(cb, cr, cs, t.alpha,
                                                                         t.beta);
    return;
  }
  const int8_t tc0[4] = {t.Clip(word, 0), t.Clip(word, 1), t.Clip(word, 2), t.Clip(word, 3)};
  (dir == 0 ? k_.chroma_vertical : k_.chroma_horizontal)(cb, cr, cs, t.alpha, t.beta, tc0);
}

void qrtCDeblock::FilterMbRow(int first_index, uint8_t* luma, uint8_t* cb, uint8_t* cr,
                              const qrtDecMb* row) const {
  for (int c = 0; c < width_mbs_; ++c)
    FilterMb(first_index + c, luma + 16 * c, cb + 8 * c, cr + 8 * c, row + c);
}

void qrtCDeblock::FilterPictureRow(int first_index, int row, uint8_t* luma, uint8_t* cb,
                                   uint8_t* cr, const qrtDecMb* mbs) const {
  const ptrdiff_t y_off = static_cast<ptrdiff_t>(16 * row) * luma_stride_;
  const ptrdiff_t c_off = static_cast<ptrdiff_t>(8 * row) * chroma_stride_;
  FilterMbRow(first_index, luma + y_off, cb + c_off, cr + c_off,
              mbs + static_cast<ptrdiff_t>(row) * width_mbs_);
}

void qrtCDeblock::FilterMbRows(uint8_t* luma, uint8_t* cb, uint8_t* cr, const qrtDecMb* mbs,
                               int rows) const {
  if (width_mbs_ <= 0) return;
  // Limits the rows to those the tables hold, so a larger request filters fewer rows instead of
  // reading past the entries.
  rows = std::min(rows, n_ / width_mbs_);
  for (int r = 0; r < rows; ++r) {
    FilterMbRow(r * width_mbs_, luma, cb, cr, mbs + static_cast<ptrdiff_t>(r) * width_mbs_);
    luma += static_cast<ptrdiff_t>(16) * luma_stride_;
    cb += static_cast<ptrdiff_t>(8) * chroma_stride_;
    cr += static_cast<ptrdiff_t>(8) * chroma_stride_;
  }
}

int qrtCDeblock::Lag() const {
  const int w = 16 * width_mbs_;
  // A larger lag reads the shared counter less often but keeps each row further behind the one
  // above. A width of 120 macroblocks is 1920 samples and gives 8.
  return w < 640 ? 1 : w <= 1280 ? 4 : w <= 2560 ? 8 : 16;
}

qrtStatus qrtCDeblock::FilterPictureThreaded(uint8_t* luma, uint8_t* cb, uint8_t* cr,
                                             const qrtDecMb* mbs, int rows) {
  ns_util::qrtCThreadMgr* pool = owner_ ? owner_->Pool() : nullptr;
  if (!pool) return ns_status::kDeblockNoPool;
  if (width_mbs_ <= 0) return 0;
  rows = std::min(rows, n_ / width_mbs_);
  if (rows <= 0) return 0;
  // Must be done before the first band is handed out: a count left from the last picture would let
  // a row start before the row above it.
  for (int r = 0; r < rows; ++r) progress_[r].store(0, std::memory_order_relaxed);
  // One band per worker, the last on this thread; the pool has a worker for each of the others,
  // so every band runs at once and none waits for a band that has not started.
  constexpr int kMaxBands = static_cast<int>(sizeof rows_ / sizeof rows_[0]);
  // Four threads and 68 rows give four bands, band 1 taking rows 1, 5, 9 and so on. With fewer
  // rows than threads, each row is a band.
  const int bands = std::clamp(std::min(pool->GetThreadCount(), rows), 1, kMaxBands);
  for (int i = 0; i < bands; ++i) rows_[i] = RowRecord{i, bands, rows, luma, cb, cr, mbs};
  for (int i = 0; i + 1 < bands; ++i) {
    const qrtStatus st = pool->Run(this, &rows_[i]);
    if (qrtFailed(st)) {
      // The bands handed out wait for rows nobody filters: stop them.
      abort_.store(true);
      pool->WaitAll();
      abort_.store(false);
      return st;
    }
  }
  // This thread's band may be the one the others wait for, so it runs before WaitAll.
  const qrtStatus last = Run(&rows_[bands - 1]);
  pool->WaitAll();
  const qrtStatus result = pool->Result();
  return qrtFailed(last) ? last : result;
}

qrtStatus qrtCDeblock::Run(void* row_record) {
  if (!row_record) return ns_status::kDeblockNoRecord;
  const RowRecord rec = *static_cast<const RowRecord*>(row_record);
  const int w = width_mbs_, lag = Lag();
  if (rec.first < 0 || rec.step <= 0 || w <= 0 || rec.end > n_ / w) return ns_status::kDeblockNoRecord;
  for (int row = rec.first; row < rec.end; row += rec.step) {
    // With a step of 1 the row above was finished by this same loop, so its count is already w and
    // no wait occurs.
    const std::atomic<int32_t>* above = row > 0 ? &progress_[row - 1] : nullptr;
    std::atomic<int32_t>& mine = progress_[row];
    uint8_t* luma = rec.luma + static_cast<ptrdiff_t>(16 * row) * luma_stride_;
    uint8_t* cb = rec.cb + static_cast<ptrdiff_t>(8 * row) * chroma_stride_;
    uint8_t* cr = rec.cr + static_cast<ptrdiff_t>(8 * row) * chroma_stride_;
    const qrtDecMb* mbs = rec.mbs + static_cast<ptrdiff_t>(row) * w;
    for (int i = 0; i < w; ++i) {
      if (above && i % lag == 0) {
        // Filtering macroblock i changes samples that the row above filters up to column i + 1.
        const int need = std::min(i + lag, w);
        // The acquire load pairs with the release stores below, making the samples written by the
        // row above visible before they are filtered further.
        for (unsigned spins = 0; above->load(std::memory_order_acquire) < need; ++spins) {
          if (abort_.load(std::memory_order_relaxed)) return ns_status::kDeblockAborted;
          if (spins < 64)
            Pause();
          else
            std::this_thread::yield();
        }
      }
      FilterMb(row * w + i, luma + 16 * i, cb + 8 * i, cr + 8 * i, mbs + i);
      // Stores the index of the finished column, not a count, so column 0 leaves the value at 0
      // and wakes nobody.
      mine.store(i, std::memory_order_release);
    }
    // Needed for the last group of columns below, whose need is capped at w; the loop itself gets
    // no further than w - 1.
    mine.store(w, std::memory_order_release);
  }
  return 0;
}

}  // namespace ns_avc
