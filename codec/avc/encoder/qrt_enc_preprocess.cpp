/*
 * Prepares a layer's input picture: it converts, rotates, scales, denoises and centres it as
 * configured, analyses its content and moves the change rectangles along with the samples. Run
 * gathers the rectangles in working_, BuildSingle or BuildChild queues the steps, Execute carries
 * them out, and the resulting rectangles go to handed_ for the layer. A child starts from the
 * rectangles its parent handed over, so the parent's Run has to come first. CarryDroppedChanges
 * keeps the rectangles of inputs that were not coded until a Run succeeds.
 */
#include "codec/avc/encoder/qrt_enc_preprocess.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_content_detect.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_scrolling_detect.h"

namespace ns_avc {

namespace {

// Rounds odd values up, 5 to 6, and leaves even ones alone; I420 chroma has half the luma size, so
// the sides have to be even.
constexpr int EvenUp(int v) { return (v + 1) & ~1; }
// For example, 1080 becomes 1088 and 1920 stays.
constexpr int Align16(int v) { return (v + 15) & ~15; }

// The three analysis steps only look at the current picture. They get no output buffer and cannot
// be the step that writes the final picture.
bool IsPictureStep(uint32_t id) {
  return id != kQrtPreContent && id != kQrtPreSceneChange && id != kQrtPreScroll;
}

// The I420 planes of a picture's crop rectangle.
void CropPlanes(const qrtPicture& p, uint8_t* planes[3]) {
  // Chroma offsets are half the luma ones, so the crop origin has to be even for the planes to
  // stay in register.
  planes[0] = p.plane[0] + static_cast<ptrdiff_t>(p.crop_y) * p.stride[0] + p.crop_x;
  for (int k = 1; k < 3; ++k)
    planes[k] = p.plane[k] + static_cast<ptrdiff_t>(p.crop_y / 2) * p.stride[k] + p.crop_x / 2;
}

// The source's crop gives the size and the destination's crop only the starting point, so callers
// have to make sure there is room. Rows are copied one by one because the strides may differ.
void CopyI420(const qrtPicture& src, qrtPicture* dst) {
  uint8_t *s[3], *d[3];
  CropPlanes(src, s);
  CropPlanes(*dst, d);
  const int w = src.crop_width, h = src.crop_height;
  for (int k = 0; k < 3; ++k) {
    const int pw = k ? w / 2 : w, ph = k ? h / 2 : h;
    for (int y = 0; y < ph; ++y)
      std::memcpy(d[k] + static_cast<ptrdiff_t>(y) * dst->stride[k],
                  s[k] + static_cast<ptrdiff_t>(y) * src.stride[k], static_cast<size_t>(pw));
  }
}

// The picture's visible area as a record of its own (crop at the origin), so a picture saved at
// the visible size has the same geometry.
qrtPicture VisibleOnly(const qrtPicture& p) {
  qrtPicture v = p;
  v.plane[0] += static_cast<ptrdiff_t>(p.crop_y) * p.stride[0] + p.crop_x;
  for (int k = 1; k < 3; ++k)
    v.plane[k] += static_cast<ptrdiff_t>(p.crop_y / 2) * p.stride[k] + p.crop_x / 2;
  // The sizes shrink by the bytes the plane pointers moved forward, so each plane still ends at
  // the same byte. Sizes of 0 or less are left as they are.
  if (p.size[0] > 0) v.size[0] -= static_cast<int32_t>(v.plane[0] - p.plane[0]);
  for (int k = 1; k < 3; ++k)
    if (p.size[k] > 0) v.size[k] -= static_cast<int32_t>(v.plane[k] - p.plane[k]);
  v.crop_x = v.crop_y = 0;
  v.width = p.crop_width;
  v.height = p.crop_height;
  v.aux = nullptr;
  v.aux_size = 0;
  return v;
}

}  // namespace

qrtCEncPreprocess::qrtCEncPreprocess(const qrtInitParam* init, qrtIVpp* vpp, int role)
    : init_(init), vpp_(vpp), role_(role) {}

qrtCEncPreprocess::~qrtCEncPreprocess() {
  for (Buffer& b : inter_) FreeBuffer(&b);
  FreeBuffer(&persistent_);
  FreeBuffer(&saved_);
  FreeBuffer(&parent_pic_);
  FreeBuffer(&rotate_in_);
  FreeBuffer(&rotate_out_);
}

std::unique_ptr<qrtCEncPreprocess> qrtCEncPreprocess::Create(const qrtInitParam* init, qrtIVpp* vpp,
                                                             qrtStatus* status) {
  std::unique_ptr<qrtCEncPreprocess> p(new (std::nothrow) qrtCEncPreprocess(init, vpp, kSingle));
  qrtStatus st = 0;
  if (!p)
    st = ns_status::kPreCreateNoMemory;
  else if (!vpp)
    st = ns_status::kPreNoVpp;
  if (status) *status = st;
  if (qrtFailed(st)) return nullptr;
  return p;
}

std::unique_ptr<qrtCEncPreprocess> qrtCEncPreprocess::CreateChild(qrtCEncPreprocess* parent,
                                                                  qrtStatus* status) {
  qrtStatus st = 0;
  std::unique_ptr<qrtCEncPreprocess> p;
  if (!parent || !parent->vpp_) {
    st = ns_status::kPreChildNoVpp;
  } else {
    p.reset(new (std::nothrow) qrtCEncPreprocess(parent->init_, parent->vpp_, kChild));
    if (!p) st = ns_status::kPreCreateNoMemory;
  }
  if (status) *status = st;
  if (qrtFailed(st)) return nullptr;
  // The child keeps a plain pointer and reads the parent's rectangles in Run and
  // CarryDroppedChanges, so the parent has to outlive that use. From here on the parent renders
  // into a picture of its own.
  p->parent_ = parent;
  parent->role_ = kParent;
  return p;
}

void qrtCEncPreprocess::FreeBuffer(Buffer* b) {
  ns_util::qrtAlignedFree(b->data);
  *b = Buffer{};
}

// An I420 picture of width x height over a 16-aligned, cleared buffer, kept while the size
// stays.
qrtStatus qrtCEncPreprocess::EnsureBuffer(Buffer* b, int width, int height) {
  if (width <= 0 || height <= 0 || (width | height) & 1) return ns_status::kPreCropWindow;
  // A kept buffer is not cleared again: the persistent and the saved picture rely on their samples
  // lasting from one run to the next.
  if (b->data && b->width == width && b->height == height) return 0;
  FreeBuffer(b);
  const int aw = Align16(width), ah = Align16(height);
  // For 1920x1080 the luma plane takes 1920 * 1088 = 2088960 bytes and each chroma plane a quarter
  // of that, 522240.
  const size_t luma = static_cast<size_t>(aw) * ah;
  b->data = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(luma * 3 / 2));
  if (!b->data) return ns_status::kPrePictureNoMemory;
  b->width = width;
  b->height = height;
  qrtPicture& p = b->pic;
  p = qrtPicture{};
  p.plane[0] = b->data;
  p.plane[1] = b->data + luma;
  p.plane[2] = b->data + luma + luma / 4;
  p.size[0] = static_cast<int32_t>(luma);
  p.size[1] = p.size[2] = static_cast<int32_t>(luma / 4);
  p.width = width;
  p.height = height;
  p.crop_width = width;
  p.crop_height = height;
  p.stride[0] = aw;
  p.stride[1] = p.stride[2] = aw / 2;
  p.format = kQrtI420;
  return 0;
}

