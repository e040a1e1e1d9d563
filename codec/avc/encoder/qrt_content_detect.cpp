/*
 * Judges a picture before it is encoded: one analyser marks which macroblocks look like text, the
 * other decides whether the picture is a cut from a previous one. Both are driven the same way:
 * SetParam supplies the regions or the previous picture, Process does the work, and GetParam reads
 * the flag it left. The content detector carries its maps, text count and last classified samples
 * from picture to picture, so an unchanged macroblock costs one comparison. The scene detector
 * counts changed 8x8 blocks and, if asked, counts again after scaling the previous picture's
 * brightness to match.
 */
#include "codec/avc/encoder/qrt_content_detect.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/decoder/weighted_predict.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

// An average difference of 5 per sample over the 64 samples of an 8x8 block.
constexpr int kChangedBlockSad = 320;

int RoundUp16(int v) { return (v + 15) & ~15; }

// Sum of a plane's samples in 64 bits (a 32-bit sum wraps past about 16.8 million samples).
uint64_t SumPlane(const uint8_t* p, int stride, int width, int height) {
  // Summing one row per call means a single result has to hold no more than 255 * width; the
  // growing total is the 64-bit one.
  uint64_t s = 0;
  for (int y = 0; y < height; ++y)
    s += qrtCWeightedPredict::SumBlock(p + static_cast<intptr_t>(y) * stride, stride, width, 1);
  return s;
}

const uint8_t* VisibleLuma(const qrtPicture& p) {
  return p.plane[0] + static_cast<intptr_t>(p.crop_y) * p.stride[0] + p.crop_x;
}

}  // namespace

// ---- content detection ----

qrtCContentDetect::qrtCContentDetect(uint32_t cpu_features)
    : qrtIVppAlgoBase(kQrtContentDetectId), text_(cpu_features),
      equal_mb_(qrtEqualMbFor(cpu_features)) {}

// The caller owns the result. A failed allocation gives a null pointer and, if status is not null,
// an error code instead of an exception.
qrtCContentDetect* qrtCContentDetect::Create(uint32_t cpu_features, qrtStatus* status) {
  auto* d = new (std::nothrow) qrtCContentDetect(cpu_features);
  if (status) *status = d ? 0 : ns_status::kContentDetectCreateFailed;
  return d;
}

// The regions are copied, so the caller's array may go away after the call. They stay in force for
// later pictures until replaced; an empty list makes Process classify nothing and only work out
// the camera flag again.
qrtStatus qrtCContentDetect::SetParam(int type, intptr_t value) {
  const auto* list = reinterpret_cast<const qrtContentRegionList*>(value);
  if (!list) return ns_status::kContentDetectNoBlockList;
  regions_.clear();
  if (type != 0) return ns_status::kContentDetectSetParamType;
  if (list->regions && list->count > 0) regions_.assign(list->regions, list->regions + list->count);
  return 0;
}

qrtStatus qrtCContentDetect::GetParam(int type, void* out) {
  if (type != 0) return ns_status::kContentDetectGetParamType;
  if (!out) return ns_status::kContentDetectGetParamNoOutput;
  *static_cast<int32_t*>(out) = camera_;
  return 0;
}

// The address given out is that of a member, so it holds for the detector's lifetime. The three
// pointers behind it change when the grid does and are null until a first Process has built the
// maps.
qrtStatus qrtCContentDetect::Option(int type, void* /*object*/, intptr_t value) {
  if (type != 0) return ns_status::kDetectTypeUnknown;
  if (value) *reinterpret_cast<const qrtContentMaps**>(value) = &maps_;
  return 0;
}

