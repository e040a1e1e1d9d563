/*
 * Chooses how one H.264 macroblock is coded: skip, inter partitions, intra 16x16 and intra 4x4 are
 * weighed by distortion plus lambda times bits, and the winner with its prediction is left in r_.
 * A decision begins with Start, which takes QP, lambda and neighbour availability from the
 * encoder's context and drops the cached neighbour data. Inter searches leave vectors, references
 * and costs per partition kind in the part_ arrays and jobs_, and a Commit method then turns one
 * kind into the result. Partitions have to be handled in order, since vector prediction reads the
 * earlier ones from cur_mv_ and cur_ref_. The skip prediction waits in tmp_y_ and tmp_c_ until
 * CommitSkip takes it or the chroma search overwrites tmp_c_.
 */
#include "codec/avc/encoder/qrt_mode_decision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_half_planes.h"
#include "codec/avc/encoder/qrt_mb_encoder.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr int kLs = qrtCMbEncoder::kLumaStride;
constexpr int kCs = qrtCMbEncoder::kChromaStride;

// ue(v) length of small mode numbers.
constexpr int kUeLen[4] = {1, 3, 3, 5};

// qrtIntra4x4Availability of every block for each set of neighbouring macroblocks (bit 0 left,
// 1 top, 2 top-right, 3 top-left).
struct Intra4x4AvailTable {
  uint8_t av[16][16];
};
constexpr Intra4x4AvailTable kIntra4x4Avail = [] {
  Intra4x4AvailTable t{};
  for (int m = 0; m < 16; ++m)
    for (int blk = 0; blk < 16; ++blk)
      t.av[m][blk] = qrtIntra4x4Availability(blk, m & 1, m & 2, m & 4, m & 8);
  return t;
}();

// Partitions of kinds 0-3: first 4x4 block (column, row) and size in 4x4 blocks.
struct Part {
  int x, y, w, h;
};
// The row is the macroblock kind itself: 16x16, 16x8, 8x16, 8x8. Callers index with the kind
// constants, so the row order must follow their numbers, and kind 4 has to be mapped to 3 before
// it gets here. Unused entries stay zero and are kept out by kPartCount.
constexpr Part kParts[4][4] = {{{0, 0, 4, 4}},
                               {{0, 0, 4, 2}, {0, 2, 4, 2}},
                               {{0, 0, 2, 4}, {2, 0, 2, 4}},
                               {{0, 0, 2, 2}, {2, 0, 2, 2}, {0, 2, 2, 2}, {2, 2, 2, 2}}};
constexpr int kPartCount[4] = {1, 2, 2, 4};

// One vector into every 4x4 block of a partition (raster 4x4 grid), half a row per copy.
void FillVector(int16_t (*grid)[2], const Part& pt, int16_t x, int16_t y) {
  // The vector is stored twice so that one copy covers two blocks, the narrowest partition here.
  // The right half of 8x16, {2, 0, 2, 4}, takes one copy in each of four rows; a partition four
  // blocks wide takes a second copy per row.
  const int16_t pair[4] = {x, y, x, y};
  for (int r = pt.y; r < pt.y + pt.h; ++r) {
    int16_t(*row)[2] = grid + 4 * r + pt.x;
    std::memcpy(row, pair, sizeof pair);
    if (pt.w == 4) std::memcpy(row + 2, pair, sizeof pair);
  }
}

// One reference into every 8x8 block of a partition (partitions start and end on 8x8 blocks).
void FillReference(int refs[4], const Part& pt, int ref) {
  // pt.y is 0 or 2, which already equals twice the 8x8 row, so only the column is halved. The last
  // 8x8 partition, {2, 2, 2, 2}, gives 2 + 1 = 3.
  const int first = pt.y + pt.x / 2;
  refs[first] = ref;
  if (pt.w == 4) refs[first + 1] = ref;
  if (pt.h == 4) refs[first + 2] = ref;
  if (pt.w == 4 && pt.h == 4) refs[first + 3] = ref;
}

// The larger of min(a, b) and min(max(a, b), c) is the middle value: for 3, 9, 5 it is max(3,
// min(9, 5)) = 5.
int Median(int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

}  // namespace

qrtCModeDecision::qrtCModeDecision(qrtCMbEncoder* enc, uint32_t cpu)
    : enc_(enc), ctx_(enc->Context()), cpu_(cpu) {}

qrtCModeDecision::~qrtCModeDecision() = default;

// Returns an object whose tools all exist, or null with the reason in the status. A null status
// pointer is allowed: the code then goes to a local dummy, so the rest can write without testing.
qrtCModeDecision* qrtCModeDecision::Create(qrtCMbEncoder* enc, uint32_t cpu, qrtStatus* status) {
  qrtStatus dummy;
  if (!status) status = &dummy;
  *status = 0;
  if (!enc) {
    *status = ns_status::kMdNullParams;
    return nullptr;
  }
  qrtCModeDecision* md = new (std::nothrow) qrtCModeDecision(enc, cpu);
  if (!md) {
    *status = ns_status::kMdNoMemory;
    return nullptr;
  }
  *status = md->InitTools();
  if (qrtFailed(*status)) {
    delete md;
    return nullptr;
  }
  // Runs the parameters the object was built with through Configure, because that is where the
  // metric function pointers are taken from dist_. A later Configure call replaces them.
  md->Configure(&md->params_);
  return md;
}

// The motion search is created last because it is handed the raw distortion and interpolation
// pointers, so both must exist by then.
qrtStatus qrtCModeDecision::InitTools() {
  intra_.reset(qrtCIntraPred::Create(cpu_));
  interp_.reset(qrtCInterPolate::Create(cpu_));
  dist_.reset(qrtCDistortion::Create(cpu_));
  if (!intra_ || !interp_ || !dist_) return ns_status::kMdInitFailed;
  qrtStatus s = 0;
  me_.reset(qrtCMotionEstimate::Create(&s, dist_.get(), interp_.get(), cpu_));
  // A failure code reported by the motion search itself is passed on; the general code stands in
  // when it returned null without one.
  if (!me_) return qrtFailed(s) ? s : ns_status::kMdInitFailed;
  return 0;
}

// The checks come before the copy, so a rejected set leaves the old parameters and function
// pointers in force. Metric level 3 selects SATD for the intra and skip costs, levels 1 and 2
// select SAD.
qrtStatus qrtCModeDecision::Configure(const qrtMbCodingParams* params) {
  if (!params) return ns_status::kMdNullParams;
  if (params->complexity_level < 1 || params->complexity_level > 4) return ns_status::kMdLevelRange;
  if (params->metric_level < 1 || params->metric_level > 3) return ns_status::kMdMetricRange;
  params_ = *params;
  const bool satd = params_.metric_level == 3;
  intra16_ = satd ? dist_->qrtIntra16x16Satd : dist_->qrtIntra16x16Sad;
  chroma_ = satd ? dist_->qrtIntraChromaSatd : dist_->qrtIntraChromaSad;
  dc_h_v_hu_ = satd ? dist_->qrtIntra4x4DcHVHuSatd : dist_->qrtIntra4x4DcHVHuSad;
  ddr_vr_hd_ = satd ? dist_->qrtIntra4x4DdrVrHdSatd : dist_->qrtIntra4x4DdrVrHdSad;
  ddl_vl_ = satd ? dist_->qrtIntra4x4DdlVlSatd : dist_->qrtIntra4x4DdlVlSad;
  // There is no SAD form of the nine-mode search, so the pointer is null below metric level 3.
  // DecideIntra4x4 tests it and otherwise uses the three grouped kernels.
  all_4x4_ = satd ? dist_->qrtIntra4x4AllSatd : nullptr;
  if (params_.metric_level == 3) {
    cost16_ = dist_->qrtSatd16x16U;
    cost8_ = dist_->qrtSatd8x8U;
    cost4_ = dist_->qrtSatd4x4U;
  } else {
    cost16_ = dist_->qrtSad16x16U;
    cost8_ = dist_->qrtSad8x8U;
    cost4_ = dist_->qrtSad4x4U;
  }
  // The search functions must follow the same metric level as the costs above, since inter and
  // intra costs are compared directly.
  return me_->SelectSearch(params_.metric_level);
}

int qrtCModeDecision::Metric16x16(const uint8_t* a, int as, const uint8_t* b, int bs) const {
  return cost16_(a, as, b, bs);
}

// Every decision must begin here. Besides the result it resets what was derived from the
// neighbours of the previous macroblock.
void qrtCModeDecision::Start() {
  qp_ = std::clamp(ctx_->qp, 0, 51);
  lambda_ = kQrtLambdaByQp[qp_];
  avail_ = ctx_->avail;
  // These flags guard cached values that hold for one macroblock only. If one stayed set, the skip
  // prediction, skip vector or neighbour vectors of the previous macroblock would be used for this
  // one.
  skip_pred_held_ = false;
  skip_mv_known_ = false;
  nb16_known_ = false;
  r_.colocated = false;
  r_.kind = kMbI16x16;
  r_.map_kind = kMbI16x16;
  r_.cost = 0;
  r_.skip_sad = 0;
  r_.cbp_luma = 0;
  r_.mvd_count = 0;
  std::memset(r_.ref_idx, 0, sizeof r_.ref_idx);
  std::memset(r_.mv, 0, sizeof r_.mv);
  // Mode 2 is DC, the mode that H.264 mode prediction also assumes for an available neighbour not
  // coded as intra 4x4.
  std::memset(r_.i4_modes, 2, sizeof r_.i4_modes);
  std::memset(r_.sub_type, 0, sizeof r_.sub_type);
}

// ---------------------------------------------------------------------------------------------
// Intra.

int qrtCModeDecision::DecideIntra16x16() {
  // Returns the lowest cost and leaves the mode in r_.i16_mode and its samples in r_.pred_y. The
  // predictors read the column left of the work area and the row above it, so the encoder must
  // have placed the neighbouring samples there beforehand.
  const qrtEncMbContext& c = *ctx_;
  const uint8_t* src =
      c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * c.src_stride[0] + 16 * c.mb_x;
  uint8_t* work = enc_->WorkLuma();
  const bool a = avail_ & kAvailLeft, b = avail_ & kAvailTop, d = avail_ & kAvailTopLeft;
  int modes[4], n = 0;
  if (params_.forced_kind == kMbI16x16 && params_.forced_mode >= 0) {
    // The mask keeps a forced mode within 0..3. A mode whose neighbours are missing is replaced by
    // DC, which works without any: forced plane (3) without the top-left macroblock becomes 2.
    const int m = params_.forced_mode & 3;
    const bool ok = m == 2 || (m == 0 && b) || (m == 1 && a) || (m == 3 && a && b && d);
    modes[n++] = ok ? m : 2;
  } else if (a && b) {
    modes[n++] = 0;
    modes[n++] = 1;
    modes[n++] = 2;
    if (d) modes[n++] = 3;
  } else {
    // One neighbour or none: DC from what there is first, so that it wins a tie.
    modes[n++] = 2;
    if (b) modes[n++] = 0;
    if (a) modes[n++] = 1;
  }
  int best = INT_MAX;
  int first = 0;
  // Of the lists built above, only the one for both neighbours starts with modes 0 and 1, so this
  // test singles it out. A forced mode has n = 1, and the other list starts with DC.
  if (n > 2 && modes[0] == 0 && modes[1] == 1) {
    // Vertical, horizontal and DC predicted and costed together; plane (if any) after them.
    int cost[3] = {lambda_ * kUeLen[0], lambda_ * kUeLen[1], lambda_ * kUeLen[2]};
    // The cost array goes in holding the mode bits times lambda (with lambda 10: 10, 30, 30) and
    // is read back as the totals. The kernel writes the winning prediction straight to pred_y.
    const int m = intra16_(r_.pred_y, 16, src, c.src_stride[0], work - 1, kLs, work - kLs, cost);
    best = cost[m];
    r_.i16_mode = m;
    first = 3;
  }
  for (int i = first; i < n; ++i) {
    const int m = modes[i];
    // DC has variants for the neighbours that exist, so the mode number is translated for the
    // predictor while i16_mode keeps the plain 2.
    intra_->Predict16x16(work, kLs, m == 2 ? qrtCIntraPred::DcMode16x16(avail_) : m);
    const int cost = Metric16x16(src, c.src_stride[0], work, kLs) + lambda_ * kUeLen[m];
    // The strict comparison lets the earlier candidate win a tie, which gives the order of the
    // list its meaning.
    if (cost < best) {
      best = cost;
      r_.i16_mode = m;
      // The winner is copied out at once because the next candidate is predicted into the same
      // work area.
      qrtCInterPolate::CopyBlock(work, kLs, r_.pred_y, 16, 16, 16);
    }
  }
  return best;
}