void qrtCEncPreprocess::Add(uint32_t id, int width, int height, int param) {
  if (step_count_ >= kMaxSteps) return;
  steps_[step_count_++] = Step{id, width, height, param};
}

// Only what lies inside the input's visible area goes on.
void qrtCEncPreprocess::AppendVisibleRects(const qrtPicture& in, const qrtEncRect* rects, int n,
                                           std::vector<qrtEncRect>* out) {
  const int vw = EvenUp(in.crop_width), vh = EvenUp(in.crop_height);
  for (int i = 0; i < n; ++i) {
    const qrtEncRect& r = rects[i];
    // The sums are formed in 64 bits, so a large x plus width cannot overflow. A rectangle at x =
    // -10 with width 30 becomes x = 0 with width 20, and one wholly outside is dropped.
    const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{r.x} + r.width, vw);
    const int64_t y1 = std::min<int64_t>(int64_t{r.y} + r.height, vh);
    if (x1 > x0 && y1 > y0)
      out->push_back({static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                      static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)});
  }
}

// For an input this layer does not code: its changes are remembered, so the next coded picture
// still reports them. A child takes them from its parent's last run, other roles from the input's
// change record.
qrtStatus qrtCEncPreprocess::CarryDroppedChanges(const qrtPicture& in) {
  try {
    if (role_ == kChild) {
      carried_.insert(carried_.end(), parent_->handed_.rects.begin(),
                      parent_->handed_.rects.end());
    } else {
      const auto* change = static_cast<const qrtEncChangeInfo*>(in.aux);
      const int n = change && change->pRects ? std::max(0, change->nRectNum) : 0;
      if (n > 0) AppendVisibleRects(in, change->pRects, n, &carried_);
    }
  } catch (const std::bad_alloc&) {
    return ns_status::kPreRegionsNoMemory;
  }
  // A long run of dropped inputs keeps one rectangle around all of them.
  if (carried_.size() > kMaxCarriedRects) {
    // Rectangles {0, 0, 16, 16} and {32, 0, 16, 16} merge into {0, 0, 48, 16}. Unchanged samples
    // between them count as changed, but no change is lost.
    int64_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = 0, y1 = 0;
    for (const qrtEncRect& r : carried_) {
      x0 = std::min<int64_t>(x0, r.x);
      y0 = std::min<int64_t>(y0, r.y);
      x1 = std::max<int64_t>(x1, int64_t{r.x} + r.width);
      y1 = std::max<int64_t>(y1, int64_t{r.y} + r.height);
    }
    carried_.assign(1, {static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                        static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0)});
  }
  return 0;
}

