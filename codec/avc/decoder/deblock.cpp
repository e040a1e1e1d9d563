#include "decoder/deblock.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "tables/h264_tables.h"

namespace ns_avc {
namespace {

inline int B8Of(int r) { return ((r >> 3) << 1) | ((r & 3) >> 1); }

bool HasCoefficients(const qrtDecMb* m, int r) {
  if (!m->t8x8) return m->nz[r] != 0;
  const int b8 = B8Of(r);
  const int r0 = ((b8 >> 1) << 3) | ((b8 & 1) << 1);
  return (m->nz[r0] | m->nz[r0 + 1] | m->nz[r0 + 4] | m->nz[r0 + 5]) != 0;
}

int Strength(const qrtDecMb* p, int rp, const qrtDecMb* q, int rq, bool mb_edge) {
  if (qrtIsIntra(p->kind) || qrtIsIntra(q->kind)) return mb_edge ? 4 : 3;
  if (HasCoefficients(p, rp) || HasCoefficients(q, rq)) return 2;
  if (p->ref_pic[B8Of(rp)] != q->ref_pic[B8Of(rq)]) return 1;
  if (std::abs(p->mv[rp][0] - q->mv[rq][0]) >= 4 || std::abs(p->mv[rp][1] - q->mv[rq][1]) >= 4) return 1;
  return 0;
}

struct EdgeParams {
  int alpha, beta;
  const uint8_t* tc0;  // indexed by bS
};

EdgeParams Params(int qp_avg, const qrtDeblockSlice& s) {
  const int ia = std::clamp(qp_avg + s.alpha_offset, 0, 51);
  const int ib = std::clamp(qp_avg + s.beta_offset, 0, 51);
  return {tab::kDeblockAlphaBeta[ia][1], tab::kDeblockAlphaBeta[ib][2], tab::kDeblockTc0[ia]};
}

}  // namespace

qrtCDeblock* qrtCDeblock::Create(uint32_t cpu_word) {
  auto* d = new (std::nothrow) qrtCDeblock();
  if (d) qrtInitH264Kernels(&d->k_, cpu_word);
  return d;
}

void qrtCDeblock::FilterPicture(qrtDecPicture* pic, const qrtDecMb* mbs, int width_mbs, int height_mbs,
                                const std::vector<qrtDeblockSlice>& slices) const {
  for (int addr = 0; addr < width_mbs * height_mbs; ++addr) FilterMb(pic, mbs, width_mbs, addr, slices);
}

void qrtCDeblock::FilterMb(qrtDecPicture* pic, const qrtDecMb* mbs, int width_mbs, int addr,
                           const std::vector<qrtDeblockSlice>& slices) const {
  const qrtDecMb* q = &mbs[addr];
  if (q->kind == kMbNone || q->slice_num < 0 || static_cast<size_t>(q->slice_num) >= slices.size()) return;
  const qrtDeblockSlice& sp = slices[q->slice_num];
  if (sp.disable_idc == 1) return;
  const int mx = addr % width_mbs, my = addr / width_mbs;
  auto neighbour = [&](int a) -> const qrtDecMb* {
    const qrtDecMb* n = &mbs[a];
    if (n->kind == kMbNone || n->slice_num < 0) return nullptr;
    if (sp.disable_idc == 2 && n->slice_num != q->slice_num) return nullptr;
    return n;
  };
  const qrtDecMb* left = mx > 0 ? neighbour(addr - 1) : nullptr;
  const qrtDecMb* top = my > 0 ? neighbour(addr - width_mbs) : nullptr;

  // Strengths: [direction][edge][segment]; direction 0 vertical edges, 1 horizontal.
  uint8_t bs[2][4][4] = {};
  for (int e = 0; e < 4; ++e) {
    const bool skip_inner = q->t8x8 && (e & 1);
    for (int k = 0; k < 4; ++k) {
      if (e == 0) {
        if (left) bs[0][0][k] = static_cast<uint8_t>(Strength(left, 4 * k + 3, q, 4 * k, true));
        if (top) bs[1][0][k] = static_cast<uint8_t>(Strength(top, 12 + k, q, k, true));
      } else if (!skip_inner) {
        bs[0][e][k] = static_cast<uint8_t>(Strength(q, 4 * k + e - 1, q, 4 * k + e, false));
        bs[1][e][k] = static_cast<uint8_t>(Strength(q, 4 * (e - 1) + k, q, 4 * e + k, false));
      }
    }
  }

  const int ys = pic->stride[0], cs = pic->stride[1];
  uint8_t* y = pic->plane[0] + static_cast<ptrdiff_t>(my) * 16 * ys + mx * 16;
  for (int dir = 0; dir < 2; ++dir) {
    const qrtDecMb* p_mb = dir == 0 ? left : top;
    for (int e = 0; e < 4; ++e) {
      const uint8_t* s = bs[dir][e];
      if (!(s[0] | s[1] | s[2] | s[3])) continue;
      const int qp_avg = e == 0 ? (p_mb->qp + q->qp + 1) >> 1 : q->qp;
      const EdgeParams ep = Params(qp_avg, sp);
      if (!ep.alpha || !ep.beta) continue;
      uint8_t tc0[4];
      for (int k = 0; k < 4; ++k) tc0[k] = s[k] > 0 && s[k] < 4 ? ep.tc0[s[k]] : 0;
      if (dir == 0) k_.luma_edge_v(y + 4 * e, 1, ys, s, ep.alpha, ep.beta, tc0);
      else k_.luma_edge_h(y + 4 * e * ys, ys, 1, s, ep.alpha, ep.beta, tc0);
    }
  }
  for (int pl = 0; pl < 2; ++pl) {
    uint8_t* c = pic->plane[1 + pl] + static_cast<ptrdiff_t>(my) * 8 * cs + mx * 8;
    for (int dir = 0; dir < 2; ++dir) {
      const qrtDecMb* p_mb = dir == 0 ? left : top;
      for (int ce = 0; ce < 2; ++ce) {
        const uint8_t* s = bs[dir][2 * ce];
        if (!(s[0] | s[1] | s[2] | s[3])) continue;
        const int qp_avg = ce == 0 ? (p_mb->qpc[pl] + q->qpc[pl] + 1) >> 1 : q->qpc[pl];
        const EdgeParams ep = Params(qp_avg, sp);
        if (!ep.alpha || !ep.beta) continue;
        uint8_t tc0[4];
        for (int k = 0; k < 4; ++k) tc0[k] = s[k] > 0 && s[k] < 4 ? ep.tc0[s[k]] : 0;
        if (dir == 0) k_.chroma_edge_v(c + 4 * ce, 1, cs, s, ep.alpha, ep.beta, tc0);
        else k_.chroma_edge_h(c + 4 * ce * cs, cs, 1, s, ep.alpha, ep.beta, tc0);
      }
    }
  }
}

}  // namespace ns_avc