int qrtCModeDecision::DecideIntra4x4(int budget) {
  // Blocks are handled in coding order, and each is transformed and reconstructed before the next,
  // because later blocks predict from its decoded samples. A search that runs to the end therefore
  // leaves finished coefficients and reconstruction in the encoder. The budget is the cost to
  // beat: once it is reached the result is INT_MAX and the remaining blocks are not examined.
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
  // The four flags form the row number: left, top and top-left without top-right is 1 + 2 + 8 =
  // 11.
  const uint8_t* block_avail = kIntra4x4Avail.av[mb_a | mb_b << 1 | mb_c << 2 | mb_d << 3];
  int8_t raster_mode[16];
  // The sum starts with a fixed charge of 24 lambda, so intra 4x4 must beat the other kinds by
  // more than its block costs alone show. With lambda 10 it begins at 240.
  int running = 24 * lambda_;
  r_.cbp_luma = 0;
  const int forced = params_.forced_kind == kMbI4x4 ? params_.forced_mode : -1;
  for (int blk = 0; blk < 16; ++blk) {
    const int px = qrtLumaBlockX(blk), py = qrtLumaBlockY(blk);
    const int bx = px / 4, by = py / 4;
    const uint8_t av = block_avail[blk];
    // The predicted mode comes from the modes of the blocks to the left and above. Inside the
    // macroblock these are read from raster_mode, so an entry must be written before later blocks
    // ask for it.
    const int pred_mode = qrtPredictedIntra4x4Mode(bx, by, raster_mode, left, top);
    const bool t = av & kAvailTop, l = av & kAvailLeft, all = t && l && (av & kAvailTopLeft);
    // Tells whether the samples a forced mode reads exist: modes 0, 3 and 7 need the row above, 1
    // and 8 the left column, 4 to 6 both and the corner. DC passes without neighbours.
    auto allowed = [&](int m) {
      switch (m) {
        case 0:
        case 3:
        case 7:
          return t;
        case 1:
        case 8:
          return l;
        case 4:
        case 5:
        case 6:
          return all;
        default:
          return true;
      }
    };
    uint8_t* at = work + py * kLs + px;
    const uint8_t* s = src + py * ss + px;
    int best = INT_MAX, best_mode = 2;
    alignas(16) uint8_t best_pred[16];
    // Mode bits: one for the predicted mode, four for any other.
    const int rate_other = 4 * lambda_;
    auto rate = [&](int m) { return m == pred_mode ? lambda_ : rate_other; };
    // Candidates arrive as one word, cost in the upper 16 bits and mode in the lower: cost 300
    // with mode 1 is 300 x 65536 + 1 = 19660801. A block cost must therefore stay below 65536.
    // Equal costs keep the earlier candidate.
    auto take = [&](uint32_t packed, const uint8_t* pred) {
      const int cost = static_cast<int>(packed >> 16), mode = static_cast<int>(packed & 0xffff);
      if (cost < best) {
        best = cost;
        best_mode = mode;
        std::memcpy(best_pred, pred, 16);
      }
    };
    // Handles one mode where the grouped kernels cannot be used. It predicts in the work area
    // itself, so that area holds the last mode tried rather than the best until the winner is
    // copied back below.
    auto single = [&](int m) {
      intra_->Predict4x4(at, kLs, m == 2 ? qrtCIntraPred::DcMode4x4(av) : m, av);
      alignas(16) uint8_t p[16];
      for (int y = 0; y < 4; ++y) std::memcpy(p + 4 * y, at + y * kLs, 4);
      take((static_cast<uint32_t>(cost4_(s, ss, p, 4) + rate(m)) << 16) | static_cast<uint32_t>(m),
           p);
    };
    if (forced >= 0) {
      single(allowed(forced) ? forced : 2);
    } else if (all_4x4_ && all && (av & kAvailTopRight)) {
      // Every neighbour: the nine modes in one search (the groups below in their order).
      alignas(16) uint8_t p[16];
      take(all_4x4_(p, s, ss, at - 1, kLs, at - kLs, av, pred_mode, lambda_), p);
    } else if (t && l) {
      // Candidates in the order DC, H, V, HU, then DDL, VL (with the top-right), then DDR, VR,
      // HD (with the top-left); a later group must be strictly cheaper.
      alignas(16) uint8_t p[16];
      // The rates must stand in the order in which the kernel tries its modes, DC, H, V, HU, or a
      // mode would be charged another one's bits.
      const int r4[4] = {rate(2), rate(1), rate(0), rate(8)};
      take(dc_h_v_hu_(p, 4, s, ss, at - 1, kLs, at - kLs, r4), p);
      if (av & kAvailTopRight) {
        const int r2[2] = {rate(3), rate(7)};
        take(ddl_vl_(p, 4, s, ss, at - kLs, av, r2), p);
      }
      if (all) {
        const int r3[3] = {rate(4), rate(5), rate(6)};
        take(ddr_vr_hd_(p, 4, s, ss, at - 1, kLs, at - kLs, at - kLs - 1, r3), p);
      }
    } else if (t) {
      // Without the left column only DC, vertical and the two modes that run along the upper row
      // remain.
      single(2);
      single(0);
      if (av & kAvailTopRight) {
        alignas(16) uint8_t p[16];
        const int r2[2] = {rate(3), rate(7)};
        take(ddl_vl_(p, 4, s, ss, at - kLs, av, r2), p);
      }
    } else {
      single(2);
      if (l) {
        single(1);
        single(8);
      }
    }
    // Coding takes the prediction from the work area and reconstruction builds on it there, so the
    // winner must be put back first; the candidates may have left another mode's samples.
    for (int y = 0; y < 4; ++y) std::memcpy(at + y * kLs, best_pred + 4 * y, 4);
    raster_mode[4 * by + bx] = static_cast<int8_t>(best_mode);
    r_.i4_modes[blk] = static_cast<int8_t>(best_mode);
    r_.prev_flag[blk] = best_mode == pred_mode;
    // The sent mode number leaves out the predicted mode, so larger modes move down by one. With
    // predicted mode 4, mode 2 is sent as 2 and mode 7 as 6. If the mode equals the prediction,
    // prev_flag says so and this value is not used by the syntax.
    r_.rem_mode[blk] = static_cast<uint8_t>(best_mode < pred_mode ? best_mode : best_mode - 1);
    running += best;
    // Block costs are not negative, so the sum can only grow and a search that reaches the budget
    // cannot win. Testing before the transform saves coding this block, but the modes and coded
    // bits of earlier blocks stay in r_.
    if (running >= budget) return INT_MAX;
    tq->CodeIntra4x4Block(blk, s, ss, at, kLs, qp_);
    enc_->ReconIntra4x4Block(blk, qp_);
    // After the fourth block of an 8x8 quadrant its luma bit is settled. Block 7 closes quadrant
    // 1: blocks 4 to 7 are looked at, and one non-zero count among them sets bit 1.
    if ((blk & 3) == 3) {
      const int q = blk >> 2;
      for (int k = 4 * q; k < 4 * q + 4; ++k)
        if (co.total_coeff[k]) r_.cbp_luma |= 1 << q;
    }
  }
  return running;
}

// Picks one chroma mode for both planes by their summed cost. The numbering differs from luma: 0
// is DC, 1 horizontal, 2 vertical, 3 plane. The cost is not returned or added to r_.cost, so
// chroma has no say in the choice of the macroblock kind.
void qrtCModeDecision::DecideChroma() {
  const qrtEncMbContext& c = *ctx_;
  const bool a = avail_ & kAvailLeft, b = avail_ & kAvailTop, d = avail_ & kAvailTopLeft;
  const int cs = c.src_stride[1];
  const uint8_t* s[2];
  for (int p = 0; p < 2; ++p)
    s[p] = c.src_pic[1 + p] + static_cast<ptrdiff_t>(c.mb_y) * 8 * cs + 8 * c.mb_x;
  int best = INT_MAX;
  int modes[4], n = 0;
  if (a && b) {
    // DC, horizontal and vertical together.
    int cost[3] = {lambda_ * kUeLen[0], lambda_ * kUeLen[1], lambda_ * kUeLen[2]};
    uint8_t* wu = enc_->WorkChroma(0);
    uint8_t* wv = enc_->WorkChroma(1);
    const int m = chroma_(&r_.pred_c[0][0], s[0], cs, s[1], cs, wu - 1, kCs, wv - 1, kCs, wu - kCs,
                          wv - kCs, cost);
    best = cost[m];
    r_.chroma_mode = m;
    // Plane also reads the corner sample, so it needs the top-left macroblock and is tried apart
    // from the other three.
    if (d) modes[n++] = 3;
  } else {
    // DC goes first so that it wins a tie, and the directional modes follow only where their
    // neighbour exists.
    modes[n++] = 0;
    if (a) modes[n++] = 1;
    if (b) modes[n++] = 2;
  }
  if (n > 0) skip_pred_held_ = false;  // tmp_c_ takes the candidates
  for (int i = 0; i < n; ++i) {
    const int m = modes[i];
    int cost = lambda_ * kUeLen[m];
    for (int p = 0; p < 2; ++p) {
      uint8_t* w = enc_->WorkChroma(p);
      intra_->PredictChroma(w, kCs, m == 0 ? qrtCIntraPred::DcModeChroma(avail_) : m);
      cost += cost8_(s[p], cs, w, kCs);
      // Both planes are kept in tmp_c_ until their common cost is known; pred_c is replaced only
      // when the pair wins.
      qrtCInterPolate::CopyBlock(w, kCs, tmp_c_[p], 8, 8, 8);
    }
    if (cost < best) {
      best = cost;
      r_.chroma_mode = m;
      std::memcpy(r_.pred_c, tmp_c_, sizeof r_.pred_c);
    }
  }
}

// Marks the macroblock as intra once its luma has won, and only then searches chroma, so that work
// is spent once. Vectors and mvd_count are left alone: a caller that replaces a committed inter
// result must clear them first.
void qrtCModeDecision::CommitIntra(int kind) {
  r_.kind = kind;
  r_.map_kind = kind;
  for (auto& ref : r_.ref_idx) ref = -1;
  DecideChroma();
}

int qrtCModeDecision::TryIntraNxN(int best) {
  const int cost = DecideIntra4x4(best);
  return cost;
}

// ---------------------------------------------------------------------------------------------
// Inter.

qrtStatus qrtCModeDecision::PrepareInterSearch() {
  const qrtEncMbContext& c = *ctx_;
  // Inter search needs at least one active reference, and each active one must be in state 2 with
  // a luma plane. Testing here lets the search and prediction code below use c.refs without
  // further checks.
  if (!c.refs || c.num_ref_idx_l0_active < 1) return ns_status::kMdBadReference;
  for (int i = 0; i < c.num_ref_idx_l0_active; ++i)
    if (c.refs[i].state != 2 || !c.refs[i].plane[0]) return ns_status::kMdBadReference;
  const int r = std::max(1, params_.search_range);
  // The vertical range is also held one whole sample inside the vector limit, but is at least 1.
  const int ry = std::min(r, std::max(1, params_.max_mv_y - 1));
  // A 16x16 block may start at most 13 samples before the picture's left or top edge and 3 samples
  // before its right or bottom edge. With a range of 16, column 0 gets -13 as its left bound;
  // column 3 of a 64-wide picture gets 64 - 48 - 3 = 13 as its right bound.
  range_[0] = static_cast<int16_t>(std::max(-r, -16 * c.mb_x - 13));
  range_[1] = static_cast<int16_t>(std::min(r, c.width - 16 * c.mb_x - 3));
  range_[2] = static_cast<int16_t>(std::max(-ry, -16 * c.mb_y - 13));
  range_[3] = static_cast<int16_t>(std::min(ry, c.height - 16 * c.mb_y - 3));
  return 0;
}

