#include "decoder/deblock.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "tables/h264_tables.h"

namespace ns_avc {
namespace {

inline uint8_t Clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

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

qrtCDeblock* qrtCDeblock::Create(uint32_t) { return new (std::nothrow) qrtCDeblock(); }

void qrtCDeblock::FilterLuma(uint8_t* q0p, int step, int bs, int alpha, int beta, int tc0) {
  const int p0 = q0p[-step], p1 = q0p[-2 * step], p2 = q0p[-3 * step];
  const int q0 = q0p[0], q1 = q0p[step], q2 = q0p[2 * step];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  const int ap = std::abs(p2 - p0), aq = std::abs(q2 - q0);
  if (bs < 4) {
    const int tc = tc0 + (ap < beta) + (aq < beta);
    const int delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
    q0p[-step] = Clip1(p0 + delta);
    q0p[0] = Clip1(q0 - delta);
    if (ap < beta) q0p[-2 * step] = static_cast<uint8_t>(p1 + std::clamp((p2 + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1, -tc0, tc0));
    if (aq < beta) q0p[step] = static_cast<uint8_t>(q1 + std::clamp((q2 + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1, -tc0, tc0));
    return;
  }
  const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
  if (ap < beta && strong) {
    const int p3 = q0p[-4 * step];
    q0p[-step] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
    q0p[-2 * step] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
    q0p[-3 * step] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
  } else {
    q0p[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  }
  if (aq < beta && strong) {
    const int q3 = q0p[3 * step];
    q0p[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
    q0p[step] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
    q0p[2 * step] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
  } else {
    q0p[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
  }
}

void qrtCDeblock::FilterChroma(uint8_t* q0p, int step, int bs, int alpha, int beta, int tc0) {
  const int p0 = q0p[-step], p1 = q0p[-2 * step];
  const int q0 = q0p[0], q1 = q0p[step];
  if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) return;
  if (bs < 4) {
    const int tc = tc0 + 1;
    const int delta = std::clamp((((q0 - p0) * 4) + (p1 - q1) + 4) >> 3, -tc, tc);
    q0p[-step] = Clip1(p0 + delta);
    q0p[0] = Clip1(q0 - delta);
    return;
  }
  q0p[-step] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
  q0p[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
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
      for (int i = 0; i < 16; ++i) {
        const int b = s[i >> 2];
        if (!b) continue;
        uint8_t* q0 = dir == 0 ? y + i * ys + 4 * e : y + 4 * e * ys + i;
        FilterLuma(q0, dir == 0 ? 1 : ys, b, ep.alpha, ep.beta, b < 4 ? ep.tc0[b] : 0);
      }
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
        for (int i = 0; i < 8; ++i) {
          const int b = s[i >> 1];
          if (!b) continue;
          uint8_t* q0 = dir == 0 ? c + i * cs + 4 * ce : c + 4 * ce * cs + i;
          FilterChroma(q0, dir == 0 ? 1 : cs, b, ep.alpha, ep.beta, b < 4 ? ep.tc0[b] : 0);
        }
      }
    }
  }
}

}  // namespace ns_avc
