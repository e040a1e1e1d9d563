// Synthetic pictures for loop-filter tests: blocky samples with small noise (so that most edges
// pass the alpha / beta checks) and random macroblock side information over a few slices.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/decoder/deblock.h"

namespace ns_avc {

// A slice covers the macroblocks from first_mb up to the next entry's first_mb, and the last one
// runs to the end of the picture. The list must therefore be in ascending order and start at 0, or
// some macroblocks keep their default slice number.
struct DeblockSlice {
  int first_mb;
  int disable_idc;
  int alpha_offset, beta_offset;  // 2 x div2
};

struct DeblockScene {
  int w, h;  // in macroblocks
  qrtDecPicture pic;
  // Serve only as distinct addresses for ref_pic and are never given sample buffers. Since mbs
  // points into this array, a copied scene would still refer to the refs of its source.
  qrtDecPicture refs[3];
  std::vector<qrtDecMb> mbs;
  std::vector<DeblockSlice> slices;

  DeblockScene(int w_mbs, int h_mbs, std::vector<DeblockSlice> s, unsigned seed)
      : w(w_mbs), h(h_mbs), slices(std::move(s)) {
    // Two scenes built from equal arguments are identical, which lets one be filtered as the
    // reference for the other. Adding or reordering rng draws changes everything generated after
    // them.
    std::mt19937 rng(seed);
    pic.Allocate(16 * w, 16 * h);
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? 8 * w : 16 * w, ph = p ? 8 * h : 16 * h;
      for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
          // One level per 4x4 block (2x2 in chroma) plus noise.
          const unsigned block =
              static_cast<unsigned>((y >> (p ? 1 : 2)) * 1000 + (x >> (p ? 1 : 2)));
          // The product wraps at 32 bits and its top byte selects one of 24 levels. Block 1 gives
          // 158, 158 % 24 = 14 and so level 114. With the noise, samples stay within 100 to 127.
          const int level = 100 + static_cast<int>((block * 2654435761u >> 24) % 24);
          pic.plane[p][static_cast<ptrdiff_t>(y) * pic.stride[p] + x] =
              static_cast<uint8_t>(level + rng() % 5);
        }
    }
    static const int8_t kKinds[] = {kMbP16x16, kMbP16x8,  kMbP8x16, kMbP8x8, kMbPSkip,
                                    kMbI4x4,   kMbI16x16, kMbIPcm,  kMbI8x8};
    mbs.assign(static_cast<size_t>(w) * h, qrtDecMb{});
    for (auto& m : mbs) {
      m.kind = kKinds[rng() % std::size(kKinds)];
      m.qp = static_cast<int8_t>(m.kind == kMbIPcm ? 0 : 16 + rng() % 36);
      m.qpc[0] = static_cast<int8_t>(std::max(0, m.qp - static_cast<int>(rng() % 4)));
      // One macroblock in four gets a lower Cr QP than Cb, down by 3 but not below 0, so the two
      // chroma planes cannot share one set of thresholds.
      m.qpc[1] = rng() % 4 == 0 ? static_cast<int8_t>(std::max(0, m.qpc[0] - 3)) : m.qpc[0];
      m.t8x8 = (m.kind == kMbI8x8 || (m.kind <= kMbP8x8 && rng() % 3 == 0)) ? 1 : 0;
      for (auto& c : m.nz) c = rng() % 4 == 0 ? static_cast<uint8_t>(1 + rng() % 5) : 0;
      for (auto& v : m.mv) {
        // The cast to int comes before the subtraction because the random value is unsigned and
        // would wrap below zero. Components span -5 to 5, so neighbours differ by less and by more
        // than the standard's limit of four quarter samples.
        v[0] = static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
        v[1] = static_cast<int16_t>(static_cast<int>(rng() % 11) - 5);
      }
      for (int q = 0; q < 4; ++q) m.ref_pic[q] = qrtIsIntra(m.kind) ? nullptr : &refs[rng() % 3];
    }
    for (size_t i = 0; i < slices.size(); ++i) {
      const int end = i + 1 < slices.size() ? slices[i + 1].first_mb : w * h;
      for (int a = slices[i].first_mb; a < end; ++a)
        mbs[static_cast<size_t>(a)].slice_num = static_cast<int16_t>(i);
    }
  }

  int SliceEnd(size_t i) const { return i + 1 < slices.size() ? slices[i + 1].first_mb : w * h; }

  std::unique_ptr<qrtCDeblock> MakeFilter(bool whole_picture, uint32_t cpu_word = 0x2,
                                          ns_util::qrtCThreadMgrWrapper* owner = nullptr) const {
    std::unique_ptr<qrtCDeblock> db(qrtCDeblock::Create(cpu_word, owner));
    db->SetWholePicture(whole_picture);
    // Whole-picture mode keeps strengths for w * h macroblocks, the ring only for one row of w.
    db->Init(whole_picture ? w * h : w);
    db->SetGeometry(pic.stride[0], pic.stride[1], w);
    return db;
  }

  // Strengths the way the decode core derives them: per macroblock within its slice while the
  // slices decode, then the edges toward earlier slices.
  void CalcWholePicture(qrtCDeblock* db) const {
    for (size_t i = 0; i < slices.size(); ++i) {
      const DeblockSlice& s = slices[i];
      db->SetSliceParams(s.first_mb, SliceEnd(i), s.disable_idc, s.alpha_offset, s.beta_offset);
    }
    for (int a = 0; a < w * h; ++a) {
      // A neighbour counts only inside the same slice. With w = 8 and a slice starting at 30,
      // macroblock 30 has neither its left (29) nor its top (22) here.
      const bool left = a % w > 0 && mbs[static_cast<size_t>(a - 1)].slice_num ==
                                         mbs[static_cast<size_t>(a)].slice_num;
      const bool top = a >= w && mbs[static_cast<size_t>(a - w)].slice_num ==
                                     mbs[static_cast<size_t>(a)].slice_num;
      db->CalcMbStrength(a, top, left, mbs.data(), mbs[static_cast<size_t>(a)].t8x8 != 0, a);
    }
    // Only the first w macroblocks of a slice can touch an earlier one, since macroblock first_mb
    // + w already lies below first_mb. With w = 8, the slice 30 to 94 needs 30 to 37.
    for (size_t i = 1; i < slices.size(); ++i)
      db->CalcEdgeStrengthRun(slices[i].first_mb, mbs.data(),
                              std::min(SliceEnd(i) - slices[i].first_mb, w));
  }

  void FilterWholePicture(qrtCDeblock* db) {
    // Strengths must be complete before filtering starts, because the filter takes all rows in one
    // call.
    CalcWholePicture(db);
    db->FilterMbRows(pic.plane[0], pic.plane[1], pic.plane[2], mbs.data(), h);
  }

  // Row ring: slices one after another, each row filtered once its last macroblock is done.
  void FilterRing(qrtCDeblock* db) {
    for (size_t i = 0; i < slices.size(); ++i) {
      const DeblockSlice& s = slices[i];
      db->SetSliceParams(s.first_mb, SliceEnd(i), s.disable_idc, s.alpha_offset, s.beta_offset);
      for (int a = s.first_mb; a < SliceEnd(i); ++a) {
        const int col = a % w, row = a / w;
        // Strengths are stored by column, so the next row overwrites them. Only picture borders
        // limit the neighbours, which brings in edges toward earlier slices without a second pass.
        db->CalcMbStrength(col, row > 0, col > 0, mbs.data(), mbs[static_cast<size_t>(a)].t8x8 != 0,
                           a);
        // The last column completes the row's strengths, and filtering must happen now, before
        // column 0 of the next row replaces them.
        if (col == w - 1)
          db->FilterMbRow(0, pic.plane[0] + static_cast<ptrdiff_t>(16 * row) * pic.stride[0],
                          pic.plane[1] + static_cast<ptrdiff_t>(8 * row) * pic.stride[1],
                          pic.plane[2] + static_cast<ptrdiff_t>(8 * row) * pic.stride[2],
                          &mbs[static_cast<size_t>(a - col)]);
      }
    }
  }

  // Compares the picture area row by row, leaving out padding and allowing different strides. The
  // other picture must have at least this size.
  bool SamePlanes(const qrtDecPicture& o) const {
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? 8 * w : 16 * w, ph = p ? 8 * h : 16 * h;
      for (int y = 0; y < ph; ++y)
        if (std::memcmp(pic.plane[p] + static_cast<ptrdiff_t>(y) * pic.stride[p],
                        o.plane[p] + static_cast<ptrdiff_t>(y) * o.stride[p],
                        static_cast<size_t>(pw)) != 0)
          return false;
    }
    return true;
  }
};

}  // namespace ns_avc