void qrtCModeDecision::MvPred(int bx, int by, int bw, int bh, int ref, int16_t mvp[2]) const {
  // The whole macroblock depends on other macroblocks only and uses the cached neighbours. Smaller
  // partitions also read cur_mv_ and cur_ref_, so the partitions before them must already be
  // filled in.
  if (bw == 4 && bh == 4)
    PredictMv(Neighbours16x16(), bx, by, bw, bh, ref, mvp);
  else
    PredictMv(FetchNeighbours(bx, by, bw), bx, by, bw, bh, ref, mvp);
}

qrtCModeDecision::MvNeighbours qrtCModeDecision::FetchNeighbours(int bx, int by, int bw) const {
  // The current macroblock's partitions decided so far are in cur_ (raster 4x4) with their 8x8
  // block order; other positions come from the records of the neighbouring macroblocks.
  const qrtEncMbContext& c = *ctx_;
  const int cur_b8 = (by / 2) * 2 + bx / 2;
  // The 4x4 block at (x, y) relative to the macroblock (x -1..4, y -1..3).
  auto get = [&](int x, int y) __attribute__((always_inline)) {
    MvNb n;
    if (x >= 0 && x < 4 && y >= 0 && y < 4) {
      const int b8 = (y / 2) * 2 + x / 2;
      // Blocks later in coding order count as unavailable, and within the same 8x8 block the bits
      // of sub_done_ decide. Partitions of kinds 0-3 start on 8x8 corners, so their neighbours
      // always fall in a different 8x8 block.
      if (b8 > cur_b8 || (b8 == cur_b8 && !((sub_done_ >> (4 * y + x)) & 1))) return n;
      n.avail = true;
      n.ref = cur_ref_[b8];
      n.mv[0] = cur_mv_[4 * y + x][0];
      n.mv[1] = cur_mv_[4 * y + x][1];
      return n;
    }
    // What lies to the right on the macroblock's own rows is coded later. The second 16x8
    // partition asks for (4, 1) as its top-right neighbour and so falls back to the top-left one.
    if (x >= 4 && y >= 0) return n;
    const qrtDecMb* m = nullptr;
    int rx = x, ry = y;
    if (x < 0 && y < 0) {
      if (avail_ & kAvailTopLeft) m = &c.mbs[c.mb_addr - c.width_mbs - 1];
      rx = 3;
      ry = 3;
    } else if (x < 0) {
      if (avail_ & kAvailLeft) m = &c.mbs[c.mb_addr - 1];
      rx = 3;
    } else if (x < 4) {
      if (avail_ & kAvailTop) m = &c.mbs[c.mb_addr - c.width_mbs];
      ry = 3;
    } else {
      if (avail_ & kAvailTopRight) m = &c.mbs[c.mb_addr - c.width_mbs + 1];
      rx = 0;
      ry = 3;
    }
    if (!m) return n;
    n.avail = true;
    // An intra neighbour stays available but keeps the default reference and vector of MvNb. The
    // difference matters: the fallback for the top-right neighbour and the left-only rule in
    // PredictMv test availability, not the reference.
    if (qrtIsIntra(m->kind)) return n;
    // References are stored per 8x8 block, vectors per 4x4 block. For the block above, rx = 0 and
    // ry = 3 give reference (3 / 2) x 2 + 0 = 2 and vector 12.
    n.ref = m->ref_idx[(ry / 2) * 2 + rx / 2];
    n.mv[0] = m->mv[4 * ry + rx][0];
    n.mv[1] = m->mv[4 * ry + rx][1];
    return n;
  };
  MvNeighbours n;
  n.a = get(bx - 1, by);
  n.b = get(bx, by - 1);
  n.c = get(bx + bw, by - 1);
  // The top-left neighbour replaces the top-right one only when that is unavailable; an available
  // intra top-right stays in place.
  if (!n.c.avail) n.c = get(bx - 1, by - 1);
  return n;
}

const qrtCModeDecision::MvNeighbours& qrtCModeDecision::Neighbours16x16() const {
  // The 16x16 neighbours lie wholly in other macroblocks, so they do not change while this one is
  // being decided. They are read once and kept until Start clears the flag.
  if (nb16_known_) return nb16_;
  // FetchNeighbours(0, 0, 4): blocks 3 of the left, 12 of the top and top-right, 15 of the
  // top-left macroblock (raster 4x4 numbers).
  const qrtEncMbContext& c = *ctx_;
  auto from = [&](bool avail, int addr, int blk) __attribute__((always_inline)) {
    MvNb n;
    if (!avail) return n;
    n.avail = true;
    const qrtDecMb& m = c.mbs[addr];
    if (qrtIsIntra(m.kind)) return n;
    // Converts the raster 4x4 number to its 8x8 block: 3 gives 0 + 1 = 1, 12 gives 2 + 0 = 2, 15
    // gives 2 + 1 = 3.
    n.ref = m.ref_idx[(blk / 8) * 2 + (blk % 4) / 2];
    n.mv[0] = m.mv[blk][0];
    n.mv[1] = m.mv[blk][1];
    return n;
  };
  const int top = c.mb_addr - c.width_mbs;
  nb16_.a = from(avail_ & kAvailLeft, c.mb_addr - 1, 3);
  nb16_.b = from(avail_ & kAvailTop, top, 12);
  nb16_.c = (avail_ & kAvailTopRight) ? from(true, top + 1, 12)
                                      : from(avail_ & kAvailTopLeft, top - 1, 15);
  nb16_known_ = true;
  return nb16_;
}

// The H.264 vector predictor, computed from its arguments alone. The rules are tried in order: the
// direction of a 16x8 or 8x16 partition, the left neighbour alone, the single neighbour with the
// same reference, then the median. An encoder that strays from this order no longer agrees with
// the decoder about the vectors.
void qrtCModeDecision::PredictMv(const MvNeighbours& n, int bx, int by, int bw, int bh, int ref,
                                 int16_t mvp[2]) {
  const MvNb& a = n.a;
  const MvNb& b = n.b;
  const MvNb& cc = n.c;
  // Directional predictions of 16x8 and 8x16 partitions.
  if (bw == 4 && bh == 2) {
    // The upper half looks to the top neighbour, the lower half to the left one. If that neighbour
    // uses another reference, the general rules below apply.
    if (by == 0 && b.ref == ref) {
      mvp[0] = static_cast<int16_t>(b.mv[0]);
      mvp[1] = static_cast<int16_t>(b.mv[1]);
      return;
    }
    if (by == 2 && a.ref == ref) {
      mvp[0] = static_cast<int16_t>(a.mv[0]);
      mvp[1] = static_cast<int16_t>(a.mv[1]);
      return;
    }
  } else if (bw == 2 && bh == 4) {
    // The left half looks to the left neighbour, the right half to the top-right one or its
    // replacement.
    if (bx == 0 && a.ref == ref) {
      mvp[0] = static_cast<int16_t>(a.mv[0]);
      mvp[1] = static_cast<int16_t>(a.mv[1]);
      return;
    }
    if (bx == 2 && cc.ref == ref) {
      mvp[0] = static_cast<int16_t>(cc.mv[0]);
      mvp[1] = static_cast<int16_t>(cc.mv[1]);
      return;
    }
  }
  // With only the left neighbour available its vector is taken even if its reference differs.
  if (!b.avail && !cc.avail && a.avail) {
    mvp[0] = static_cast<int16_t>(a.mv[0]);
    mvp[1] = static_cast<int16_t>(a.mv[1]);
    return;
  }
  const int same = (a.ref == ref) + (b.ref == ref) + (cc.ref == ref);
  // Exactly one neighbour with this reference gives its vector directly; with none, two or three
  // the median is used.
  if (same == 1) {
    const MvNb& m = a.ref == ref ? a : b.ref == ref ? b : cc;
    mvp[0] = static_cast<int16_t>(m.mv[0]);
    mvp[1] = static_cast<int16_t>(m.mv[1]);
    return;
  }
  // The median is taken per component, so the result need not be a vector of any neighbour: (4,
  // 0), (8, 2) and (6, -2) give (6, 0).
  mvp[0] = static_cast<int16_t>(Median(a.mv[0], b.mv[0], cc.mv[0]));
  mvp[1] = static_cast<int16_t>(Median(a.mv[1], b.mv[1], cc.mv[1]));
}

void qrtCModeDecision::SkipMv(int16_t mv[2]) const {
  // It depends on the neighbours only: derived once per macroblock (Start forgets it).
  if (!skip_mv_known_) {
    DeriveSkipMv(skip_mv_);
    skip_mv_known_ = true;
  }
  mv[0] = skip_mv_[0];
  mv[1] = skip_mv_[1];
}

void qrtCModeDecision::DeriveSkipMv(int16_t mv[2]) const {
  mv[0] = mv[1] = 0;
  // A missing left or top macroblock makes the skip vector zero, as the standard requires. The
  // decoder derives the vector in the same way, since a skipped macroblock carries none.
  if (!(avail_ & kAvailLeft) || !(avail_ & kAvailTop)) return;
  // A left or top neighbour in reference 0 at the zero vector makes it zero.
  const MvNeighbours& n = Neighbours16x16();
  if (n.a.ref == 0 && n.a.mv[0] == 0 && n.a.mv[1] == 0) return;
  if (n.b.ref == 0 && n.b.mv[0] == 0 && n.b.mv[1] == 0) return;
  PredictMv(n, 0, 0, 4, 4, 0, mv);
}

void qrtCModeDecision::PredictInterLuma(int kind, const int16_t (*mv)[2], uint8_t* dst,
                                        int stride) {
  // Each partition takes the vector of its first 4x4 block, so mv must be a filled raster grid.
  // The references come from r_.ref_idx and must be set before the call.
  for (int p = 0; p < kPartCount[kind]; ++p) {
    const Part& pt = kParts[kind][p];
    PredictLumaBlock(pt.x, pt.y, pt.w, pt.h, mv[4 * pt.y + pt.x], dst, stride);
  }
}

void qrtCModeDecision::PredictLumaBlock(int bx, int by, int bw, int bh, const int16_t mv[2],
                                        uint8_t* dst, int stride) {
  PredictLumaFrom(r_.ref_idx[(by / 2) * 2 + bx / 2], bx, by, bw, bh, mv, dst, stride);
}

void qrtCModeDecision::PredictLumaFrom(int ref_idx, int bx, int by, int bw, int bh,
                                       const int16_t mv[2], uint8_t* dst, int stride) {
  const qrtEncMbContext& c = *ctx_;
  const qrtEncRefPic& ref = c.refs[ref_idx];
  const int px = 16 * c.mb_x + 4 * bx, py = 16 * c.mb_y + 4 * by;
  // Vectors are in quarter samples. The shift rounds down and the mask keeps the remainder, which
  // also holds for negative values: -5 splits into -2 whole samples and 3 quarters, that is -1.25.
  const int x = px + (mv[0] >> 2), y = py + (mv[1] >> 2);
  const ptrdiff_t off = static_cast<ptrdiff_t>(y) * ref.luma_stride + x;
  const uint8_t* at = ref.plane[0] + off;
  uint8_t* d = dst + 4 * by * stride + 4 * bx;
  // Fractions from the half-sample planes where their tiles hold every sample the block reads.
  if (((mv[0] | mv[1]) & 3) && ref.half &&
      ref.half->Ensure(x, y, x + 4 * bw + 1, y + 4 * bh + 1, qrtNeedsCentre(mv[0] & 3, mv[1] & 3))) {
    // The half-plane path may return a pointer to samples that already exist instead of writing to
    // d. The pointer and its stride then describe the result, and the copy below is needed only in
    // that case.
    int got_stride = 0;
    const uint8_t* got = qrtPredictFromHalfPlanes(
        enc_->Kernels(), at, ref.half->Plane(0) + off, ref.half->Plane(1) + off,
        ref.half->Plane(2) + off, ref.luma_stride,
        mv[0] & 3, mv[1] & 3, d, stride, 4 * bw, 4 * bh, &got_stride);
    if (got != d) qrtCInterPolate::CopyBlock(got, got_stride, d, stride, 4 * bw, 4 * bh);
  } else {
    interp_->LumaMc(at, ref.luma_stride, d, stride, mv[0] & 3, mv[1] & 3, 4 * bw, 4 * bh);
  }
  // Weights are applied in place after interpolation, whichever path produced the samples.
  if (ref.weighted)
    enc_->Kernels().weight_offset(d, stride, d, stride, 4 * bw, 4 * bh, ref.luma_log2_denom,
                                  ref.luma_weight, ref.luma_offset);
}