qrtStatus qrtCContentDetect::Process(const qrtPicture& pic, qrtPicture& /*dst*/) {
  if (pic.width <= 0 || pic.height <= 0 || !pic.plane[0] || !pic.plane[1] || !pic.plane[2])
    return ns_status::kContentDetectNoPlanes;
  const int w = (pic.width + 15) >> 4, h = (pic.height + 15) >> 4;
  // A new grid size discards every earlier result, because macroblock indices no longer refer to
  // the same places. With an unchanged size, macroblocks outside the current regions keep their
  // class and still count as text.
  if (w != mb_w_ || h != mb_h_) {
    const size_t n = static_cast<size_t>(w) * h;
    try {
      class_.assign(n, 255);
      gradient_.assign(n, 0);
      colours_.assign(n, 0);
      // Old contents may survive here; the zeroed valid flags keep them from being compared.
      classified_.resize(n);
      classified_valid_.assign(n, 0);
    } catch (const std::bad_alloc&) {
      class_.clear();
      gradient_.clear();
      colours_.clear();
      classified_.clear();
      classified_valid_.clear();
      // Width and height are at least 1 when this is reached, so a 0 x 0 grid never matches and
      // the next Process tries the allocation again.
      mb_w_ = mb_h_ = 0;
      maps_ = {nullptr, nullptr, nullptr};
      return ns_status::kContentDetectMapsNoMemory;
    }
    // Assigning may have moved the arrays, so the published pointers are taken afresh.
    maps_ = {class_.data(), gradient_.data(), colours_.data()};
    mb_w_ = w;
    mb_h_ = h;
    text_count_ = 0;
  }

  // Only whole macroblocks inside both the visible area and the picture are classified.
  const int vx = std::max(pic.crop_x, 0), vy = std::max(pic.crop_y, 0);
  // A visible width of 100 ends at 96 here, although the grid above counts 7 columns; the last
  // column then stays at 255.
  const int right = std::min(vx + pic.crop_width, pic.width) & ~15;
  const int bottom = std::min(vy + pic.crop_height, pic.height) & ~15;
  for (const qrtContentRegion& r : regions_) {
    // Subtracting 15 before rounding up moves a start back to the macroblock that holds it: 17
    // gives 2, then 16. The clamp comes before the rounding, so with a crop offset of 8 the first
    // column starts at 16 and the partly hidden one is left out.
    const int x0 = RoundUp16(std::max(vx, vx + r.x - 15));
    const int y0 = RoundUp16(std::max(vy, vy + r.y - 15));
    // The 64-bit sum lets a region with a huge width be cut at the edge instead of wrapping to a
    // negative end.
    const int x1 = static_cast<int>(std::min<int64_t>(int64_t{vx} + r.x + r.w, right));
    const int y1 = static_cast<int>(std::min<int64_t>(int64_t{vy} + r.y + r.h, bottom));
    if (x1 <= x0 || y1 <= y0) continue;
    // An end inside a macroblock takes in the whole of it: 0 to 17 gives two columns. This cannot
    // pass the limits, as they are multiples of 16.
    const int cols = (x1 - x0 + 15) / 16, rows = (y1 - y0 + 15) / 16;
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < cols; ++col) {
        const int px = x0 + 16 * col, py = y0 + 16 * row;
        const size_t mb = static_cast<size_t>(py >> 4) * mb_w_ + (px >> 4);
        if (Unchanged(pic, px, py, mb)) continue;
        // The old verdict leaves the count before the new one enters it, so classifying a
        // macroblock again never counts it twice. Classes 0 and 255 were never counted.
        if (class_[mb] > 0 && class_[mb] != 255) --text_count_;
        qrtTextScratch scratch;
        uint8_t grad = 0, unused = 0;
        uint8_t cls = 0;
        const uint8_t* y = pic.plane[0] + static_cast<intptr_t>(py) * pic.stride[0] + px;
        if (text_.ClassifyBlock(&scratch, y, &grad, 4, pic.stride[0], 0)) {
          cls = 1;
        } else {
          // Chroma is tried only when luma is not text, and the first plane that matches sets the
          // class. Its gradient goes to a throwaway variable so that the map keeps the luma value.
          for (int k = 1; k <= 2 && !cls; ++k) {
            const uint8_t* c =
                pic.plane[k] + static_cast<intptr_t>(py >> 1) * pic.stride[k] + (px >> 1);
            if (text_.ClassifyBlock(&scratch, c, &unused, 3, pic.stride[k], k))
              cls = static_cast<uint8_t>(k + 1);
          }
        }
        class_[mb] = cls;
        if (cls > 0) ++text_count_;
        gradient_[mb] = grad;
        colours_[mb] = scratch.colours[0];
        Remember(pic, px, py, mb);
      }
    }
  }
  // Cross-multiplying avoids a rounded percentage. On a 40 x 23 grid (920 macroblocks) 46 text
  // macroblocks still count as camera content and 47 do not.
  camera_ = int64_t{mb_w_} * mb_h_ * 5 >= int64_t{text_count_} * 100 ? 1 : 0;
  return 0;
}

// The valid flag must be tested first, since the kept samples mean nothing until Remember has
// filled them. All three planes are compared because any of them can decide the class.
bool qrtCContentDetect::Unchanged(const qrtPicture& pic, int px, int py, size_t mb) const {
  if (!classified_valid_[mb]) return false;
  const Classified& m = classified_[mb];
  const intptr_t cx = px >> 1, cy = py >> 1;
  const qrtMbSamples kept{m.y, m.u, m.v, 16, 8, 8};
  const qrtMbSamples now{pic.plane[0] + static_cast<intptr_t>(py) * pic.stride[0] + px,
                         pic.plane[1] + cy * pic.stride[1] + cx,
                         pic.plane[2] + cy * pic.stride[2] + cx,
                         pic.stride[0],
                         pic.stride[1],
                         pic.stride[2]};
  return equal_mb_(kept, now);
}

