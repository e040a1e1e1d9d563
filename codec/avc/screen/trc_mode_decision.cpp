#include "codec/avc/screen/trc_mode_decision.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_mb_encoder.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr int kTrcLs = qrtCMbEncoder::kLumaStride;
constexpr int kTrcCs = qrtCMbEncoder::kChromaStride;

// Partitions of kinds 0-3: first 4x4 block (column, row) and size in 4x4 blocks.
struct Part {
  int x, y, w, h;
};
constexpr Part kParts[4][4] = {{{0, 0, 4, 4}},
                               {{0, 0, 4, 2}, {0, 2, 4, 2}},
                               {{0, 0, 2, 4}, {2, 0, 2, 4}},
                               {{0, 0, 2, 2}, {2, 0, 2, 2}, {0, 2, 2, 2}, {2, 2, 2, 2}}};
constexpr int kPartCount[4] = {1, 2, 2, 4};

// sub_mb_type of the 8x8 block at 4x4 block (bx, by) that its four vectors ask for: 0 8x8,
// 1 8x4, 2 4x8, 3 4x4.
// A vector as one word: equal vectors, equal words.
uint32_t MvWord(const int16_t mv[2]) {
  uint32_t w;
  std::memcpy(&w, mv, sizeof w);
  return w;
}

int SubMbType(const int16_t (*mv)[2], int bx, int by) {
  auto same = [mv](int a, int b) { return mv[a][0] == mv[b][0] && mv[a][1] == mv[b][1]; };
  const int r = 4 * by + bx;
  const bool rows = same(r, r + 1) && same(r + 4, r + 5);
  const bool cols = same(r, r + 4) && same(r + 1, r + 5);
  return rows && cols ? 0 : rows ? 1 : cols ? 2 : 3;
}

}  // namespace

qrtCTrcScModeDecision* qrtCTrcScModeDecision::Create(qrtCMbEncoder* enc, uint32_t cpu,
                                                     qrtStatus* status) {
  qrtStatus dummy;
  if (!status) status = &dummy;
  *status = 0;
  if (!enc) {
    *status = ns_status::kMdNullParams;
    return nullptr;
  }
  auto* md = new (std::nothrow) qrtCTrcScModeDecision(enc, cpu);
  if (!md) {
    *status = ns_status::kTrcMdNoMemory;
    return nullptr;
  }
  *status = md->InitTools();
  if (qrtFailed(*status)) {
    delete md;
    return nullptr;
  }
  md->Configure(&md->params_);
  return md;
}

qrtStatus qrtCTrcScModeDecision::Decide(int slice_type_index) {
  Start();
  const bool intra_slice = slice_type_index == 2;
  const qrtDecMb* d = hint_.decoded;
  const int kind = hint_.kind;
  if (kind == kQrtTrcStatic && !intra_slice) {
    const qrtStatus s = PrepareInterSearch();
    if (qrtFailed(s)) return s;
    CodeStatic();
    return 0;
  }
  if (!d || kind == kQrtTrcDecideAfresh || kind == kQrtTrcStatic)
    return intra_slice ? DecideI() : DecideP();
  if (kind == kMbI4x4 || kind == kMbI16x16) {
    if (kind == kMbI4x4)
      KeepIntra4x4(*d);
    else
      KeepIntra16x16(*d);
    r_.kind = r_.map_kind = kind;
    for (auto& ref : r_.ref_idx) ref = -1;
    KeepChroma(*d);
    return 0;
  }
  // Text blocks, I_PCM and 8x8 transforms have no counterpart in the output's syntax.
  const bool inter = (kind >= kMbP16x16 && kind <= kMbPSkip) || kind == kQrtTrcSkipAsP16x16;
  if (!inter || intra_slice) return DecideI();
  const qrtStatus s = PrepareInterSearch();
  if (qrtFailed(s)) return s;
  if (KeepInter(*d, kind)) return 0;
  Start();
  return DecideP();
}