void qrtCModeDecision::PredictInterChroma(const int16_t (*mv)[2], int kind) {
  for (int p = 0; p < kPartCount[kind]; ++p) {
    const Part& pt = kParts[kind][p];
    PredictChromaBlock(pt.x, pt.y, pt.w, pt.h, mv[4 * pt.y + pt.x]);
  }
}

void qrtCModeDecision::PredictChromaBlock(int bx, int by, int bw, int bh, const int16_t mv[2]) {
  PredictChromaFrom(r_.ref_idx[(by / 2) * 2 + bx / 2], bx, by, bw, bh, mv, r_.pred_c);
}

void qrtCModeDecision::PredictChromaFrom(int ref_idx, int bx, int by, int bw, int bh,
                                         const int16_t mv[2], uint8_t (*dst)[64]) {
  const qrtEncMbContext& c = *ctx_;
  const qrtEncRefPic& ref = c.refs[ref_idx];
  const int px = 8 * c.mb_x + 2 * bx, py = 8 * c.mb_y + 2 * by;
  // With 4:2:0 chroma the same vector counts in eighths of a chroma sample. A component of 13 is
  // 3.25 luma samples and splits into 1 whole chroma sample and 5 eighths.
  const int x = px + (mv[0] >> 3), y = py + (mv[1] >> 3);
  for (int pl = 0; pl < 2; ++pl) {
    const uint8_t* at = ref.plane[1 + pl] + static_cast<ptrdiff_t>(y) * ref.chroma_stride + x;
    uint8_t* d = dst[pl] + 2 * by * 8 + 2 * bx;
    interp_->ChromaMc(d, 8, at, ref.chroma_stride, mv[0] & 7, mv[1] & 7, 2 * bw, 2 * bh);
    if (ref.weighted)
      enc_->Kernels().weight_offset(d, 8, d, 8, 2 * bw, 2 * bh, ref.chroma_log2_denom,
                                    ref.chroma_weight[pl], ref.chroma_offset[pl]);
  }
}

void qrtCModeDecision::PredictSkip() {
  // Vectors and references are written before predicting, because PredictInterLuma and
  // PredictInterChroma take the reference index from r_.ref_idx.
  for (auto& v : r_.mv) {
    v[0] = r_.skip_mv[0];
    v[1] = r_.skip_mv[1];
  }
  std::memset(r_.ref_idx, 0, sizeof r_.ref_idx);
  const qrtEncRefPic& ref = ctx_->refs[0];
  if ((r_.skip_mv[0] | r_.skip_mv[1]) == 0 && !ref.weighted) {
    // A zero vector predicts the co-located block as it stands (still screen content).
    const int x = ctx_->mb_x, y = ctx_->mb_y;
    qrtCInterPolate::CopyBlock(ref.Colocated(0, x, y), ref.luma_stride, r_.pred_y, 16, 16, 16);
    for (int p = 0; p < 2; ++p)
      qrtCInterPolate::CopyBlock(ref.Colocated(1 + p, x, y), ref.chroma_stride, r_.pred_c[p], 8,
                                 8, 8);
    return;
  }
  PredictInterLuma(0, r_.mv, r_.pred_y, 16);
  PredictInterChroma(r_.mv, 0);
}

// Tests whether the macroblock can be coded as P skip: the vector must not reach too far out and
// the luma and chroma residuals must quantise to almost nothing. The cost is written only when the
// answer is true, and it covers luma distortion alone because a skip sends no vector.
bool qrtCModeDecision::CheckSkip(int* cost) {
  const qrtEncMbContext& c = *ctx_;
  SkipMv(r_.skip_mv);
  const int x = (r_.skip_mv[0] >> 2) + 16 * c.mb_x, y = (r_.skip_mv[1] >> 2) + 16 * c.mb_y;
  // For a picture 64 wide, x may run from -29 to 76. With the 2 samples before and 3 after the
  // block that the six-tap filter reads, this touches columns -31 to 94 at most, so the reference
  // planes need a border that wide.
  if (x < -29 || x > c.width + 12 || y < -29 || y > c.height + 12) return false;
  // The skip prediction goes to tmp_y_ and tmp_c_ (the result keeps its own); CommitSkip takes
  // it from there while nothing else has used them.
  PredictLumaFrom(0, 0, 0, 4, 4, r_.skip_mv, tmp_y_, 16);
  PredictChromaFrom(0, 0, 0, 4, 4, r_.skip_mv, tmp_c_);
  skip_pred_held_ = true;
  // The vector is remembered along with the samples, so that CommitSkip can tell whether the held
  // prediction still belongs to the vector it commits.
  skip_pred_mv_[0] = r_.skip_mv[0];
  skip_pred_mv_[1] = r_.skip_mv[1];
  const int ss = c.src_stride[0], cs = c.src_stride[1];
  const uint8_t* src = c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * ss + 16 * c.mb_x;
  qrtCEncTransQuant* tq = enc_->TransQuant();
  const int qpc = qrtChromaQp(qp_, c.chroma_qp_index_offset);
  if (!tq->IsLumaSkippable(qp_, src, ss, tmp_y_, 16)) return false;
  for (int p = 0; p < 2; ++p) {
    const uint8_t* s = c.src_pic[1 + p] + static_cast<ptrdiff_t>(c.mb_y) * 8 * cs + 8 * c.mb_x;
    if (!tq->IsChromaSkippable(qpc, s, cs, tmp_c_[p], 8)) return false;
  }
  *cost = Metric16x16(src, ss, tmp_y_, 16);
  return true;
}

// Estimates what a skip should cost here from skipped neighbours, choosing among them as vector
// prediction does: left alone, single matching reference, else median. Neighbours that were not
// skipped count as cost 0, which lowers the estimate and makes the full residual test more likely.
int64_t qrtCModeDecision::PredictNeighbourCostQp(int ref) const {
  const qrtEncMbContext& c = *ctx_;
  const int a = c.mb_addr, w = c.width_mbs;
  // Reference index next to the macroblock's top-left 8x8 block (-2: not available, -1: intra)
  // and the cost rescaled to this QP, counted only for a skipped neighbour.
  struct Nb {
    int ref = -2;
    int64_t cost = 0;
  };
  auto fetch = [&](uint8_t bit, int addr, int block) {
    Nb n;
    if (!(avail_ & bit)) return n;
    const qrtDecMb& m = c.mbs[addr];
    n.ref = qrtIsIntra(m.kind) ? -1 : m.ref_idx[block];
    if (m.kind == kMbPSkip) {
      // floor(1024 x 2^(d / 6)) for QP differences d of -52..52.
      static const auto kScale = [] {
        std::array<int64_t, 105> t{};
        for (int d = -52; d <= 52; ++d)
          t[static_cast<size_t>(d + 52)] =
              static_cast<int64_t>(std::floor(1024.0 * std::exp2(d / 6.0)));
        return t;
      }();
      // Distortion is taken to double every 6 QP steps. A neighbour cost of 100 at QP 26 seen from
      // QP 32 has d = 6 and scale 2048, giving 100 x 2048 >> 10 = 200.
      const int d = std::clamp(qp_ - m.map_qp, -52, 52);
      n.cost = (int64_t{m.cost} * kScale[static_cast<size_t>(d + 52)]) >> 10;
    }
    return n;
  };
  const Nb na = fetch(kAvailLeft, a - 1, 1);
  const Nb nb = fetch(kAvailTop, a - w, 2);
  Nb nc = fetch(kAvailTopRight, a - w + 1, 2);
  if (nc.ref == -2) nc = fetch(kAvailTopLeft, a - w - 1, 3);
  if (na.ref >= 0 && nb.ref < 0 && nc.ref < 0) return na.cost;
  const int matches = (na.ref == ref) + (nb.ref == ref) + (nc.ref == ref);
  if (matches == 1) return na.ref == ref ? na.cost : nb.ref == ref ? nb.cost : nc.cost;
  return std::max(std::min(na.cost, nb.cost), std::min(std::max(na.cost, nb.cost), nc.cost));
}

// CheckSkip for complexity level 2: the prediction is the same, but the residual tests are left
// out when the prediction is already as good as the surroundings suggest.
bool qrtCModeDecision::CheckSkipWithNeighbourCost(int* cost) {
  const qrtEncMbContext& c = *ctx_;
  SkipMv(r_.skip_mv);
  const int x = (r_.skip_mv[0] >> 2) + 16 * c.mb_x, y = (r_.skip_mv[1] >> 2) + 16 * c.mb_y;
  if (x < -29 || x > c.width + 12 || y < -29 || y > c.height + 12) return false;
  PredictLumaFrom(0, 0, 0, 4, 4, r_.skip_mv, tmp_y_, 16);
  PredictChromaFrom(0, 0, 0, 4, 4, r_.skip_mv, tmp_c_);
  skip_pred_held_ = true;
  skip_pred_mv_[0] = r_.skip_mv[0];
  skip_pred_mv_[1] = r_.skip_mv[1];
  const int ss = c.src_stride[0], cs = c.src_stride[1];
  const uint8_t* src = c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * ss + 16 * c.mb_x;
  const uint8_t* src_c[2];
  for (int p = 0; p < 2; ++p)
    src_c[p] = c.src_pic[1 + p] + static_cast<ptrdiff_t>(c.mb_y) * 8 * cs + 8 * c.mb_x;
  // This sum is SAD at every metric level, over luma and both chroma planes. It is stored in
  // r_.skip_sad and compared below with the co-located record's skip_sad, so both must be measured
  // alike.
  const int t = dist_->qrtSad16x16U(src, ss, tmp_y_, 16) +
                dist_->qrtSad8x8U(src_c[0], cs, tmp_c_[0], 8) +
                dist_->qrtSad8x8U(src_c[1], cs, tmp_c_[1], 8);
  r_.skip_sad = t;
  const qrtEncRefPic& ref = c.refs[0];
  const bool col_skip = (ref.pic_type == 0 || ref.pic_type == 4) && ref.mbs &&
                        ColocatedKind() == kMbPSkip;
  // The residual tests run only if t is neither zero nor below the neighbour estimate nor below
  // the co-located skip's SAD. With an estimate of 200, t = 180 is accepted at once, while t = 220
  // is tested unless the co-located skip had a larger SAD.
  const bool test = t != 0 && t >= PredictNeighbourCostQp(0) &&
                    (!col_skip || t >= ref.mbs[c.mb_addr].skip_sad);
  if (test) {
    qrtCEncTransQuant* tq = enc_->TransQuant();
    const int qpc = qrtChromaQp(qp_, c.chroma_qp_index_offset);
    if (!tq->IsLumaSkippable(qp_, src, ss, tmp_y_, 16)) return false;
    for (int p = 0; p < 2; ++p)
      if (!tq->IsChromaSkippable(qpc, src_c[p], cs, tmp_c_[p], 8)) return false;
  }
  *cost = Metric16x16(src, ss, tmp_y_, 16);
  return true;
}