// The width and height are those before the turn. One quarter turn of a 640x480 picture moves {10,
// 20, 30, 40} to {480 - 20 - 40, 10, 40, 30}, which is {420, 10, 40, 30}.
void qrtCEncPreprocess::RotateRegions(int turns, int w, int h) {
  for (qrtEncRect& r : working_.rects) {
    const qrtEncRect o = r;
    switch (turns) {
      case 1:
        r = {h - o.y - o.height, o.x, o.height, o.width};
        break;
      case 2:
        r = {w - o.x - o.width, h - o.y - o.height, o.width, o.height};
        break;
      case 3:
        r = {o.y, w - o.x - o.width, o.height, o.width};
        break;
      default:
        break;
    }
  }
}

void qrtCEncPreprocess::ScaleRegions(int32_t scale, int w, int h) {
  auto s = [scale](int v) {
    // The scale is in 1/65536 units and 0x8000 rounds to nearest: at scale 0x8000 a value of 101
    // becomes 51.
    const int64_t r = (int64_t{v} * scale + 0x8000) >> 16;
    return static_cast<int>(std::clamp<int64_t>(r, 0, INT32_MAX));
  };
  for (qrtEncRect& r : working_.rects) {
    // The origin is limited to the new size first, so the width and height limits below cannot
    // turn negative.
    r.x = std::min(s(r.x), w);
    r.y = std::min(s(r.y), h);
    r.width = std::min(s(r.width), w - r.x);
    r.height = std::min(s(r.height), h - r.y);
  }
}

void qrtCEncPreprocess::ShiftRegions(int dx, int dy) {
  for (qrtEncRect& r : working_.rects) {
    r.x += dx;
    r.y += dy;
  }
}

// Role 0 (and the analysis-only run): steps 1-11 of the single session.
qrtStatus qrtCEncPreprocess::BuildSingle(const qrtPicture& in, bool analysis) {
  const qrtEncPreprocConfig& pp = *pp_;
  const qrtEncLayerConfig& lc = *layer_;
  const bool screen = qrtIsScreenUsage(usage_);
  const bool parent = role_ == kParent;
  int w = EvenUp(in.crop_width), h = EvenUp(in.crop_height);
  Add(kQrtPreConvert, w, h);
  if (pp[kQrtPpRotation] && rotation_) {
    // An odd number of quarter turns swaps the sides, and the later steps are sized from the
    // turned picture.
    if (rotation_ & 1) std::swap(w, h);
    Add(kQrtPreRotate, w, h, rotation_);
  }
  // The size the layer (or, for the parent, the top layer) is coded at.
  const int lw = parent ? pp[kQrtPpWidth] : lc[kQrtWidth];
  const int lh = parent ? pp[kQrtPpHeight] : lc[kQrtHeight];
  if (pp[kQrtPpScreenAnalysis]) {
    pp_->v[kQrtPpLayerSizeMatch] = w == lw && h == lh;
    Add(kQrtPreContent);
  } else if (screen) {
    // Without the analysis step, screen usages count as content kind 0, which is the kind Execute
    // requires for the scroll search.
    last_content_kind_ = 0;
  }
  if (analysis) {
    // The analysis run does not scale; it only pads up to the layer size, and Centre fails on a
    // picture that is larger.
    if (w != lw || h != lh) Add(kQrtPreCentre, lw, lh);
    return 0;
  }
  const int32_t scale = pp[kQrtPpScaleQ16];
  const bool grid = pp[kQrtPpGridFit] != 0;
  auto scaled = [&](int* sw, int* sh) {
    if (grid) {
      *sw = lw;
      *sh = lh;
    } else {
      *sw = EvenUp(static_cast<int>((int64_t{w} * scale + 0x8000) >> 16));
      *sh = EvenUp(static_cast<int>((int64_t{h} * scale + 0x8000) >> 16));
    }
  };
  // 0x10000 means unchanged size. Shrinking comes before denoising and enlarging after it, so the
  // denoiser works on the smaller picture either way. Scale 0x8000 takes 1280x720 to 640x360.
  if (scale > 0 && scale < 0x10000) {
    const bool upsampler = (screen && mode_ == 0) || grid;
    scaled(&w, &h);
    Add(upsampler ? kQrtPreUpsample : kQrtPreBilinear, w, h);
  }
  if (screen && !parent &&
      ((mode_ == 0 && flags_ != kQrtConnectFlagBoost) ||
       (mode_ > 1 && (flags_ & kQrtConnectFlagStats))))
    Add(kQrtPreColourAdapt, w, h, mode_ > 1 && (flags_ & kQrtConnectFlagStats) ? 1 : 0);
  if (pp[kQrtPpDenoise]) Add(kQrtPreDenoise, w, h);
  if (scale > 0x10000) {
    scaled(&w, &h);
    Add(kQrtPreUpsample, w, h);
  }
  const int tw = pp[kQrtPpWidth], th = pp[kQrtPpHeight];
  if (w != tw || h != th) Add(kQrtPreCentre, tw, th);
  // The detectors are queued behind the last picture step, so they see the picture and the
  // rectangles in their final geometry.
  if (pp[kQrtPpScrollDetect]) Add(kQrtPreScroll);
  if (!parent && lc[kQrtSteadyPhase]) Add(kQrtPreSceneChange);
  return 0;
}