void qrtCTrcScModeDecision::KeepIntra16x16(const qrtDecMb& d) {
  const bool a = avail_ & kAvailLeft, b = avail_ & kAvailTop, c = avail_ & kAvailTopLeft;
  int m = d.i16_mode;
  const bool ok = m == 2 || (m == 0 && b) || (m == 1 && a) || (m == 3 && a && b && c);
  if (!ok) m = 2;
  uint8_t* work = enc_->WorkLuma();
  intra_->Predict16x16(work, kTrcLs, m == 2 ? qrtCIntraPred::DcMode16x16(avail_) : m);
  qrtCInterPolate::CopyBlock(work, kTrcLs, r_.pred_y, 16, 16, 16);
  r_.i16_mode = m;
  r_.cbp_luma = 0;
}

void qrtCTrcScModeDecision::KeepIntra4x4(const qrtDecMb& d) {
  const qrtEncMbContext& c = *ctx_;
  const int ss = c.src_stride[0];
  const uint8_t* src = c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * ss + 16 * c.mb_x;
  uint8_t* work = enc_->WorkLuma();
  qrtCEncTransQuant* tq = enc_->TransQuant();
  const qrtEncMbCoeffs& co = *enc_->Coeffs();
  const bool mb_a = avail_ & kAvailLeft, mb_b = avail_ & kAvailTop;
  const bool mb_c = avail_ & kAvailTopRight, mb_d = avail_ & kAvailTopLeft;
  const qrtDecMb* left = mb_a ? &c.mbs[c.mb_addr - 1] : nullptr;
  const qrtDecMb* top = mb_b ? &c.mbs[c.mb_addr - c.width_mbs] : nullptr;
  int8_t raster_mode[16];
  r_.cbp_luma = 0;
  for (int blk = 0; blk < 16; ++blk) {
    const int px = qrtLumaBlockX(blk), py = qrtLumaBlockY(blk);
    const int bx = px / 4, by = py / 4;
    const uint8_t av = qrtIntra4x4Availability(blk, mb_a, mb_b, mb_c, mb_d);
    const int pred_mode = qrtPredictedIntra4x4Mode(bx, by, raster_mode, left, top);
    // The decoded mode, unless the output lacks a neighbour it reads (then DC).
    int m = d.intra_mode[4 * by + bx];
    const bool t = av & kAvailTop, l = av & kAvailLeft, all = t && l && (av & kAvailTopLeft);
    switch (m) {
      case 0:
      case 3:
      case 7:
        if (!t) m = 2;
        break;
      case 1:
      case 8:
        if (!l) m = 2;
        break;
      case 4:
      case 5:
      case 6:
        if (!all) m = 2;
        break;
      case 2:
        break;
      default:
        m = 2;
    }
    uint8_t* at = work + py * kTrcLs + px;
    intra_->Predict4x4(at, kTrcLs, m == 2 ? qrtCIntraPred::DcMode4x4(av) : m, av);
    raster_mode[4 * by + bx] = static_cast<int8_t>(m);
    r_.i4_modes[blk] = static_cast<int8_t>(m);
    r_.prev_flag[blk] = m == pred_mode;
    r_.rem_mode[blk] = static_cast<uint8_t>(m < pred_mode ? m : m - 1);
    tq->CodeIntra4x4Block(blk, src + py * ss + px, ss, at, kTrcLs, qp_);
    enc_->ReconIntra4x4Block(blk, qp_);
    if ((blk & 3) == 3) {
      const int q = blk >> 2;
      for (int k = 4 * q; k < 4 * q + 4; ++k)
        if (co.total_coeff[k]) r_.cbp_luma |= 1 << q;
    }
  }
}

void qrtCTrcScModeDecision::KeepChroma(const qrtDecMb& d) {
  const bool a = avail_ & kAvailLeft, b = avail_ & kAvailTop, c = avail_ & kAvailTopLeft;
  int m = d.chroma_mode;
  const bool ok = m == 0 || (m == 1 && a) || (m == 2 && b) || (m == 3 && a && b && c);
  if (!ok) m = 0;
  for (int p = 0; p < 2; ++p) {
    uint8_t* w = enc_->WorkChroma(p);
    intra_->PredictChroma(w, kTrcCs, m == 0 ? qrtCIntraPred::DcModeChroma(avail_) : m);
    qrtCInterPolate::CopyBlock(w, kTrcCs, r_.pred_c[p], 8, 8, 8);
  }
  r_.chroma_mode = m;
}