// Searches the partitions of kinds 0-3 one after another and returns their summed cost, or INT_MAX
// as soon as one of them finds no vector. Success leaves vectors, references, differences and cost
// under the kind's index, and the jobs in jobs_ for RefineInter.
int qrtCModeDecision::SearchPartition(int kind) {
  const qrtEncMbContext& c = *ctx_;
  const int ss = c.src_stride[0];
  const int nref = c.num_ref_idx_l0_active;
  int total = 0;
  std::memset(cur_mv_, 0, sizeof cur_mv_);
  // Nothing of this macroblock is decided yet; the partitions of the last search must not be taken
  // for neighbours.
  for (int i = 0; i < 4; ++i) cur_ref_[i] = -1;
  static constexpr int kBlockOf[4] = {0, 1, 2, 3};
  for (int p = 0; p < kPartCount[kind]; ++p) {
    const Part& pt = kParts[kind][p];
    const int px = 4 * pt.x, py = 4 * pt.y;
    const uint8_t* src =
        c.src_pic[0] + static_cast<ptrdiff_t>(16 * c.mb_y + py) * ss + 16 * c.mb_x + px;
    uint32_t best = 0xffffffffu;
    int best_ref = 0;
    int16_t best_mv[2] = {0, 0}, best_mvp[2] = {0, 0};
    // Kind 4 (every reference 0) is searched as kind 3 with reference 0 only, and so is every
    // kind unless the searches look into every reference.
    const int refs = (kind == 3 && part_ref0_) || !params_.every_reference ? 1 : nref;
    // A hint pins the search to one reference and overrides the count above: search_ref_ = 2 runs
    // the loop for ri = 2 only.
    const int ri_first = search_ref_ >= 0 ? search_ref_ : 0;
    const int ri_end = search_ref_ >= 0 ? search_ref_ + 1 : refs;
    // The neighbours are the same for every reference, so they are read once. The predictor made
    // from them depends on the reference and is computed inside the loop.
    const MvNeighbours nb = kind == 0 ? Neighbours16x16() : FetchNeighbours(pt.x, pt.y, pt.w);
    for (int ri = ri_first; ri < ri_end; ++ri) {
      const qrtEncRefPic& ref = c.refs[ri];
      const bool use_weighted = ref.weighted && ref.weighted_luma;
      const uint8_t* plane = use_weighted ? ref.weighted_luma : ref.plane[0];
      const int plane_stride = use_weighted ? ref.weighted_stride : ref.luma_stride;
      // The first search that finds anything runs in the partition's own slot; a later
      // reference searches in spare_job_, copied over only when it wins. Every input is set
      // here: the slots keep what the last search left.
      qrtMeJob& job = best == 0xffffffffu ? jobs_[kind][p] : spare_job_;
      int16_t mvp[2];
      PredictMv(nb, pt.x, pt.y, pt.w, pt.h, ri, mvp);
      job.mvp_x = mvp[0];
      job.mvp_y = mvp[1];
      job.qp = qp_;
      job.block = kBlockOf[kind];
      job.width = 4 * pt.w;
      job.height = 4 * pt.h;
      job.src = src;
      job.src_stride = ss;
      job.origin =
          plane + static_cast<ptrdiff_t>(16 * c.mb_y + py) * plane_stride + 16 * c.mb_x + px;
      job.origin_stride = plane_stride;
      if (!use_weighted && ref.half) {
        // The half-sample planes share the luma plane's layout, so one offset serves all three.
        // They are built from unweighted samples and therefore are not used when the search runs
        // on the weighted plane.
        const ptrdiff_t at = job.origin - ref.plane[0];
        for (int k = 0; k < 3; ++k) job.half[k] = ref.half->Plane(k) + at;
        job.planes = ref.half;
        job.pos_x = 16 * c.mb_x + px;
        job.pos_y = 16 * c.mb_y + py;
      } else {
        job.planes = nullptr;
      }
      // The box of readable vectors is the search range, vertically as far as the level allows
      // where the reference has shifts to follow (the line searches keep the range).
      int box[4] = {range_[0], range_[1], range_[2], range_[3]};
      if (ref.shifts.count > 0) {
        const int ry = std::max(1, params_.max_mv_y - 1);
        box[2] = std::min<int>(box[2], std::max(-ry, -16 * c.mb_y - 13));
        box[3] = std::max<int>(box[3], std::min(ry, c.height - 16 * c.mb_y - 3));
      }
      // The coarse field's vector beyond the range (the motion of several inputs when some
      // were dropped) widens the box to reach it, within the picture and the level.
      if (kind == 0 && ref.coarse_mv && !hint_) {
        // The coarse vector is in whole samples, two values per macroblock. With a range of
        // -16..16, cx = 40 moves the right bound to 40, or to the picture limit if that is
        // smaller, and leaves the left bound at -16.
        const int cx = ref.coarse_mv[2 * c.mb_addr], cy = ref.coarse_mv[2 * c.mb_addr + 1];
        const int ry = std::max(1, params_.max_mv_y - 1);
        box[0] = std::min<int>(box[0], std::max(cx, -16 * c.mb_x - 13));
        box[1] = std::max<int>(box[1], std::min(cx, c.width - 16 * c.mb_x - 3));
        box[2] = std::min<int>(box[2], std::max({cy, -ry, -16 * c.mb_y - 13}));
        box[3] = std::max<int>(box[3], std::min({cy, ry, c.height - 16 * c.mb_y - 3}));
      }
      // How far from the origin the search may read. A box of -16..16 gives 19 to the left and 20
      // to the right, which leaves room for the interpolation filter around a vector at the edge.
      job.reach_left = 3 - box[0];
      job.reach_right = box[1] + 4;
      job.reach_up = 3 - box[2];
      job.reach_down = box[3] + 4;
      job.min_x = range_[0];
      job.max_x = range_[1];
      job.min_y = range_[2];
      job.max_y = range_[3];
      job.cand_count = 0;
      // Clamps a start vector into the box, drops duplicates and keeps at most seven, so the order
      // of the calls is the order of priority. Clamping comes first because two different vectors
      // may become equal at the border.
      auto add = [&](int x, int y) {
        x = std::clamp<int>(x, box[0], box[1]);
        y = std::clamp<int>(y, box[2], box[3]);
        for (int k = 0; k < job.cand_count; ++k)
          if (job.cand[k][0] == x && job.cand[k][1] == y) return;
        if (job.cand_count < 7) {
          job.cand[job.cand_count][0] = static_cast<int16_t>(x);
          job.cand[job.cand_count][1] = static_cast<int16_t>(y);
          ++job.cand_count;
        }
      };
      // Rounds quarter samples to the nearest whole sample: 7 gives 9 >> 2 = 2, and -7 gives -5 >>
      // 2 = -2.
      add((mvp[0] + 2) >> 2, (mvp[1] + 2) >> 2);
      if (hint_) {
        // The source's vector of this partition, the hinted vector and its candidates.
        const int16_t* v = hint_mb_->mv[4 * pt.y + pt.x];
        add((v[0] + 2) >> 2, (v[1] + 2) >> 2);
        add((hint_->mv[0] + 2) >> 2, (hint_->mv[1] + 2) >> 2);
        for (int k = 0; k < std::min<int>(hint_->candidates, 4); ++k)
          add((hint_->candidate[k][0] + 2) >> 2, (hint_->candidate[k][1] + 2) >> 2);
      }
      // The zero vector follows the predictor. With a hint, seven distinct vectors may already be
      // in the list, and then it finds no room.
      add(0, 0);
      if (kind == 0) {
        // The left and top neighbours start only the 16x16 search, from the same blocks, 3 and 12,
        // that its vector prediction uses.
        if (avail_ & kAvailLeft) {
          const qrtDecMb& a = c.mbs[c.mb_addr - 1];
          if (!qrtIsIntra(a.kind)) add((a.mv[3][0] + 2) >> 2, (a.mv[3][1] + 2) >> 2);
        }
        if (avail_ & kAvailTop) {
          const qrtDecMb& b = c.mbs[c.mb_addr - c.width_mbs];
          if (!qrtIsIntra(b.kind)) add((b.mv[12][0] + 2) >> 2, (b.mv[12][1] + 2) >> 2);
        }
        for (int k = 0; k < ref.shifts.count; ++k) add(0, ref.shifts.dy[k]);
        if (ref.coarse_mv && !hint_)
          add(ref.coarse_mv[2 * c.mb_addr], ref.coarse_mv[2 * c.mb_addr + 1]);
        if (!hint_) {
          int colocated[2][2];
          for (int k = 0, n = ColocatedCandidates(ref, colocated); k < n; ++k)
            add(colocated[k][0], colocated[k][1]);
        }
      }
      if (kind == 0 && LineSearchHere()) {
        // Screen content: the row and column through the zero vector find shifted text that
        // the walk from the candidates misses.
        qrtMeJob line_job = job;
        // line_job was copied before this call so that the line search starts from the same inputs
        // instead of this search's result. It replaces the result only when strictly cheaper.
        me_->SearchInteger(&job);
        if (qrtSucceeded(me_->SearchLines(&line_job)) && line_job.best_cost < job.best_cost)
          job = line_job;
      } else {
        me_->SearchInteger(&job);
      }
      // Nothing was found in this reference. best keeps its initial value, so the next reference
      // again uses the partition's own slot.
      if (job.best_cost == 0xffffffffu) continue;
      // SATD decisions compare half-sample vectors; the rest is refined for the winner only.
      if (params_.metric_level == 3) {
        me_->RefineHalf(&job);
        me_->Rescore(&job);
      }
      uint32_t cost = job.best_cost;
      // The reference index costs bits only when there is a choice. Kind 4 is left out because its
      // syntax carries no indices.
      if (nref > 1 && !(kind == 3 && part_ref0_))
        cost += static_cast<uint32_t>(lambda_ * qrtCEncBitstream::TeLength(ri, nref - 1));
      if (cost < best) {
        best = cost;
        best_ref = ri;
        best_mv[0] = job.mv_x;
        best_mv[1] = job.mv_y;
        best_mvp[0] = mvp[0];
        best_mvp[1] = mvp[1];
        // RefineInter continues from jobs_, so a winner found in the spare slot must be moved
        // there.
        if (&job != &jobs_[kind][p]) jobs_[kind][p] = job;
      }
    }
    if (best == 0xffffffffu) return INT_MAX;
    // The limit of INT_MAX / 8 keeps the sum of up to four partitions within an int and apart from
    // INT_MAX, which means failure.
    total += static_cast<int>(std::min<uint32_t>(best, INT_MAX / 8));
    // Must happen before the next partition is searched, because its vector predictor reads this
    // one as a neighbour.
    FillVector(cur_mv_, pt, best_mv[0], best_mv[1]);
    FillReference(cur_ref_, pt, best_ref);
    part_mvd_[kind][p][0] = static_cast<int16_t>(best_mv[0] - best_mvp[0]);
    part_mvd_[kind][p][1] = static_cast<int16_t>(best_mv[1] - best_mvp[1]);
  }
  // Copied only after all partitions succeeded; a failed search returns above and leaves the
  // kind's earlier vectors, references and cost.
  std::memcpy(part_mv_[kind], cur_mv_, sizeof cur_mv_);
  std::memcpy(part_ref_[kind], cur_ref_, sizeof cur_ref_);
  part_cost_[kind] = total;
  return total;
}