qrtStatus qrtCEncPreprocess::BuildChild(const qrtPicture& in) {
  const qrtEncLayerConfig& lc = *layer_;
  const int32_t scale = lc[kQrtScaleQ16];
  const int lw = lc[kQrtWidth], lh = lc[kQrtHeight];
  // At unchanged scale an equal size is a plain copy, and a different size goes to Centre for
  // padding.
  if (scale == 0x10000)
    Add(lw == in.crop_width && lh == in.crop_height ? kQrtPreCopyI420 : kQrtPreCentre, lw, lh);
  else
    Add(scale > 0x10000 ? kQrtPreUpsample : kQrtPreBilinear, lw, lh);
  if (lc[kQrtSteadyPhase]) Add(kQrtPreSceneChange);
  return 0;
}

qrtStatus qrtCEncPreprocess::Run(qrtPicture* out, const qrtPicture* in) {
  namespace st = ns_status;
  const bool analysis = analysis_only_;
  // The request holds for one run and is cleared before the first return, so a failed run does not
  // pass it on to the next.
  analysis_only_ = false;
  if (!vpp_) return st::kPreRunNoVpp;
  if (!pp_ || !layer_) return st::kPreRunNoConfig;
  if (role_ < kSingle || role_ > kChild) return st::kPreRunRole;
  if (!out || !in) return st::kPreRunNoPicture;
  step_count_ = 0;

  // The change regions entering this run: those of inputs the layer did not code first.
  try {
    if (role_ == kChild) {
      // Carried rectangles get zero scroll values, while the parent's keep theirs. Both vectors
      // must stay equally long, because the handed view describes them with one count.
      working_.rects = carried_;
      working_.values.assign(carried_.size(), {0, 0});
      working_.rects.insert(working_.rects.end(), parent_->handed_.rects.begin(),
                            parent_->handed_.rects.end());
      working_.values.insert(working_.values.end(), parent_->handed_.values.begin(),
                             parent_->handed_.values.end());
    } else {
      working_.rects.clear();
      // Carried rectangles are clipped again because the visible area may have changed since they
      // were stored.
      AppendVisibleRects(*in, carried_.data(), static_cast<int>(carried_.size()),
                         &working_.rects);
      const auto* change = static_cast<const qrtEncChangeInfo*>(in->aux);
      const int n = change && change->pRects ? std::max(0, change->nRectNum) : 0;
      if (n > 0) AppendVisibleRects(*in, change->pRects, n, &working_.rects);
      working_.values.assign(working_.rects.size(), {0, 0});
      // Only quarter turns 0..3 remain after the mask, and an input without a change record is not
      // turned.
      rotation_ = change ? change->nRotation & 3 : 0;
    }
  } catch (const std::bad_alloc&) {
    return st::kPreRegionsNoMemory;
  }

  if (role_ == kChild) {
    BuildChild(*in);
  } else {
    BuildSingle(*in, analysis);
  }

  qrtPicture* target = out;
  // A parent and an analysis run write to a picture owned by this object instead of the caller's.
  if (role_ == kParent || analysis) {
    const int w = role_ == kParent ? (*pp_)[kQrtPpWidth] : (*layer_)[kQrtWidth];
    const int h = role_ == kParent ? (*pp_)[kQrtPpHeight] : (*layer_)[kQrtHeight];
    if (qrtStatus s = EnsureBuffer(&parent_pic_, w, h); qrtFailed(s)) return s;
    target = &parent_pic_.pic;
  }
  const qrtStatus s = Execute(*in, target);
  if (qrtFailed(s)) return s;
  // Cleared only after Execute succeeded: when a step fails, the carried changes wait for the next
  // run.
  carried_.clear();
  // The caller gets a record that points into parent_pic_, not a copy of the samples, so it holds
  // only until this object's next run.
  if (role_ == kParent) *out = parent_pic_.pic;

  if (role_ != kChild) {
    try {
      handed_ = working_;
    } catch (const std::bad_alloc&) {
      return st::kPreRegionsNoMemory;
    }
  } else {
    handed_ = std::move(working_);
  }
  // The view points into handed_, whose storage may have moved with the assignment above, so its
  // pointers are taken anew in each run. The layer's pChangeRegions therefore lasts until the next
  // run.
  handed_view_.rects = handed_.rects.data();
  handed_view_.values = reinterpret_cast<const uint16_t(*)[2]>(handed_.values.data());
  handed_view_.count = static_cast<int32_t>(handed_.rects.size());
  if (role_ != kParent) layer_->pChangeRegions = &handed_view_;
  return 0;
}

