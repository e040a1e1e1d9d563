#include "codec/avc/encoder/qrt_sc_mode_decision.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// clang-format off
constexpr uint8_t kLumaTextLevel[52] = {
    0, 0, 0, 0, 0, 1, 1, 2, 3, 3, 4, 4, 5,
    5, 6, 7, 8, 9, 10, 11, 12, 14, 16, 18, 20, 22,
    24, 26, 28, 30, 32, 35, 38, 41, 44, 47, 50, 53, 56,
    60, 64, 69, 74, 79, 84, 90, 96, 102, 108, 114, 120, 127};
constexpr uint8_t kChromaTextLevel[52] = {
    0, 0, 0, 0, 0, 1, 1, 2, 3, 3, 4, 4, 5,
    5, 6, 7, 8, 9, 10, 11, 12, 12, 12, 13, 15, 16,
    18, 19, 21, 22, 24, 26, 28, 30, 33, 35, 37, 39, 42,
    45, 48, 51, 55, 59, 63, 67, 72, 76, 81, 85, 90, 96};
// clang-format on

}  // namespace

int qrtTextLevel(int qp, bool chroma) {
  qp = std::clamp(qp, 0, 51);
  return chroma ? kChromaTextLevel[qp] : kLumaTextLevel[qp];
}

std::unique_ptr<qrtCScModeDecision> qrtCScModeDecision::Create(uint32_t cpu, qrtStatus* status) {
  std::unique_ptr<qrtCScModeDecision> md(new (std::nothrow) qrtCScModeDecision(cpu));
  if (status) *status = md ? 0 : ns_status::kScMdNoMemory;
  return md;
}

int qrtCScModeDecision::ClassifyTextMb(const qrtEncMbContext& c) {
  scratch_ = qrtTextScratch{};
  text_class_ = 0;
  gradient_ = 0;
  if (params_.text_mode == 1) return 0;
  const qrtTextClassMap* preset = params_.text_classes;
  if (preset && preset->classes && preset->classes[c.mb_addr] != 255) {
    // The caller's class and statistics; a class no plane stands for is no text.
    const uint8_t k = preset->classes[c.mb_addr];
    text_class_ = k <= 3 ? k : 0;
    gradient_ = preset->gradients ? preset->gradients[c.mb_addr] : 0;
    if (preset->colours) scratch_.colours[0] = preset->colours[c.mb_addr];
    return text_class_;
  }
  const int ss = c.src_stride[0], cs = c.src_stride[1];
  const uint8_t* y = c.src_pic[0] + static_cast<ptrdiff_t>(c.mb_y) * 16 * ss + 16 * c.mb_x;
  const uint8_t* u = c.src_pic[1] + static_cast<ptrdiff_t>(c.mb_y) * 8 * cs + 8 * c.mb_x;
  const uint8_t* v = c.src_pic[2] + static_cast<ptrdiff_t>(c.mb_y) * 8 * cs + 8 * c.mb_x;
  uint8_t g = 0;
  if (detect_.ClassifyBlock(&scratch_, y, &g, 4, ss, 0))
    text_class_ = 1;
  else if (detect_.ClassifyBlock(&scratch_, u, &g, 3, cs, 1))
    text_class_ = 2;
  else if (detect_.ClassifyBlock(&scratch_, v, &g, 3, cs, 2))
    text_class_ = 3;
  gradient_ = g;
  return text_class_;
}

bool qrtCScModeDecision::HasLargeDifferences(int gradient, int colours, const uint8_t* pred,
                                             int pred_stride, const uint8_t* src, int src_stride) {
  int m = gradient < 16 ? 8 : gradient < 32 ? 16 : gradient < 64 ? 32 : 64;
  if (colours < 5) m >>= 1;
  int large = 0;
  for (int q = 0; q < 4; ++q) {
    const int ox = (q & 1) * 8, oy = (q >> 1) * 8;
    int any = 0;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x)
        any |=
            std::abs(src[(oy + y) * src_stride + ox + x] - pred[(oy + y) * pred_stride + ox + x]);
    if (any >= m) ++large;
  }
  return large > (colours > 7 ? 1 : 0);
}