// Brings the chosen kind's vectors to quarter samples in one pass and recomputes the vector
// differences in a second. The second pass is needed because refining the first partition can
// change the predictor of the next.
void qrtCModeDecision::RefineInter(int kind) {
  const int n = kPartCount[kind];
  for (int p = 0; p < n; ++p) {
    qrtMeJob& job = jobs_[kind][p];
    // At metric level 3 the half-sample step was already done during the search, so only the
    // quarter step remains.
    const bool half_now = params_.metric_level < 3;
    if (half_now) me_->RefineHalf(&job);
    me_->RefineQuarter(&job);
    const Part& pt = kParts[kind][p];
    FillVector(part_mv_[kind], pt, job.mv_x, job.mv_y);
    // The refined best block is the partition's prediction, unless weights apply to it or it
    // lies in scratch that a later half step may have overwritten.
    const int ref = part_ref_[kind][(pt.y / 2) * 2 + pt.x / 2];
    part_pred_[p] = me_->Level() > 0 && job.best_ref && job.best_cost != 0xffffffffu && !ctx_->refs[ref].weighted &&
                    (half_now || !me_->InHalfScratch(job.best_ref));
    if (part_pred_[p])
      qrtCInterPolate::CopyBlock(job.best_ref, job.best_ref_stride,
                                 r_.pred_y + 4 * pt.y * 16 + 4 * pt.x, 16, 4 * pt.w, 4 * pt.h);
  }
  // The differences against the predictors of the final vectors, partition by partition.
  std::memset(cur_mv_, 0, sizeof cur_mv_);
  for (int& r : cur_ref_) r = -1;
  for (int p = 0; p < n; ++p) {
    const Part& pt = kParts[kind][p];
    const int ref = part_ref_[kind][(pt.y / 2) * 2 + pt.x / 2];
    int16_t mvp[2];
    // cur_mv_ and cur_ref_ hold the final vectors of the partitions before this one, just as the
    // decoder will see them when it forms the same predictor.
    MvPred(pt.x, pt.y, pt.w, pt.h, ref, mvp);
    const int r0 = 4 * pt.y + pt.x;
    part_mvd_[kind][p][0] = static_cast<int16_t>(part_mv_[kind][r0][0] - mvp[0]);
    part_mvd_[kind][p][1] = static_cast<int16_t>(part_mv_[kind][r0][1] - mvp[1]);
    FillVector(cur_mv_, pt, part_mv_[kind][r0][0], part_mv_[kind][r0][1]);
    FillReference(cur_ref_, pt, ref);
  }
}

void qrtCModeDecision::CommitInter(int kind, bool refine) {
  r_.kind = kind;
  r_.map_kind = kind;
  // Kind 4 differs from 3 only in its syntax, so its search results lie under index 3 while
  // r_.kind keeps the 4.
  const int pk = kind == 4 ? 3 : kind;
  // Cleared first so that without refinement no flag remains from an earlier macroblock and each
  // partition is predicted anew below.
  for (bool& ready : part_pred_) ready = false;
  if (refine) RefineInter(pk);
  std::memcpy(r_.mv, part_mv_[pk], sizeof r_.mv);
  for (int i = 0; i < 4; ++i) r_.ref_idx[i] = part_ref_[pk][i];
  r_.mvd_count = kPartCount[pk];
  for (int p = 0; p < r_.mvd_count; ++p) {
    r_.mvd[p][0] = part_mvd_[pk][p][0];
    r_.mvd[p][1] = part_mvd_[pk][p][1];
  }
  // This is the cost from the search; a gain from the quarter-sample refinement is not included.
  r_.cost = part_cost_[pk];
  for (int p = 0; p < kPartCount[pk]; ++p) {
    const Part& pt = kParts[pk][p];
    if (!part_pred_[p]) PredictLumaBlock(pt.x, pt.y, pt.w, pt.h, r_.mv[4 * pt.y + pt.x], r_.pred_y, 16);
  }
  PredictInterChroma(r_.mv, pk);
  // BecomesSkip compares the final vector with the skip vector, so it must be known even if skip
  // was not tried.
  SkipMv(r_.skip_mv);
}

void qrtCModeDecision::CommitSkip(int cost) {
  r_.kind = kMbPSkip;
  r_.map_kind = kMbPSkip;
  r_.cost = cost;
  SkipMv(r_.skip_mv);
  // The held samples are used only if nothing has taken the buffers since and the vector is the
  // same. A forced skip, which runs no check first, predicts here.
  if (!skip_pred_held_ || skip_pred_mv_[0] != r_.skip_mv[0] || skip_pred_mv_[1] != r_.skip_mv[1]) {
    PredictSkip();
    return;
  }
  for (auto& v : r_.mv) {
    v[0] = r_.skip_mv[0];
    v[1] = r_.skip_mv[1];
  }
  std::memset(r_.ref_idx, 0, sizeof r_.ref_idx);
  std::memcpy(r_.pred_y, tmp_y_, sizeof r_.pred_y);
  std::memcpy(r_.pred_c, tmp_c_, sizeof r_.pred_c);
}

// A 16x16 partition with no coded residual, reference 0 and the skip vector decodes to the same
// samples as a P skip, so it can be sent as one without its type and vector bits. The coded block
// pattern comes from the caller because it is known only after the transform.
bool qrtCModeDecision::BecomesSkip(int cbp) const {
  if (r_.kind != kMbP16x16 || cbp != 0 || r_.ref_idx[0] != 0) return false;
  return r_.mv[0][0] == r_.skip_mv[0] && r_.mv[0][1] == r_.skip_mv[1];
}

// ---------------------------------------------------------------------------------------------
// Decisions.

qrtStatus qrtCModeDecision::Decide(int slice_type_index) {
  Start();
  if (params_.forced_kind >= 0) return DecideForced(slice_type_index);
  if (params_.complexity_level == 1) return DecideHinted(slice_type_index);
  return slice_type_index == 2 ? DecideI() : DecideP();
}

// ---------------------------------------------------------------------------------------------
// Hinted decision (level 1).

const qrtTrcHint* qrtCModeDecision::HintOfMb() const {
  const qrtEncMbContext& c = *ctx_;
  if (!c.hints || !c.hint_mbs) return nullptr;
  const qrtTrcHint& h = c.hints[c.mb_addr];
  return h.flags[0] != 0 ? &h : nullptr;
}

qrtStatus qrtCModeDecision::DecideHinted(int slice_type_index) {
  const qrtTrcHint* h = HintOfMb();
  if (h) {
    const unsigned kinds = h->mask[0] | h->mask[1];
    if (slice_type_index == 2) {
      if (DecideHintedIntra(kinds, INT_MAX)) return 0;
    } else {
      bool done = false;
      const qrtStatus s = DecideHintedP(*h, &done);
      // Cleared whatever the outcome. The fallback below runs SearchPartition too, and must not be
      // confined to the hinted reference or start from the hinted vectors.
      hint_ = nullptr;
      hint_mb_ = nullptr;
      search_ref_ = -1;
      if (qrtFailed(s) || done) return s;
    }
  }
  // No usable hint: the medium decision (its rules apply below level 2).
  return slice_type_index == 2 ? DecideI() : DecideP();
}

bool qrtCModeDecision::DecideHintedIntra(unsigned kinds, int inter_cost) {
  const bool i16 = kinds & (1u << kMbI16x16), i4 = kinds & (1u << kMbI4x4);
  if (!i16 && !i4) return false;
  int best = INT_MAX, kind = -1;
  if (i16) {
    best = DecideIntra16x16();
    kind = kMbI16x16;
  }
  // Intra 4x4 competes with both the 16x16 cost and the inter cost, so the smaller one is its
  // budget. For hinted macroblocks intra must be strictly below the inter cost itself, without the
  // bar of IntraBar.
  if (i4) {
    // Intra 4x4 stops as soon as it can no longer win.
    const int c4 = TryIntraNxN(std::min(best, inter_cost));
    if (c4 < best) {
      best = c4;
      kind = kMbI4x4;
    }
  }
  if (kind < 0 || best >= inter_cost) return false;
  if (kind == kMbI16x16) r_.cbp_luma = 0;
  r_.cost = best;
  CommitIntra(kind);
  return true;
}

// Tries only the kinds the hint names. done stays false when none of them gives a result, and
// DecideHinted then makes the normal decision.
qrtStatus qrtCModeDecision::DecideHintedP(const qrtTrcHint& hint, bool* done) {
  const qrtEncMbContext& c = *ctx_;
  *done = false;
  const qrtStatus s = PrepareInterSearch();
  if (qrtFailed(s)) return s;
  part_ref0_ = false;
  const unsigned kinds = hint.mask[0] | hint.mask[1];
  hint_ = &hint;
  hint_mb_ = &c.hint_mbs[c.mb_addr];
  // The source's reference when this list has it, else the nearest picture.
  const int ref = hint_mb_->ref[0];
  search_ref_ = ref >= 0 && ref < c.num_ref_idx_l0_active ? ref : 0;
  // Bits 0 to 4 are the inter partition kinds; skip and the intra kinds are read from the mask
  // separately.
  unsigned inter = kinds & 0x1fu;
  if (kinds & (1u << kMbPSkip)) {
    // The skip stays where this picture predicts the source's vector (whole samples) and the
    // residual is negligible; otherwise P 16x16 searches from the hinted vector.
    SkipMv(r_.skip_mv);
    int cost = 0;
    // Only the whole-sample parts must agree: 5 and 6 quarters both give 1 and match, while 7 and
    // 8 give 1 and 2 and do not.
    if ((r_.skip_mv[0] >> 2) == (hint.mv[0] >> 2) && (r_.skip_mv[1] >> 2) == (hint.mv[1] >> 2) &&
        CheckSkip(&cost)) {
      CommitSkip(cost);
      *done = true;
      return 0;
    }
    inter |= 1u << kMbP16x16;
  }
  if (inter & (1u << kMbP8x8Ref0)) inter |= 1u << kMbP8x8;
  // Partitions as in the full decision: P 8x8 must be strictly cheaper, the halves may tie.
  int best = INT_MAX, kind = -1;
  for (int k : {kMbP16x16, kMbP8x8, kMbP16x8, kMbP8x16}) {
    if (!(inter & (1u << k))) continue;
    const int cost = SearchPartition(k);
    if (cost == INT_MAX) continue;
    if (kind < 0 || cost < best || (cost == best && k != kMbP8x8)) {
      best = cost;
      kind = k;
    }
  }
  // When no partition was found, best is still INT_MAX and whatever intra kind the hint names can
  // win.
  if (DecideHintedIntra(kinds, best)) {
    *done = true;
    return 0;
  }
  if (kind < 0) return 0;
  // The P 8x8 form that omits the reference indices exists only in CAVLC streams and needs
  // reference 0 in all four blocks. Vectors and prediction are the same; only the index bits are
  // saved.
  if (kind == kMbP8x8 && !params_.cabac && part_ref_[3][0] == 0 && part_ref_[3][1] == 0 &&
      part_ref_[3][2] == 0 && part_ref_[3][3] == 0)
    kind = kMbP8x8Ref0;
  CommitInter(kind);
  *done = true;
  return 0;
}

void qrtCModeDecision::DecideText() {
  Start();
  r_.kind = kMbText;
  r_.map_kind = kMbText;
}

qrtStatus qrtCModeDecision::DecideVector16x16(int mx, int my, bool* done) {
  *done = false;
  Start();
  const qrtStatus s = PrepareInterSearch();
  if (qrtFailed(s)) return s;
  const qrtEncMbContext& c = *ctx_;
  const int x0 = 16 * c.mb_x, y0 = 16 * c.mb_y;
  // The block may lie up to 32 samples before the left edge or start 16 beyond the right one: with
  // a width of 64 and column 0, mx stays within -32..80. The second clamp keeps it inside the
  // vector range.
  mx = std::clamp(std::clamp(mx, -32 - x0, c.width + 16 - x0), -2048, 2047);
  my = std::clamp(std::clamp(my, -32 - y0, c.height + 16 - y0), -params_.max_mv_y + 1,
                  params_.max_mv_y - 1);
  std::memset(cur_mv_, 0, sizeof cur_mv_);
  for (auto& r : cur_ref_) r = -1;
  // The difference to the predictor must stay within what mvd carries (-8192..8191, inside the
  // cost tables), and the vector far enough inside that range that a searched neighbour's
  // difference to it does too; a farther vector is searched instead.
  const int far = 8191 - 4 * std::max(1, params_.search_range);
  // With a search range of 16 the limit is 8191 - 64 = 8127 quarter samples, so whole vectors up
  // to 2031 pass. A larger one returns success with done still false, leaving the macroblock to
  // the caller.
  if (std::abs(4 * mx) > far || std::abs(4 * my) > far) return 0;
  int16_t mvp[2];
  MvPred(0, 0, 4, 4, 0, mvp);
  const int dx = 4 * mx - mvp[0], dy = 4 * my - mvp[1];
  if (dx < -8192 || dx > 8191 || dy < -8192 || dy > 8191) return 0;
  for (auto& v : part_mv_[0]) {
    v[0] = static_cast<int16_t>(4 * mx);
    v[1] = static_cast<int16_t>(4 * my);
  }
  std::memset(part_ref_[0], 0, sizeof part_ref_[0]);
  part_mvd_[0][0][0] = static_cast<int16_t>(dx);
  part_mvd_[0][0][1] = static_cast<int16_t>(dy);
  const qrtEncRefPic& ref = c.refs[0];
  const int ss = c.src_stride[0];
  const uint8_t* src = c.src_pic[0] + static_cast<ptrdiff_t>(y0) * ss + x0;
  // The vector is in whole samples, so the distortion can be measured on the reference plane
  // itself without interpolating.
  const uint8_t* at = ref.plane[0] + static_cast<ptrdiff_t>(y0 + my) * ref.luma_stride + x0 + mx;
  part_cost_[0] = Metric16x16(src, ss, at, ref.luma_stride) +
                  static_cast<int>(me_->MvCost(qp_, dx) + me_->MvCost(qp_, dy));
  // Refinement is off because no search ran: jobs_ does not describe this vector, and refining
  // from it would put another vector in its place.
  CommitInter(0, false);
  *done = true;
  return 0;
}