// The conversion into I420: whole pictures for camera usages, only the changed rectangles into
// the persistent picture for the others, so unchanged regions keep the previous picture.
qrtStatus qrtCEncPreprocess::Convert(const qrtPicture& in, qrtPicture* dst, bool last) {
  qrtPicture src = in;
  src.aux = nullptr;
  src.aux_size = 0;
  // An odd visible rectangle grows to even size, leftwards or upwards when there is no room.
  src.crop_x = in.crop_x & ~1;
  src.crop_y = in.crop_y & ~1;
  src.crop_width = EvenUp(in.crop_width);
  src.crop_height = EvenUp(in.crop_height);
  if (src.crop_x + src.crop_width > in.width || src.crop_y + src.crop_height > in.height)
    return ns_status::kPreCropWindow;
  const uint32_t word = kQrtPreConvert;
  if ((*pp_)[kQrtPpColourMode] != 1) return vpp_->Process(word, &src, dst);

  const int w = src.crop_width, h = src.crop_height;
  // Has to be worked out before EnsureBuffer, after which the sizes match and a new, empty buffer
  // would look like a kept one.
  const bool fresh = !persistent_.data || persistent_.width != w || persistent_.height != h;
  if (qrtStatus s = EnsureBuffer(&persistent_, w, h); qrtFailed(s)) return s;
  qrtPicture& keep = persistent_.pic;
  if (fresh) {
    keep.crop_x = keep.crop_y = 0;
    keep.crop_width = w;
    keep.crop_height = h;
    if (qrtStatus s = vpp_->Process(word, &src, &keep); qrtFailed(s)) return s;
  } else {
    for (const qrtEncRect& r : working_.rects) {
      // Starts round down and ends round up to even, since a chroma sample covers 2x2 luma
      // samples: x = 5 with width 6 converts columns 4 to 11.
      const int x0 = std::clamp(r.x, 0, w) & ~1, y0 = std::clamp(r.y, 0, h) & ~1;
      const int x1 = std::min(w, EvenUp(r.x + r.width)), y1 = std::min(h, EvenUp(r.y + r.height));
      if (x1 <= x0 || y1 <= y0) continue;
      qrtPicture part = src;
      part.crop_x = src.crop_x + x0;
      part.crop_y = src.crop_y + y0;
      // The persistent picture's crop is narrowed to the same rectangle, so the converter writes
      // just that part in place.
      part.crop_width = keep.crop_width = x1 - x0;
      part.crop_height = keep.crop_height = y1 - y0;
      keep.crop_x = x0;
      keep.crop_y = y0;
      const qrtStatus s = vpp_->Process(word, &part, &keep);
      // The full crop is put back before the status is checked, so a failed conversion does not
      // leave the persistent picture narrowed for later runs.
      keep.crop_x = keep.crop_y = 0;
      keep.crop_width = w;
      keep.crop_height = h;
      if (qrtFailed(s)) return s;
    }
  }
  // A copy is needed only when no picture step follows; otherwise Execute goes on from the
  // persistent picture directly.
  if (last) CopyI420(keep, dst);
  return 0;
}