int qrtCScModeDecision::StaticRegionQp(int qp, int col_qp, int last_qp) {
  int q = col_qp < 22 ? 18 : col_qp - 3;
  q = std::clamp(q, last_qp - 26, last_qp + 25);
  q = std::clamp(q, 0, 51);
  return (col_qp > q + 2 && q < qp) ? q : qp;
}

void qrtCScModeDecision::AdjustQp(qrtEncMbContext* c, int region) const {
  if (!params_.text_qp_cap) return;
  const bool changed_only = params_.static_skip && c->change_map && c->change_map[c->mb_addr] != 0;
  if (region != 1 && region != 2 && !changed_only) return;
  if (!c->refs || c->num_ref_idx_l0_active < 1 || !c->refs[0].mbs) return;
  c->qp = StaticRegionQp(c->qp, c->refs[0].mbs[c->mb_addr].map_qp, c->last_qp);
}

bool qrtCScModeDecision::SameAsReferenceSource(const qrtEncMbContext& c) const {
  const qrtEncRefPic& ref = c.refs[0];
  if (!ref.source[0] || !ref.source[1] || !ref.source[2]) return true;
  // Most macroblocks were compared with this source picture by the picture analysis.
  if (ref.source_equal && ref.source_equal[c.mb_addr] != kQrtSceneNotCompared)
    return ref.source_equal[c.mb_addr] == kQrtSceneEqual;
  const intptr_t x = c.mb_x * 16, y = c.mb_y * 16, ss = c.src_stride[0], cs = c.src_stride[1];
  const intptr_t rs = ref.source_stride[0], rcs = ref.source_stride[1];
  const qrtMbSamples a{c.src_pic[0] + y * ss + x, c.src_pic[1] + y / 2 * cs + x / 2,
                       c.src_pic[2] + y / 2 * cs + x / 2, ss, cs, cs};
  const qrtMbSamples b{ref.source[0] + y * rs + x, ref.source[1] + y / 2 * rcs + x / 2,
                       ref.source[2] + y / 2 * rcs + x / 2, rs, rcs, rcs};
  return equal_mb_(a, b);
}

bool qrtCScModeDecision::NeighboursUnchanged(const qrtEncMbContext& c) {
  constexpr uint8_t kNeeded = kAvailLeft | kAvailTop | kAvailTopRight;
  if (!c.region_class || (c.avail & kNeeded) != kNeeded) return false;
  const uint8_t* r = c.region_class;
  const int a = c.mb_addr, w = c.width_mbs;
  return r[a - 1] == 1 && r[a - w] == 1 && r[a - w + 1] == 1;
}

bool qrtCScModeDecision::CanSkipEarly(const qrtCModeDecision& md, const qrtEncMbContext& c) {
  return NeighboursUnchanged(c) && md.ColocatedQpAllows(std::clamp(c.qp, 0, 51), false);
}