bool qrtCTrcScModeDecision::VectorUsable(int x, int y, int w, int h, const int16_t mv[2]) const {
  const qrtEncMbContext& c = *ctx_;
  if (mv[1] >= 4 * params_.max_mv_y || mv[1] < -4 * params_.max_mv_y) return false;
  if (mv[0] >= 8192 || mv[0] < -8192) return false;
  const int X = x + (mv[0] >> 2), Y = y + (mv[1] >> 2);
  // The 6-tap filter reads 2 samples before and 3 after; the margins hold 32.
  if (X < -29 || X + w > c.width + 28 || Y < -29 || Y + h > c.height + 28) return false;
  if (!ref0_map_) return true;
  // Samples the prediction reads from an overlay of the reference: the decoded stream never
  // saw them.
  const int c0 = std::clamp((X - 3) >> 4, 0, c.width_mbs - 1);
  const int c1 = std::clamp((X + w + 2) >> 4, 0, c.width_mbs - 1);
  const int r0 = std::clamp((Y - 3) >> 4, 0, c.height_mbs - 1);
  const int r1 = std::clamp((Y + h + 2) >> 4, 0, c.height_mbs - 1);
  for (int r = r0; r <= r1; ++r)
    for (int col = c0; col <= c1; ++col)
      if (ref0_map_[r * c.width_mbs + col] >= 2) return false;
  return true;
}