// The rotation filter turns whole 16x16 blocks. A picture whose sides are not multiples of 16 is
// turned at its 16-aligned size (the step buffers are allocated that large; anything else is
// copied into one first) into a scratch picture, from which the turned visible part is copied.
qrtStatus qrtCEncPreprocess::Rotate(const qrtPicture& src, qrtPicture* dst, int turns) {
  const int w = src.crop_width, h = src.crop_height;
  if (w % 16 == 0 && h % 16 == 0 && src.crop_x == 0 && src.crop_y == 0)
    return vpp_->Process(kQrtPreRotate, &src, dst);
  const int aw = Align16(w), ah = Align16(h);
  const bool padded = src.crop_x == 0 && src.crop_y == 0 && src.format == kQrtI420 &&
                      src.stride[0] >= aw && src.stride[1] >= aw / 2 &&
                      src.stride[2] == src.stride[1] &&
                      int64_t{src.size[0]} >= int64_t{src.stride[0]} * ah &&
                      int64_t{src.size[1]} >= int64_t{src.stride[1]} * (ah / 2) &&
                      int64_t{src.size[2]} >= int64_t{src.stride[2]} * (ah / 2);
  qrtPicture whole = src;
  if (!padded) {
    if (src.format != kQrtI420) return ns_status::kRotateSize;
    if (qrtStatus s = EnsureBuffer(&rotate_in_, w, h); qrtFailed(s)) return s;
    CopyI420(src, &rotate_in_.pic);
    whole = rotate_in_.pic;
  }
  whole.width = whole.crop_width = aw;
  whole.height = whole.crop_height = ah;
  const bool swap = turns & 1;
  const int tw = swap ? ah : aw, th = swap ? aw : ah;
  if (qrtStatus s = EnsureBuffer(&rotate_out_, tw, th); qrtFailed(s)) return s;
  if (qrtStatus s = vpp_->Process(kQrtPreRotate, &whole, &rotate_out_.pic); qrtFailed(s))
    return s;
  // Where the visible part lands in the turned aligned picture.
  qrtPicture turned = rotate_out_.pic;
  // Padding sits at the right and bottom before the turn and moves with it. 1920x1080 is turned as
  // 1920x1088, so one quarter turn puts 8 padding columns on the left, and the visible 1080x1920
  // part starts at x = 8.
  turned.crop_x = turns == 1 ? ah - h : turns == 2 ? aw - w : 0;
  turned.crop_y = turns == 2 ? ah - h : turns == 3 ? aw - w : 0;
  turned.crop_width = swap ? h : w;
  turned.crop_height = swap ? w : h;
  // CopyI420 does not check the destination, so the room is checked here.
  if (turned.crop_width > dst->width - dst->crop_x ||
      turned.crop_height > dst->height - dst->crop_y)
    return ns_status::kRotateSize;
  dst->format = kQrtI420;
  CopyI420(turned, dst);
  return 0;
}

qrtStatus qrtCEncPreprocess::Centre(const qrtPicture& src, qrtPicture* dst) {
  const int sw = src.crop_width, sh = src.crop_height;
  const int tw = dst->crop_width, th = dst->crop_height;
  if (sw > tw || sh > th || src.format != kQrtI420) return ns_status::kPreCentreFit;
  // Even offsets keep chroma on whole samples: a gap of 6 gives 4 samples on the left and 2 on the
  // right.
  const int ox = ((tw - sw) / 2 + 1) & ~1, oy = ((th - sh) / 2 + 1) & ~1;
  const int dx = std::min(ox, tw - sw), dy = std::min(oy, th - sh);
  uint8_t* d[3];
  CropPlanes(*dst, d);
  // Luma 0 and chroma 128 give a black border. The whole target is filled first, because a reused
  // buffer still holds an earlier picture.
  for (int k = 0; k < 3; ++k) {
    const int pw = k ? tw / 2 : tw, ph = k ? th / 2 : th;
    for (int y = 0; y < ph; ++y)
      std::memset(d[k] + static_cast<ptrdiff_t>(y) * dst->stride[k], k ? 128 : 0,
                  static_cast<size_t>(pw));
  }
  qrtPicture inner = *dst;
  inner.crop_x += dx;
  inner.crop_y += dy;
  inner.crop_width = sw;
  inner.crop_height = sh;
  CopyI420(src, &inner);
  // The rectangles follow the picture to its new position.
  ShiftRegions(dx, dy);
  return 0;
}

qrtStatus qrtCEncPreprocess::DetectContent(const qrtPicture& src) {
  if (!content_) {
    qrtStatus s = 0;
    content_.reset(qrtCContentDetect::Create(ns_util::qrtCpuFeatures(), &s));
    if (!content_) return ns_status::kPreContentNoMemory;
  }
  std::vector<qrtContentRegion> regions;
  try {
    regions.reserve(working_.rects.size());
    for (const qrtEncRect& r : working_.rects) regions.push_back({r.x, r.y, r.width, r.height});
  } catch (const std::bad_alloc&) {
    return ns_status::kPreRegionsNoMemory;
  }
  qrtContentRegionList list{regions.data(), 0, static_cast<int32_t>(regions.size())};
  if (qrtStatus s = content_->SetParam(0, reinterpret_cast<intptr_t>(&list)); qrtFailed(s))
    return s;
  qrtPicture scratch = src;
  if (qrtStatus s = content_->Process(src, scratch); qrtFailed(s)) return s;
  int32_t camera = 1;
  content_->GetParam(0, &camera);
  const qrtContentMaps* maps = nullptr;
  content_->Option(0, nullptr, reinterpret_cast<intptr_t>(&maps));
  // The kind decides which detectors run later in this chain: 1 allows the scene-change check, 0
  // the scroll search. DecidePictureKind picks it up through kQrtPpContentKind.
  last_content_kind_ = camera;
  pp_->v[kQrtPpContentKind] = camera;
  content_info_ = qrtEncContentInfo{maps, camera};
  return 0;
}