qrtStatus qrtCModeDecision::DecideI() {
  const int i16 = DecideIntra16x16();
  int best = i16, kind = kMbI16x16;
  // Intra 4x4 is costly to search, so below level 3 it is tried only on textured macroblocks. The
  // 16x16 cost is its budget, and a tie stays with 16x16.
  if (params_.complexity_level >= 3 || Texture() >= 150) {
    const int i4 = TryIntraNxN(best);
    if (i4 < best) {
      best = i4;
      kind = kMbI4x4;
    }
  }
  if (kind == kMbI16x16) {
    // The 4x4 search may have overwritten the work area; the 16x16 prediction is kept apart.
    r_.cbp_luma = 0;
  }
  r_.cost = best;
  CommitIntra(kind);
  return 0;
}

// Sum of absolute deviations from the macroblock's mean, divided by 16. Half the samples at 100
// and half at 120 give mean 110, a sum of 2560 and the result 160, which passes the threshold of
// 150 used by the decisions.
int qrtCModeDecision::Texture() const {
  const qrtEncMbContext& c = *ctx_;
  const int ss = c.src_stride[0];
  const uint8_t* s = c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * ss + 16 * c.mb_x;
  int sum = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) sum += s[y * ss + x];
  const int mean = (sum + 128) >> 8;
  int dev = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) dev += std::abs(s[y * ss + x] - mean);
  return dev >> 4;
}

int qrtCModeDecision::ColocatedKind() const {
  const qrtEncMbContext& c = *ctx_;
  const qrtEncRefPic& ref0 = c.refs[0];
  if (!ref0.mbs) return -1;
  // The kind map goes first because it can tell more than the record: static background is set in
  // map_kind here, while kind holds the coding type. Without records the answer is -1, which
  // matches no kind.
  return ref0.kind_map ? ref0.kind_map[c.mb_addr] : ref0.mbs[c.mb_addr].kind;
}

int64_t qrtCModeDecision::IntraBar(int inter) const {
  // Without an inter result there is no limit and intra wins at whatever cost. The 64-bit type
  // also lets the multiplication by 4 below run without overflow.
  if (inter == INT_MAX) return INT64_MAX;
  const qrtEncMbContext& c = *ctx_;
  const int col_kind = ColocatedKind();
  // Any available neighbour counts: left, top, top-left and top-right.
  auto intra_at = [&](int mask, int addr) {
    return (avail_ & mask) && qrtIsIntra(c.mbs[addr].kind);
  };
  const int top = c.mb_addr - c.width_mbs;
  const bool intra_near = intra_at(kAvailLeft, c.mb_addr - 1) || intra_at(kAvailTop, top) ||
                          intra_at(kAvailTopLeft, top - 1) || intra_at(kAvailTopRight, top + 1) ||
                          (col_kind >= 8 && col_kind <= 12);
  const int64_t inter64 = inter;
  // Intra normally has to be a fifth cheaper than inter: an inter cost of 1000 gives a bar of 800.
  // From QP 33 on, next to intra macroblocks or over a co-located one, the bar is the full 1000.
  return qp_ < 33 || !intra_near ? (4 * inter64) / 5 : inter64;
}

// The order is static background, skip, 16x16 where skip is not possible, intra, then the smaller
// partitions. Each stage may commit and return, so what stands later relies on the earlier stages
// having failed or merely set a cost to beat.
qrtStatus qrtCModeDecision::DecideP(bool early_skip) {
  const qrtEncMbContext& c = *ctx_;
  const qrtStatus s = PrepareInterSearch();
  if (qrtFailed(s)) return s;
  const int level = params_.complexity_level;
  part_ref0_ = false;
  // Static background: the co-located samples of reference 0, no residual.
  if (params_.static_skip && c.change_map && c.change_map[c.mb_addr] &&
      (c.pic_type == 4 && !params_.type4_is_ref ? true : ColocatedQpAllows(qp_, true))) {
    CommitStaticBackground();
    if (c.pic_type != 4) KeepReferenceAsSource();
    return 0;
  }
  // Skip is tried where the neighbourhood or the co-located macroblock suggests it.
  bool try_skip = !(avail_ & (kAvailLeft | kAvailTop | kAvailTopLeft | kAvailTopRight));
  auto skipped = [&](int addr) { return c.mbs[addr].kind == kMbPSkip; };
  if ((avail_ & kAvailLeft) && skipped(c.mb_addr - 1)) try_skip = true;
  if ((avail_ & kAvailTop) && skipped(c.mb_addr - c.width_mbs)) try_skip = true;
  if ((avail_ & kAvailTopLeft) && skipped(c.mb_addr - c.width_mbs - 1)) try_skip = true;
  if ((avail_ & kAvailTopRight) && skipped(c.mb_addr - c.width_mbs + 1)) try_skip = true;
  const int col_kind = ColocatedKind();
  if (col_kind == kMbPSkip || col_kind == kQrtMbStaticBackground) try_skip = true;
  int skip_cost = INT_MAX;
  const bool skip_ok =
      try_skip && (level == 2 ? CheckSkipWithNeighbourCost(&skip_cost) : CheckSkip(&skip_cost));
  // A skip of zero cost leaves intra nothing to win at the fast levels, which keep a possible
  // skip over inter anyway.
  const bool zero_cost = (avail_ & kAvailLeft) && (avail_ & kAvailTop) && skip_cost == 0;
  // early_skip lets the caller accept a possible skip at once at every level, before intra is
  // looked at.
  if (skip_ok && (early_skip || (level <= 3 && zero_cost))) {
    CommitSkip(skip_cost);
    return 0;
  }
  int best = INT_MAX, kind = -1;
  if (skip_ok) {
    best = skip_cost;
    kind = kMbPSkip;
  } else {
    best = SearchPartition(0);
    kind = kMbP16x16;
  }
  // Intra.
  const int i16 = DecideIntra16x16();
  int intra = i16, ikind = kMbI16x16;
  // The intra cost must stay below this to win over the inter candidate.
  const int64_t bar = IntraBar(best);
  // The fast and full levels try intra NxN before the comparison where the switch asks; the
  // medium level compares by the 16x16 cost alone.
  const bool nxn = params_.intra_nxn_in_p && level >= 3;
  // The cast below is within range although the bar may be INT64_MAX, since the minimum never
  // exceeds the 16x16 cost.
  if (nxn) {
    // Intra 4x4 stops as soon as it cannot win: above the 16x16 cost or the bar.
    const int i4 = TryIntraNxN(static_cast<int>(std::min<int64_t>(intra, bar)));
    if (i4 < intra) {
      intra = i4;
      ikind = kMbI4x4;
    }
  }
  const bool intra_wins = intra < bar;
  if (intra_wins) {
    // Intra NxN where it was not tried yet (at the medium level only on a textured macroblock).
    if (!nxn && (level >= 3 || Texture() >= 150)) {
      const int i4 = TryIntraNxN(intra);
      if (i4 < intra) {
        intra = i4;
        ikind = kMbI4x4;
      }
    }
    r_.cost = intra;
    CommitIntra(ikind);
    return 0;
  }
  // Up to level 3 a possible skip ends the decision once intra has lost. Only level 4 goes on to
  // weigh it against the 16x16 search and the partitions.
  if (skip_ok && level <= 3) {
    CommitSkip(skip_cost);
    return 0;
  }
  if (skip_ok) {
    const int c16 = SearchPartition(0);
    if (c16 < best) {
      best = c16;
      kind = kMbP16x16;
    }
  }
  // Partitions: P 8x8 must be strictly cheaper, 16x8 and 8x16 may tie.
  auto try_8x8 = [&] {
    const int c8 = SearchPartition(3);
    if (c8 < best) {
      best = c8;
      kind = kMbP8x8;
    }
    return c8;
  };
  auto try_16x8 = [&] {
    const int c = SearchPartition(1);
    if (c <= best) {
      best = c;
      kind = kMbP16x8;
    }
  };
  auto try_8x16 = [&] {
    const int c = SearchPartition(2);
    if (c <= best) {
      best = c;
      kind = kMbP8x16;
    }
  };
  // Level 3: when P 8x8 does not come near, the halves will not either.
  auto early_exit = [&] {
    // The halves are searched only if 8x8 costs less than the earlier best plus the vector bits of
    // its blocks 1 and 2. With a best of 1000 and 60 for those vectors, 1059 goes on and 1060
    // stops. If 8x8 found nothing, the halves are tried anyway.
    const int before = best;
    const int c8 = try_8x8();
    if (c8 != INT_MAX) {
      int64_t vec = 0;
      for (int p = 1; p <= 2; ++p)
        for (int k = 0; k < 2; ++k) vec += me_->MvCost(qp_, part_mvd_[3][p][k]);
      if (c8 >= before + vec) return;
    }
    try_16x8();
    try_8x16();
  };
  if (level >= 4) {
    try_8x8();
    try_16x8();
    try_8x16();
  } else if (level == 3) {
    early_exit();
  } else {
    // Level 2: the activities of the four quadrants choose the partitions worth a search.
    uint32_t q[4];
    // Activities 1024, 1024, 0, 0 have mean 512. In steps of 64 the deviations are 8, 8, -8, -8
    // with squares adding up to 256, well over 20. The two upper quadrants exceed the mean, so the
    // pattern is 8 + 4 = 12 and 16x8 is searched. Below 20 no partition is worth the search.
    QuadrantActivity(q);
    const uint32_t m = (q[0] + q[1] + q[2] + q[3]) >> 2;
    int spread = 0;
    for (uint32_t a : q) {
      const int d = static_cast<int>(a >> 6) - static_cast<int>(m >> 6);
      spread += d * d;
    }
    if (spread >= 20) {
      const int pattern = (q[0] > m) * 8 + (q[1] > m) * 4 + (q[2] > m) * 2 + (q[3] > m);
      // Patterns 3 and 12 separate top from bottom, 5 and 10 left from right, 6 and 9 the
      // diagonals. A single quadrant on one side of the mean leaves the shape open, so 8x8 is
      // tried first.
      if (pattern == 3 || pattern == 12)
        try_16x8();
      else if (pattern == 5 || pattern == 10)
        try_8x16();
      else if (pattern == 6 || pattern == 9)
        try_8x8();
      else if (pattern != 0)
        early_exit();
    }
  }
  // Only level 4 can arrive here with skip still the cheapest.
  if (kind == kMbPSkip) {
    CommitSkip(skip_cost);
    return 0;
  }
  if (kind == kMbP8x8 && !params_.cabac && part_ref_[3][0] == 0 && part_ref_[3][1] == 0 &&
      part_ref_[3][2] == 0 && part_ref_[3][3] == 0)
    kind = kMbP8x8Ref0;
  CommitInter(kind);
  return 0;
}