bool qrtCTrcScModeDecision::KeepInter(const qrtDecMb& d, int kind) {
  if (!found_first_ref_) return false;
  const qrtEncMbContext& c = *ctx_;
  const bool skip = kind == kMbPSkip;
  int k = kind;
  if (k == kMbPSkip || k == kQrtTrcSkipAsP16x16) k = kMbP16x16;
  if (k == kMbP8x8Ref0) k = kMbP8x8;
  if (k < kMbP16x16 || k > kMbP8x8) return false;
  uint32_t refs;
  static_assert(sizeof d.ref_idx == sizeof refs);
  std::memcpy(&refs, d.ref_idx, sizeof refs);
  if (refs != 0) return false;
  // The motion partitions in syntax order; an 8x8 block is split as finely as its decoded
  // vectors differ.
  Part parts[16];
  int n = 0;
  int sub[4] = {};
  for (int p = 0; p < kPartCount[k]; ++p) {
    const Part& pt = kParts[k][p];
    if (k != kMbP8x8) {
      parts[n++] = pt;
      continue;
    }
    sub[p] = SubMbType(d.mv, pt.x, pt.y);
    const int w = sub[p] == 0 || sub[p] == 1 ? 2 : 1, h = sub[p] == 0 || sub[p] == 2 ? 2 : 1;
    for (int y = 0; y < 2; y += h)
      for (int x = 0; x < 2; x += w) parts[n++] = {pt.x + x, pt.y + y, w, h};
  }
  for (int p = 0; p < n; ++p) {
    const Part& pt = parts[p];
    const int r0 = 4 * pt.y + pt.x;
    const uint32_t v = MvWord(d.mv[r0]);
    // Partitions of 16x8 and larger carry one vector: a decoded macroblock whose blocks differ
    // inside one of them is searched again.
    if (pt.w == 4 && pt.h == 4) {
      uint32_t differ = 0;
      for (int i = 0; i < 16; ++i) differ |= MvWord(d.mv[i]) ^ v;
      if (differ) return false;
    } else {
      for (int y = pt.y; y < pt.y + pt.h; ++y)
        for (int x = pt.x; x < pt.x + pt.w; ++x)
          if (MvWord(d.mv[4 * y + x]) != v) return false;
    }
    if (!VectorUsable(16 * c.mb_x + 4 * pt.x, 16 * c.mb_y + 4 * pt.y, 4 * pt.w, 4 * pt.h, d.mv[r0]))
      return false;
  }
  // The partitions cover the macroblock: every vector below is written before it is read.
  cur_ref_[0] = cur_ref_[1] = cur_ref_[2] = cur_ref_[3] = -1;
  std::memset(r_.ref_idx, 0, sizeof r_.ref_idx);
  int b8_prev = -1;
  for (int p = 0; p < n; ++p) {
    const Part& pt = parts[p];
    const int r0 = 4 * pt.y + pt.x;
    const int b8 = (pt.y / 2) * 2 + pt.x / 2;
    if (b8 != b8_prev) {
      // The sub-partitions of a new 8x8 block see the earlier ones of that block only.
      sub_done_ = 0;
      b8_prev = b8;
    }
    int16_t mvp[2];
    MvPred(pt.x, pt.y, pt.w, pt.h, 0, mvp);
    r_.mvd[p][0] = static_cast<int16_t>(d.mv[r0][0] - mvp[0]);
    r_.mvd[p][1] = static_cast<int16_t>(d.mv[r0][1] - mvp[1]);
    const uint32_t v = MvWord(d.mv[r0]);
    if (pt.w == 4 && pt.h == 4) {
      for (int i = 0; i < 16; ++i) {
        std::memcpy(cur_mv_[i], &v, sizeof v);
        std::memcpy(r_.mv[i], &v, sizeof v);
      }
      sub_done_ = 0xffff;
    } else {
      const unsigned row_bits = ((1u << pt.w) - 1) << pt.x;
      for (int y = pt.y; y < pt.y + pt.h; ++y) {
        for (int x = pt.x; x < pt.x + pt.w; ++x) {
          std::memcpy(cur_mv_[4 * y + x], &v, sizeof v);
          std::memcpy(r_.mv[4 * y + x], &v, sizeof v);
        }
        sub_done_ = static_cast<uint16_t>(sub_done_ | row_bits << (4 * y));
      }
    }
    // The 8x8 blocks the partition lies in (corners: one, two or four blocks).
    const int x0 = pt.x / 2, x1 = (pt.x + pt.w - 1) / 2, y0 = pt.y / 2, y1 = (pt.y + pt.h - 1) / 2;
    cur_ref_[2 * y0 + x0] = cur_ref_[2 * y0 + x1] = cur_ref_[2 * y1 + x0] = cur_ref_[2 * y1 + x1] = 0;
    PredictLumaBlock(pt.x, pt.y, pt.w, pt.h, d.mv[r0], r_.pred_y, 16);
    PredictChromaBlock(pt.x, pt.y, pt.w, pt.h, d.mv[r0]);
  }
  sub_done_ = 0;
  std::memcpy(r_.sub_type, sub, sizeof sub);
  r_.kind = r_.map_kind = k;
  r_.mvd_count = n;
  SkipMv(r_.skip_mv);
  // A skip stays a skip only where the output predicts the same vector.
  if (skip && r_.mv[0][0] == r_.skip_mv[0] && r_.mv[0][1] == r_.skip_mv[1])
    r_.kind = r_.map_kind = kMbPSkip;
  return true;
}

void qrtCTrcScModeDecision::CodeStatic() {
  // The partitions cover the macroblock: every vector below is written before it is read.
  for (int& r : cur_ref_) r = -1;
  std::memset(r_.mv, 0, sizeof r_.mv);
  std::memset(r_.ref_idx, 0, sizeof r_.ref_idx);
  int16_t mvp[2];
  MvPred(0, 0, 4, 4, 0, mvp);
  r_.mvd[0][0] = static_cast<int16_t>(-mvp[0]);
  r_.mvd[0][1] = static_cast<int16_t>(-mvp[1]);
  r_.mvd_count = 1;
  r_.kind = kMbP16x16;
  // No residual: the encoder codes the co-located samples as they are.
  r_.map_kind = kQrtMbStaticBackground;
  PredictInterLuma(kMbP16x16, r_.mv, r_.pred_y, 16);
  PredictInterChroma(r_.mv, kMbP16x16);
  SkipMv(r_.skip_mv);
}

}  // namespace ns_avc