qrtStatus qrtCEncPreprocess::DetectSceneChange(const qrtPicture& src) {
  qrtEncLayerConfig& lc = *layer_;
  if (last_content_kind_ != 1) return 0;
  // Without a reference picture there is nothing to compare with.
  if (!scene_ref_ || !scene_ref_->plane[0]) return 0;
  if (!scene_) {
    qrtStatus s = 0;
    scene_.reset(qrtCSceneChangeDetect::Create(ns_util::qrtCpuFeatures(), &s));
    if (!scene_) return ns_status::kPreSceneNoMemory;
  }
  const int32_t weighting = lc[kQrtMainProfileToolsPic];
  if (qrtStatus s = scene_->SetParam(0, reinterpret_cast<intptr_t>(scene_ref_)); qrtFailed(s))
    return s;
  if (qrtStatus s = scene_->SetParam(1, reinterpret_cast<intptr_t>(&weighting)); qrtFailed(s))
    return s;
  qrtPicture scratch = src;
  if (qrtStatus s = scene_->Process(src, scratch); qrtFailed(s)) return s;
  int32_t cut = 0;
  scene_->GetParam(0, &cut);
  // DecidePictureKind turns this into an IDR, so the preprocessing has to run before the kind is
  // decided. UpdateSteadyPhase comes earlier still, because its value decides whether this step is
  // queued at all.
  lc[kQrtForceIdr] = cut;
  return 0;
}

// Vertical scroll offsets of the working change rectangles against the outside scrolling record
// or, without one, the picture this step saw last time; they ride with the rectangles as their
// value pairs (0 where nothing scrolled).
qrtStatus qrtCEncPreprocess::DetectScrolling(const qrtPicture& picture) {
  if (working_.rects.empty()) return 0;
  const qrtPicture cur = VisibleOnly(picture);
  const bool outside = scroll_ref_ && scroll_ref_->plane[0];
  // After a size change the saved picture does not fit, so this run skips the comparison and only
  // saves the new picture.
  const bool saved = saved_.data && saved_.width == cur.width && saved_.height == cur.height;
  if (outside || saved) {
    try {
      scroll_rects_.resize(working_.rects.size());
    } catch (const std::bad_alloc&) {
      return ns_status::kPreRegionsNoMemory;
    }
    for (size_t i = 0; i < working_.rects.size(); ++i) {
      const qrtEncRect& r = working_.rects[i];
      scroll_rects_[i] = {r.x, r.y, r.width, r.height};
    }
    const qrtPicture* ref = outside ? scroll_ref_ : &saved_.pic;
    qrtStatus s = vpp_->SetParam(kQrtPreScroll, reinterpret_cast<intptr_t>(ref));
    // A processing object without a scrolling detector finds no scrolling: the picture codes
    // without scroll vectors instead of failing.
    if (s == ns_status::kVppSetParamNoFilter) return 0;
    ns_vpp::qrtScrollLists lists;
    lists.rects = reinterpret_cast<const int32_t(*)[4]>(scroll_rects_.data());
    // The detector writes its results straight into the value pairs, one for each rectangle, so
    // the order and length of both lists have to agree.
    lists.results = reinterpret_cast<int16_t(*)[2]>(working_.values.data());
    lists.count = static_cast<int32_t>(working_.rects.size());
    if (qrtSucceeded(s))
      s = vpp_->SetParam(kQrtPreScroll | 0x1000000, reinterpret_cast<intptr_t>(&lists));
    qrtPicture scratch = cur;
    if (qrtSucceeded(s)) s = vpp_->Process(kQrtPreScroll, &cur, &scratch);
    // The lists are ours only for this call.
    ns_vpp::qrtScrollLists none;
    vpp_->SetParam(kQrtPreScroll | 0x1000000, reinterpret_cast<intptr_t>(&none));
    if (qrtFailed(s)) return s;
  }
  if (outside) return 0;
  // Saved only after the comparison; doing it earlier would compare the picture with itself.
  if (qrtStatus s = EnsureBuffer(&saved_, cur.width, cur.height); qrtFailed(s)) return s;
  CopyI420(cur, &saved_.pic);
  return 0;
}