// A copy is needed because the caller may draw the next picture into the same planes, which would
// make a kept pointer compare equal to itself.
void qrtCContentDetect::Remember(const qrtPicture& pic, int px, int py, size_t mb) {
  Classified& m = classified_[mb];
  const uint8_t* y = pic.plane[0] + static_cast<intptr_t>(py) * pic.stride[0] + px;
  for (int r = 0; r < 16; ++r)
    std::memcpy(m.y + 16 * r, y + static_cast<intptr_t>(r) * pic.stride[0], 16);
  for (int k = 1; k <= 2; ++k) {
    const uint8_t* c = pic.plane[k] + static_cast<intptr_t>(py >> 1) * pic.stride[k] + (px >> 1);
    uint8_t* kept = k == 1 ? m.u : m.v;
    for (int r = 0; r < 8; ++r)
      std::memcpy(kept + 8 * r, c + static_cast<intptr_t>(r) * pic.stride[k], 8);
  }
  classified_valid_[mb] = 1;
}

// ---- scene-change detection ----

qrtCSceneChangeDetect::qrtCSceneChangeDetect(uint32_t cpu_features)
    : qrtIVppAlgoBase(kQrtSceneChangeDetectId), count_(qrtCountChangedBlocksFor(cpu_features)) {}

qrtCSceneChangeDetect* qrtCSceneChangeDetect::Create(uint32_t cpu_features, qrtStatus* status) {
  auto* d = new (std::nothrow) qrtCSceneChangeDetect(cpu_features);
  if (status) *status = d ? 0 : ns_status::kSceneDetectCreateFailed;
  return d;
}

qrtStatus qrtCSceneChangeDetect::SetParam(int type, intptr_t value) {
  if (!value) return ns_status::kSceneDetectSetParamNoValue;
  if (type == 0) {
    prev_ = *reinterpret_cast<const qrtPicture*>(value);
  } else if (type == 1) {
    weighting_ = *reinterpret_cast<const int32_t*>(value);
  } else {
    return ns_status::kSceneDetectSetParamType;
  }
  return 0;
}

qrtStatus qrtCSceneChangeDetect::GetParam(int type, void* out) {
  if (type != 0) return ns_status::kDetectTypeUnknown;
  if (!out) return ns_status::kSceneDetectGetParamNoOutput;
  *static_cast<int32_t*>(out) = changed_;
  return 0;
}

qrtStatus qrtCSceneChangeDetect::Process(const qrtPicture& cur, qrtPicture& /*dst*/) {
  // Cleared first, so a missing picture or one smaller than a block reads as no cut, not as the
  // previous answer.
  changed_ = 0;
  if (!cur.plane[0] || !prev_.plane[0]) return ns_status::kSceneDetectNoPicture;
  // Both pictures are read over the current picture's visible size.
  const int vw = std::min(cur.crop_width, prev_.crop_width);
  const int vh = std::min(cur.crop_height, prev_.crop_height);
  const int c = vw >> 3, r = vh >> 3;
  if (c <= 0 || r <= 0) return 0;
  // The thresholds use the single-precision fractions, as the detector always has.
  const int n1 = static_cast<int>(c * static_cast<double>(0.85f) * r + 0.5 + 0.000001);
  // The bar after fading is lower than the first one: of 4800 blocks, 4080 changed make a cut, but
  // the weighted count must drop below 3840 to withdraw it.
  const int n2 = static_cast<int>(c * static_cast<double>(0.8f) * r + 0.5 + 0.000001);
  const uint8_t* a = VisibleLuma(cur);
  const uint8_t* b = VisibleLuma(prev_);
  const int n =
      static_cast<int>(count_(c, r, a, cur.stride[0], b, prev_.stride[0], kChangedBlockSad));
  if (n < n1) return 0;
  // The cut is recorded before the fade check, so every early return below leaves it standing,
  // including the one for lack of memory.
  changed_ = 1;
  if (!weighting_) return 0;

  const uint64_t s_prev = SumPlane(b, prev_.stride[0], 8 * c, vh);
  const uint64_t s_cur = SumPlane(a, cur.stride[0], 8 * c, vh);
  if (s_prev == 0) return 0;
  // The brightness ratio in 1/32 steps, rounded to nearest: a 10 % rise gives 35. Weights of 30 to
  // 34 are too close to 32, which means no change, to explain a cut, and those above 127 mean a
  // rise of about four times or more.
  const uint64_t weight = (64 * s_cur + s_prev) / (2 * s_prev);
  if (weight > 127 || (weight >= 30 && weight <= 34)) return 0;

  // The scaled copy keeps the previous picture's stride, as WeightBlock is given a single stride.
  // The buffer only grows, so later pictures reuse it.
  const size_t need = static_cast<size_t>(prev_.stride[0]) * vh;
  if (work_.size() < need) {
    try {
      work_.resize(need);
    } catch (const std::bad_alloc&) {
      return ns_status::kSceneDetectCopyNoMemory;
    }
  }
  // The shift of 5 divides by 32, matching the unit of the weight.
  qrtCWeightedPredict::WeightBlock(work_.data(), b, prev_.stride[0], 8 * c, vh,
                                   static_cast<int>(weight), 5);
  const int n_faded = static_cast<int>(
      count_(c, r, a, cur.stride[0], work_.data(), prev_.stride[0], kChangedBlockSad));
  if (n_faded < n2) changed_ = 0;
  return 0;
}

}  // namespace ns_avc