qrtStatus qrtCScModeDecision::Decide(qrtCModeDecision* md, qrtEncMbContext* c,
                                     int slice_type_index) {
  const int level = params_.complexity_level;
  if (slice_type_index == 2) {
    // Text-like macroblocks of I slices: text blocks at level 4; intra NxN alone at level 3,
    // where the 16x16 prediction rarely fits glyphs.
    const bool classify = level >= 4 || (level == 3 && params_.forced_kind < 0);
    const int cls = classify ? ClassifyTextMb(*c) : 0;
    text_class_ = level >= 4 ? cls : 0;
    if (cls && level >= 4) {
      md->DecideText();
      return 0;
    }
    if (cls) {
      md->DecideIntraNxN();
      return 0;
    }
    return md->Decide(2);
  }
  int region = c->region_class ? c->region_class[c->mb_addr] : 0;
  // The analysis trusts the sender's change rectangles, which miss what changed in a picture
  // the pacing dropped: an "unchanged" macroblock that differs from reference 0's source is
  // decided like any other instead of copying the reference.
  if (region == 1 && !SameAsReferenceSource(*c)) region = 0;
  const bool refresh = c->pic_type == 4 && !params_.type4_is_ref;
  if (level >= 4 && !refresh) AdjustQp(c, region);
  if (region == 1 && params_.forced_kind < 0) {
    // An unchanged region copies the reference without residual where the QP rule allows.
    bool done = false;
    const qrtStatus s = md->DecideStaticBackground(&done);
    if (qrtFailed(s)) return s;
    if (done) {
      text_class_ = 0;
      return 0;
    }
  }
  // Text-like macroblocks become text blocks at level 4; level 3 tries intra in their place.
  const bool text_blocks = level >= 4;
  const bool classify = level >= 4 || (level == 3 && params_.forced_kind < 0);
  const int cls = classify ? ClassifyTextMb(*c) : 0;
  if (!text_blocks) text_class_ = 0;
  const int ss = c->src_stride[0];
  const uint8_t* src = c->src_pic[0] + static_cast<ptrdiff_t>(c->mb_y) * 16 * ss + 16 * c->mb_x;
  auto large = [&](const qrtMdResult& r) {
    return HasLargeDifferences(gradient_, scratch_.colours[0], r.pred_y, 16, src, ss);
  };
  if (region == 1 || region == 2) {
    // The region's vector without a search; a vector the syntax cannot reach is searched.
    int mx = 0, my = 0;
    if (region == 2 && c->scroll_mv) {
      mx = c->scroll_mv[2 * c->mb_addr];
      my = c->scroll_mv[2 * c->mb_addr + 1];
    }
    bool done = false;
    const qrtStatus s = md->DecideVector16x16(mx, my, &done);
    if (qrtFailed(s)) return s;
    if (done) {
      if (cls && large(md->Result())) {
        if (text_blocks) {
          md->DecideText();
          return 0;
        }
        if (md->TryIntraNxNOverInter()) return 0;
      }
      // A scrolled macroblock's vector meets intra 16x16: a text-like macroblock by cost alone,
      // others by the camera's rule; intra NxN may then beat it. An unchanged one keeps its
      // vector: it only gets here where it refines a coarser co-located macroblock, and intra
      // there feeds itself (the next picture's refinement meets an intra co-located
      // macroblock at about the same QP again), re-coding still text as intra picture after
      // picture.
      if (params_.forced_kind >= 0 || region == 1) return 0;
      const int i16 = md->Intra16x16Cost();
      if (cls ? i16 < md->Result().cost : md->IntraWins(i16)) {
        if (cls && text_blocks)
          md->DecideText();
        else
          md->CommitIntraBest(i16);
        return 0;
      }
      md->KeepInter();
      return 0;
    }
  }
  // A possible skip is taken at once inside an unchanged neighbourhood, but not for a text-like
  // macroblock, whose intra or text form may win.
  const bool early = (level == 3 || level == 4) && !cls && CanSkipEarly(*md, *c);
  const qrtStatus s = md->DecideScreenP(early);
  if (qrtFailed(s) || !cls) return s;
  const qrtMdResult& r = md->Result();
  // Text where intra coding won over prediction, or where the best prediction leaves edges;
  // at level 3 intra NxN may take the place of such a prediction.
  const bool predicted = r.kind <= kMbP8x8Ref0 && r.map_kind != kQrtMbStaticBackground;
  if (text_blocks) {
    if (qrtIsIntra(r.kind) || (predicted && large(r))) md->DecideText();
  } else if (predicted && large(r)) {
    md->TryIntraNxNOverInter();
  }
  return 0;
}

}  // namespace ns_avc