qrtStatus qrtCEncPreprocess::Execute(const qrtPicture& in, qrtPicture* out) {
  // The last picture step writes directly into the caller's picture, so it has to be known before
  // the loop starts. A chain without a picture step would leave that picture unwritten and is
  // refused.
  int last_picture = -1;
  for (int i = 0; i < step_count_; ++i)
    if (IsPictureStep(steps_[i].id)) last_picture = i;
  if (last_picture < 0) return ns_status::kPreChainGap;

  qrtPicture cur = in;
  cur.aux = nullptr;
  cur.aux_size = 0;
  for (int i = 0; i < step_count_; ++i) {
    const Step& step = steps_[i];
    if (!IsPictureStep(step.id)) {
      qrtStatus s = 0;
      if (step.id == kQrtPreContent) {
        s = DetectContent(cur);
      } else if (step.id == kQrtPreSceneChange) {
        s = DetectSceneChange(cur);
      } else if (last_content_kind_ == 0) {
        // For other content kinds the search is passed over and the value pairs keep the zeros Run
        // gave them.
        s = DetectScrolling(cur);
      }
      if (qrtFailed(s)) return s;
      continue;
    }
    const bool last = i == last_picture;
    qrtPicture* dst;
    if (last) {
      // Checked before the crop is changed: the step's size has to fit from the output's crop
      // origin onwards.
      if (step.width > out->width - out->crop_x || step.height > out->height - out->crop_y ||
          !out->plane[0])
        return ns_status::kPreFinalCopy;
      out->crop_width = step.width;
      out->crop_height = step.height;
      dst = out;
    } else {
      // Each step has a buffer of its own, so the picture it reads, left by the step before, is
      // not overwritten while it runs.
      if (qrtStatus s = EnsureBuffer(&inter_[i], step.width, step.height); qrtFailed(s)) return s;
      dst = &inter_[i].pic;
    }
    dst->aux = nullptr;
    dst->aux_size = 0;
    qrtStatus s = 0;
    const int w = cur.crop_width, h = cur.crop_height;
    switch (step.id) {
      case kQrtPreConvert:
        s = Convert(cur, dst, last);
        if (qrtSucceeded(s) && (*pp_)[kQrtPpColourMode] == 1 && !last) {
          // The next step reads the persistent picture in place. The continue matters: the
          // assignment at the end of the loop would replace it with the step buffer, which Convert
          // did not fill.
          cur = persistent_.pic;
          continue;
        }
        break;
      case kQrtPreRotate: {
        const int32_t turns = step.param;
        s = vpp_->SetParam(kQrtPreRotate, reinterpret_cast<intptr_t>(&turns));
        if (qrtSucceeded(s)) s = Rotate(cur, dst, turns);
        // The sides here are those before the turn, as RotateRegions expects, and the rectangles
        // move only if the picture did.
        if (qrtSucceeded(s)) RotateRegions(turns, EvenUp(w), EvenUp(h));
        break;
      }
      case kQrtPreBilinear:
      case kQrtPreUpsample:
        s = vpp_->Process(step.id, &cur, dst);
        // A child scales by its layer's factor, other roles by the preprocessing one. The step's
        // size then limits the rectangles, which matters when rounding or the grid fit makes the
        // picture smaller than the plain product.
        if (qrtSucceeded(s))
          ScaleRegions(role_ == kChild ? (*layer_)[kQrtScaleQ16] : (*pp_)[kQrtPpScaleQ16],
                       step.width, step.height);
        break;
      case kQrtPreColourAdapt: {
        const int32_t param = step.param;
        s = vpp_->SetParam(kQrtPreColourAdapt, reinterpret_cast<intptr_t>(&param));
        if (qrtSucceeded(s)) {
          s = vpp_->Process(kQrtPreColourAdapt, &cur, dst);
        } else if (s == ns_status::kVppSetParamNoFilter && cur.format == kQrtI420 &&
                   w == step.width && h == step.height) {
          // Without a colour adaption filter in the processing object the colours stay.
          dst->format = kQrtI420;
          CopyI420(cur, dst);
          s = 0;
        }
        break;
      }
      case kQrtPreCopyI420:
        // A plain copy cannot change format or size, so any mismatch is an error.
        if (cur.format != kQrtI420 || w != step.width || h != step.height) {
          s = ns_status::kPreFinalCopy;
        } else {
          dst->format = kQrtI420;
          CopyI420(cur, dst);
        }
        break;
      case kQrtPreCentre:
        s = Centre(cur, dst);
        break;
      default:  // denoise and any other filter of the processing object
        s = vpp_->Process(step.id, &cur, dst);
        break;
    }
    if (qrtFailed(s)) return s;
    // The step's output becomes the next one's input, including the crop and format the step left
    // in it.
    cur = *dst;
  }
  return 0;
}

}  // namespace ns_avc
