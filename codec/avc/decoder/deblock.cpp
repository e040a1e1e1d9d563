#include "decoder/deblock.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tables/h264_tables.h"

namespace ns_avc {
namespace {

inline int B8Of(int r) { return ((r >> 3) << 1) | ((r & 3) >> 1); }

bool HasCoefficients(const qrtDecMb& m, int r) {
  if (!m.t8x8) return m.nz[r] != 0;
  const int b8 = B8Of(r);
  const int r0 = ((b8 >> 1) << 3) | ((b8 & 1) << 1);
  return (m.nz[r0] | m.nz[r0 + 1] | m.nz[r0 + 4] | m.nz[r0 + 5]) != 0;
}

inline bool Decoded(const qrtDecMb& m) { return m.kind != kMbNone && m.slice_num >= 0; }

using EdgeParams = qrtDeblockEdgeParams;

EdgeParams Params(int qp_avg, const qrtDeblockSlice& s) {
  const int ia = std::clamp(qp_avg + s.alpha_offset, 0, 51);
  const int ib = std::clamp(qp_avg + s.beta_offset, 0, 51);
  return {tab::kDeblockAlphaBeta[ia][1], tab::kDeblockAlphaBeta[ib][2], tab::kDeblockTc0[ia]};
}

bool AllStrong(const uint8_t* s) { return s[0] == 4 && s[1] == 4 && s[2] == 4 && s[3] == 4; }

void ClipValues(const uint8_t* s, const EdgeParams& ep, int8_t* tc0) {
  for (int k = 0; k < 4; ++k) tc0[k] = s[k] ? static_cast<int8_t>(ep.tc0[std::min<int>(s[k], 3)]) : int8_t{-1};
}

}  // namespace

qrtCDeblock* qrtCDeblock::Create(uint32_t cpu_word) {
  auto* d = new (std::nothrow) qrtCDeblock();
  if (d) qrtInitDeblockKernels(&d->k_, cpu_word);
  return d;
}

bool qrtCDeblock::Prepare(const qrtDecMb* mbs, int width_mbs, int height_mbs,
                          const std::vector<qrtDeblockSlice>& slices) {
  const size_t n = static_cast<size_t>(width_mbs) * height_mbs;
  width_mbs_ = width_mbs;
  slices_ = &slices;
  bs_.assign(32 * n, 0);
  coded_.resize(24 * n);
  mv_.resize(n);
  ref_.resize(4 * n);
  ref_pics_.clear();
  for (size_t a = 0; a < n; ++a)
    if (Decoded(mbs[a])) LoadSideInfo(static_cast<int>(a), mbs[a]);
  return n > 0;
}

uint8_t qrtCDeblock::RefId(const qrtDecPicture* p) {
  const auto it = std::find(ref_pics_.begin(), ref_pics_.end(), p);
  if (it != ref_pics_.end()) return static_cast<uint8_t>(it - ref_pics_.begin());
  ref_pics_.push_back(p);
  return static_cast<uint8_t>(ref_pics_.size() - 1);  // at most 33 distinct per picture
}

void qrtCDeblock::LoadSideInfo(int addr, const qrtDecMb& m) {
  uint8_t* c = &coded_[24 * static_cast<size_t>(addr)];
  for (int r = 0; r < 16; ++r) c[r] = HasCoefficients(m, r);
  std::memset(c + 16, 0, 8);
  std::memcpy(mv_[addr].v, m.mv, sizeof(mv_[addr].v));
  for (int q = 0; q < 4; ++q) ref_[4 * static_cast<size_t>(addr) + q] = RefId(qrtIsIntra(m.kind) ? nullptr : m.ref_pic[q]);
}

int qrtCDeblock::FilterIdc(const qrtDecMb& m) const {
  if (static_cast<size_t>(m.slice_num) >= slices_->size()) return 1;
  return (*slices_)[m.slice_num].disable_idc;
}

uint32_t qrtCDeblock::EdgeStrength(int addr, const qrtDecMb* mbs, int distance, bool left) const {
  if (qrtIsIntra(mbs[addr].kind) || qrtIsIntra(mbs[addr - distance].kind)) return 0x04040404u;
  const size_t a = static_cast<size_t>(addr);
  const qrtBsEdgeFn f = left ? k_.bs_left_edge : k_.bs_top_edge;
  return f(&coded_[24 * a], mv_[a].v, &ref_[4 * a], distance);
}

void qrtCDeblock::CalcMbStrength(int addr, bool top_available, bool left_available, const qrtDecMb* mbs,
                                 bool transform_8x8) {
  uint8_t* bs = &bs_[32 * static_cast<size_t>(addr)];
  std::memset(bs, 0, 32);
  const qrtDecMb& m = mbs[addr];
  const int idc = FilterIdc(m);
  if (idc == 1) return;
  const bool left = left_available && (idc != 2 || mbs[addr - 1].slice_num == m.slice_num);
  const bool top = top_available && (idc != 2 || mbs[addr - width_mbs_].slice_num == m.slice_num);
  const size_t a = static_cast<size_t>(addr);
  uint32_t left_bs = 0, top_bs = 0;
  if (qrtIsIntra(m.kind)) {
    std::memset(bs, 3, 32);
    left_bs = left ? 0x04040404u : 0;
    top_bs = top ? 0x04040404u : 0;
  } else {
    if (m.kind == kMbP16x16) k_.bs_internal_coded(&coded_[24 * a], bs, bs + 16);
    else if (m.kind != kMbPSkip) k_.bs_internal_motion(&coded_[24 * a], mv_[a].v, &ref_[4 * a], bs, bs + 16);
    else std::memset(bs, 0, 32);
    if (left) left_bs = EdgeStrength(addr, mbs, 1, true);
    if (top) top_bs = EdgeStrength(addr, mbs, width_mbs_, false);
  }
  std::memcpy(bs, &left_bs, 4);
  std::memcpy(bs + 16, &top_bs, 4);
  if (transform_8x8) {
    std::memset(bs + 4, 0, 4);
    std::memset(bs + 12, 0, 4);
    std::memset(bs + 20, 0, 4);
    std::memset(bs + 28, 0, 4);
  }
}

void qrtCDeblock::CalcEdgeStrengthRun(int first_mb, const qrtDecMb* mbs, int count) {
  for (int addr = first_mb; addr < first_mb + count; ++addr) {
    uint8_t* bs = &bs_[32 * static_cast<size_t>(addr)];
    const bool filtered = FilterIdc(mbs[addr]) == 0;
    const int mx = addr % width_mbs_;
    if (addr == first_mb && mx > 0) {
      const uint32_t v = filtered && Decoded(mbs[addr - 1]) ? EdgeStrength(addr, mbs, 1, true) : 0;
      std::memcpy(bs, &v, 4);
    }
    if (addr >= width_mbs_) {
      const uint32_t v = filtered && Decoded(mbs[addr - width_mbs_]) ? EdgeStrength(addr, mbs, width_mbs_, false) : 0;
      std::memcpy(bs + 16, &v, 4);
    }
  }
}

void qrtCDeblock::FilterPicture(qrtDecPicture* pic, const qrtDecMb* mbs, int width_mbs, int height_mbs,
                                const std::vector<qrtDeblockSlice>& slices) {
  if (!Prepare(mbs, width_mbs, height_mbs, slices)) return;
  const int n = width_mbs * height_mbs;
  // Within each slice first, as the macroblocks are met in decoding order.
  for (int addr = 0; addr < n; ++addr) {
    const qrtDecMb& m = mbs[addr];
    if (!Decoded(m)) continue;
    const bool left = addr % width_mbs > 0 && mbs[addr - 1].slice_num == m.slice_num && Decoded(mbs[addr - 1]);
    const bool top = addr >= width_mbs && mbs[addr - width_mbs].slice_num == m.slice_num && Decoded(mbs[addr - width_mbs]);
    CalcMbStrength(addr, top, left, mbs, m.t8x8 != 0);
  }
  // Then the edges toward earlier slices: each slice's first row of macroblocks.
  for (int addr = 0; addr < n;) {
    int end = addr + 1;
    while (end < n && mbs[end].slice_num == mbs[addr].slice_num) ++end;
    if (addr > 0 && Decoded(mbs[addr])) CalcEdgeStrengthRun(addr, mbs, std::min(end - addr, width_mbs));
    addr = end;
  }
  for (int addr = 0; addr < n; ++addr) FilterMb(pic, mbs, addr);
}

void qrtCDeblock::FilterMb(qrtDecPicture* pic, const qrtDecMb* mbs, int addr) const {
  const qrtDecMb* q = &mbs[addr];
  if (!Decoded(*q) || FilterIdc(*q) == 1) return;
  const qrtDeblockSlice& sp = (*slices_)[q->slice_num];
  const int mx = addr % width_mbs_, my = addr / width_mbs_;
  const uint8_t* bs = &bs_[32 * static_cast<size_t>(addr)];

  const int ys = pic->stride[0], cs = pic->stride[1];
  uint8_t* y = pic->plane[0] + static_cast<ptrdiff_t>(my) * 16 * ys + mx * 16;
  for (int dir = 0; dir < 2; ++dir) {
    const qrtDecMb* p_mb = dir == 0 ? q - 1 : q - width_mbs_;
    for (int e = 0; e < 4; ++e) {
      const uint8_t* s = bs + 16 * dir + 4 * e;
      if (!(s[0] | s[1] | s[2] | s[3])) continue;
      const EdgeParams ep = Params(e == 0 ? (p_mb->qp + q->qp + 1) >> 1 : q->qp, sp);
      if (!ep.alpha || !ep.beta) continue;
      uint8_t* edge = dir == 0 ? y + 4 * e : y + 4 * e * ys;
      if (AllStrong(s)) {
        (dir == 0 ? k_.luma_vertical_strong : k_.luma_horizontal_strong)(edge, ys, ep.alpha, ep.beta);
        continue;
      }
      int8_t tc0[4];
      ClipValues(s, ep, tc0);
      (dir == 0 ? k_.luma_vertical : k_.luma_horizontal)(edge, ys, ep.alpha, ep.beta, tc0);
    }
  }
  const ptrdiff_t c_off = static_cast<ptrdiff_t>(my) * 8 * cs + mx * 8;
  for (int dir = 0; dir < 2; ++dir) {
    const qrtDecMb* p_mb = dir == 0 ? q - 1 : q - width_mbs_;
    for (int ce = 0; ce < 2; ++ce) {
      const uint8_t* s = bs + 16 * dir + 8 * ce;
      if (!(s[0] | s[1] | s[2] | s[3])) continue;
      const int qp_cb = ce == 0 ? (p_mb->qpc[0] + q->qpc[0] + 1) >> 1 : q->qpc[0];
      const int qp_cr = ce == 0 ? (p_mb->qpc[1] + q->qpc[1] + 1) >> 1 : q->qpc[1];
      const ptrdiff_t off = c_off + (dir == 0 ? 4 * ce : 4 * ce * cs);
      uint8_t* cb = pic->plane[1] + off;
      uint8_t* cr = pic->plane[2] + off;
      if (qp_cb == qp_cr) {
        FilterChromaEdge(dir, s, Params(qp_cb, sp), cb, cr, cs);
        continue;
      }
      // The kernels filter both planes with one set of thresholds: pair each plane with scratch.
      std::vector<uint8_t> scratch(static_cast<size_t>(cs) * 14);
      uint8_t* dummy = scratch.data() + 5 * static_cast<ptrdiff_t>(cs) + 4;
      FilterChromaEdge(dir, s, Params(qp_cb, sp), cb, dummy, cs);
      FilterChromaEdge(dir, s, Params(qp_cr, sp), dummy, cr, cs);
    }
  }
}

void qrtCDeblock::FilterChromaEdge(int dir, const uint8_t* s, const EdgeParams& ep, uint8_t* cb, uint8_t* cr,
                                   int stride) const {
  if (!ep.alpha || !ep.beta) return;
  if (AllStrong(s)) {
    (dir == 0 ? k_.chroma_vertical_strong : k_.chroma_horizontal_strong)(cb, cr, stride, ep.alpha, ep.beta);
    return;
  }
  int8_t tc0[4];
  ClipValues(s, ep, tc0);
  (dir == 0 ? k_.chroma_vertical : k_.chroma_horizontal)(cb, cr, stride, ep.alpha, ep.beta, tc0);
}

}  // namespace ns_avc