void qrtCModeDecision::QuadrantActivity(uint32_t q[4]) const {
  const qrtEncMbContext& c = *ctx_;
  if (c.quadrant_activity) {
    for (int i = 0; i < 4; ++i) q[i] = c.quadrant_activity[4 * c.mb_addr + i];
    return;
  }
  // Sum of absolute deviations from the quadrant's mean, times 4 (the statistics' scale).
  const int ss = c.src_stride[0];
  const uint8_t* s = c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * ss + 16 * c.mb_x;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* b = s + (i >> 1) * 8 * ss + (i & 1) * 8;
    int sum = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) sum += b[y * ss + x];
    const int mean = (sum + 32) >> 6;
    uint32_t dev = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) dev += static_cast<uint32_t>(std::abs(b[y * ss + x] - mean));
    // An 8x8 checkerboard of 100 and 108 has mean 104 and deviations of 4, which gives 4 x 256 =
    // 1024.
    q[i] = 4 * dev;
  }
}

// Codes the macroblock as the unchanged co-located block of reference 0 in the cheapest way the
// neighbours allow. A zero skip vector permits a skip; otherwise a 16x16 partition must state the
// zero vector explicitly. Callers must have run PrepareInterSearch first so that the reference is
// known to exist.
void qrtCModeDecision::CommitStaticBackground() {
  SkipMv(r_.skip_mv);
  if (r_.skip_mv[0] == 0 && r_.skip_mv[1] == 0 && !ctx_->refs[0].weighted) {
    // A skip of reference 0's co-located block: the encoder copies it, nothing is predicted.
    r_.kind = kMbPSkip;
    r_.cost = 0;
    std::memset(r_.mv, 0, sizeof r_.mv);
    std::memset(r_.ref_idx, 0, sizeof r_.ref_idx);
    r_.colocated = true;
  } else if (r_.skip_mv[0] == 0 && r_.skip_mv[1] == 0) {
    CommitSkip(0);
  } else {
    std::memset(part_mv_[0], 0, sizeof part_mv_[0]);
    std::memset(part_ref_[0], 0, sizeof part_ref_[0]);
    int16_t mvp[2];
    std::memset(cur_mv_, 0, sizeof cur_mv_);
    for (auto& r : cur_ref_) r = -1;
    MvPred(0, 0, 4, 4, 0, mvp);
    // The vector is zero, so the difference is the negated predictor: (4, -8) is sent as (-4, 8).
    part_mvd_[0][0][0] = static_cast<int16_t>(-mvp[0]);
    part_mvd_[0][0][1] = static_cast<int16_t>(-mvp[1]);
    part_cost_[0] = 0;
    CommitInter(0, false);
  }
  // Must come last, because CommitSkip and CommitInter set map_kind to their own kind.
  r_.map_kind = kQrtMbStaticBackground;
}

qrtStatus qrtCModeDecision::DecideStaticBackground(bool* done) {
  *done = false;
  Start();
  const qrtStatus s = PrepareInterSearch();
  if (qrtFailed(s)) return s;
  part_ref0_ = false;
  const bool refresh = ctx_->pic_type == 4 && !params_.type4_is_ref;
  // done stays false if the co-located block was coded too coarsely for this QP; the caller then
  // has to decide the macroblock another way. A type 4 picture that is not used as reference is
  // exempt from the test.
  if (!refresh && !ColocatedQpAllows(qp_, true)) return 0;
  CommitStaticBackground();
  *done = true;
  return 0;
}

qrtStatus qrtCModeDecision::DecideScreenP(bool early_skip) {
  Start();
  if (params_.forced_kind >= 0) return DecideForced(0);
  if (params_.complexity_level == 1) return DecideHinted(0);
  return DecideP(early_skip);
}

int qrtCModeDecision::Intra16x16Cost() { return DecideIntra16x16(); }

bool qrtCModeDecision::IntraWins(int intra) const { return intra < IntraBar(r_.cost); }

// Predicts luma again from the vectors and references still in r_. Kind 4 is passed as 8x8 because
// the partition table has no row for it.
void qrtCModeDecision::KeepInter() {
  // Only the luma prediction was taken by the intra search.
  if (r_.kind == kMbPSkip)
    PredictInterLuma(0, r_.mv, r_.pred_y, 16);
  else
    PredictInterLuma(r_.kind == kMbP8x8Ref0 ? kMbP8x8 : r_.kind, r_.mv, r_.pred_y, 16);
}

// i16 must be the value Intra16x16Cost returned for this macroblock, since its mode and prediction
// are taken from r_ if 4x4 does not beat it. The inter vectors are cleared first because
// CommitIntra does not do so.
void qrtCModeDecision::CommitIntraBest(int i16) {
  std::memset(r_.mv, 0, sizeof r_.mv);
  r_.mvd_count = 0;
  const int i4 = TryIntraNxN(i16);
  if (i4 < i16) {
    r_.cost = i4;
    CommitIntra(kMbI4x4);
    return;
  }
  r_.cbp_luma = 0;
  r_.cost = i16;
  CommitIntra(kMbI16x16);
}

// Replaces the inter result only if intra 4x4 is strictly cheaper. On failure the inter prediction
// is still whole, because the 4x4 search works in the encoder's work area and does not touch
// pred_y; only the coded bits have to be cleared.
bool qrtCModeDecision::TryIntraNxNOverInter() {
  const int i4 = TryIntraNxN(r_.cost);
  if (i4 >= r_.cost) {
    r_.cbp_luma = 0;
    return false;
  }
  std::memset(r_.mv, 0, sizeof r_.mv);
  r_.mvd_count = 0;
  r_.cost = i4;
  CommitIntra(kMbI4x4);
  return true;
}

void qrtCModeDecision::DecideIntraNxN() {
  Start();
  // With INT_MAX as the budget the search does not stop early, so the blocks are all coded when it
  // returns.
  r_.cost = DecideIntra4x4(INT_MAX);
  CommitIntra(kMbI4x4);
}

int qrtCModeDecision::ColocatedCandidates(const qrtEncRefPic& ref, int out[2][2]) const {
  const qrtEncMbContext& c = *ctx_;
  if (!params_.colocated_candidates || !ref.mbs || (ref.pic_type != 0 && ref.pic_type != 4))
    return 0;
  // Motion entering from the right or from below was found there when the reference was
  // coded. The pictures' distance values scale the vectors (none: taken as they are).
  const int shift =
      c.distance >= 0 && ref.distance >= 0 ? std::clamp(c.distance - ref.distance, 0, 15) : 0;
  int n = 0;
  auto take = [&](const qrtDecMb& m) {
    if (qrtIsIntra(m.kind)) return;
    // Each step of distance halves the vector, then it is rounded to whole samples. Distances 2
    // and 1 give shift 1, and a component of 26 becomes 13 and then 15 >> 2 = 3.
    out[n][0] = ((m.mv[0][0] >> shift) + 2) >> 2;
    out[n][1] = ((m.mv[0][1] >> shift) + 2) >> 2;
    ++n;
  };
  // The two neighbours exist only inside the picture. At most two vectors are written, which is
  // the size of out.
  if (c.mb_x + 1 < c.width_mbs) take(ref.mbs[c.mb_addr + 1]);
  if (c.mb_y + 1 < c.height_mbs) take(ref.mbs[c.mb_addr + c.width_mbs]);
  return n;
}

bool qrtCModeDecision::LineSearchHere() const {
  const int step = params_.line_search_step;
  if (step < 0) return false;
  // Step 1: every macroblock; 0: the first of the picture only; else where x and y are
  // multiples of the step (a power of two).
  const unsigned mask = static_cast<unsigned>(step) - 1u;
  // Step 4 gives mask 3: macroblock (4, 8) passes, (4, 6) does not. Step 0 wraps to a mask of all
  // ones, which only (0, 0) passes.
  return ((static_cast<unsigned>(ctx_->mb_x) | static_cast<unsigned>(ctx_->mb_y)) & mask) == 0;
}

// Overwrites the source macroblock with the reference samples it was coded as. Whatever later
// compares with this source then sees the shown background instead of small differences that were
// never sent.
void qrtCModeDecision::KeepReferenceAsSource() {
  const qrtEncMbContext& c = *ctx_;
  const qrtEncRefPic& ref = c.refs[0];
  // The source planes belong to the encoder's picture pool; only this macroblock is written.
  uint8_t* const src[3] = {const_cast<uint8_t*>(c.src_pic[0]), const_cast<uint8_t*>(c.src_pic[1]),
                           const_cast<uint8_t*>(c.src_pic[2])};
  const ptrdiff_t ss = c.src_stride[0], cs = c.src_stride[1];
  const ptrdiff_t rs = ref.luma_stride, rcs = ref.chroma_stride;
  const int x = 16 * c.mb_x, y = 16 * c.mb_y;
  qrtCInterPolate::CopyBlock(ref.plane[0] + y * rs + x, rs, src[0] + y * ss + x, ss, 16, 16);
  for (int p = 1; p < 3; ++p)
    qrtCInterPolate::CopyBlock(ref.plane[p] + y / 2 * rcs + x / 2, rcs, src[p] + y / 2 * cs + x / 2,
                               cs, 8, 8);
}

bool qrtCModeDecision::ColocatedQpAllows(int qp, bool text_block_passes) const {
  const qrtEncMbContext& c = *ctx_;
  const qrtEncRefPic& ref0 = c.refs[0];
  if (!ref0.mbs) return true;
  const qrtDecMb& col = ref0.mbs[c.mb_addr];
  if (col.kind == kMbText) return text_block_passes;
  // An intra block may stay if it was coded at least as finely as the current QP asks for;
  // otherwise it is due for coding again.
  if (qrtIsIntra(col.kind)) return qp >= col.map_qp;
  if (col.map_qp <= params_.refine_floor_qp) return true;
  // Steps of 3 would stop short of a still screen's floor.
  if (params_.still_refine && qp <= params_.refine_floor_qp) return col.map_qp <= qp;
  // A block coded at QP 30 stays at QP 28, with a difference of 2, and is coded anew at QP 27.
  return col.map_qp - qp < 3;
}

// Carries out the requested kind where it is possible and otherwise falls back to a legal one, so
// the kind in the result may differ from the request. Costs are still computed but do not choose
// between kinds, except in the fallbacks to DecideI.
qrtStatus qrtCModeDecision::DecideForced(int slice_type_index) {
  const qrtEncMbContext& c = *ctx_;
  const int kind = params_.forced_kind;
  if (kind == kMbIPcm) {
    r_.kind = r_.map_kind = kMbIPcm;
    return 0;
  }
  if (kind == kMbI16x16 || kind == kMbI4x4) {
    if (kind == kMbI16x16)
      r_.cost = DecideIntra16x16();
    else
      r_.cost = DecideIntra4x4(INT_MAX);
    CommitIntra(kind);
    return 0;
  }
  if (kind < 0 || kind > 5) return ns_status::kMdForcedKind;
  if (slice_type_index == 2) return DecideI();  // inter kinds have no place in I slices
  const qrtStatus s = PrepareInterSearch();
  if (qrtFailed(s)) return s;
  // Confines the 8x8 search to reference 0 and leaves out the index bits. It is cleared again
  // after the search so that it does not carry over to another macroblock.
  part_ref0_ = kind == 4;
  if (kind == kMbPSkip) {
    SkipMv(r_.skip_mv);
    const int x = (r_.skip_mv[0] >> 2) + 16 * c.mb_x, y = (r_.skip_mv[1] >> 2) + 16 * c.mb_y;
    // A forced skip is not tested for its residual, only for the reach of its vector. If that lies
    // too far out, a searched 16x16 partition is used instead, and intra if even that finds
    // nothing.
    if (x >= -29 && x <= c.width + 12 && y >= -29 && y <= c.height + 12) {
      CommitSkip(0);
      return 0;
    }
    if (SearchPartition(0) == INT_MAX) return DecideI();
    CommitInter(0);
    return 0;
  }
  const int pk = kind == 4 ? 3 : kind;
  const int cost = SearchPartition(pk);
  part_ref0_ = false;
  if (cost == INT_MAX) return DecideI();
  // CABAC has no code for the kind without reference indices, so it is sent as ordinary 8x8; the
  // search used reference 0 only, so the result is equivalent.
  CommitInter(kind == 4 && params_.cabac ? 3 : kind);
  return 0;
}

}  // namespace ns_avc
