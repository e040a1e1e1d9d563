/*
 * Turns a decoded picture into the caller's output format through a chain of video processing
 * steps. Process lists the active steps from the settings block, ending with upsampling or
 * conversion, and each step reads what the one before it wrote. Intermediate pictures live in
 * buffers kept between calls, while the result goes into a fresh buffer from the allocator. If a
 * step fails and the size needs no change, the final step alone is run on the decoded picture. The
 * settings block must be set before Process.
 */
#include "codec/avc/decoder/dec_postprocess.h"

#include <new>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

constexpr int Align16(int v) { return (v + 15) & ~15; }

int32_t PlaneBytes(int64_t stride, int64_t rows) {
  const int64_t n = stride * rows;
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;  // 0: not known
}

// The decoded picture at its even visible size. An odd visible side takes the next column or
// row of the coded picture, which always holds it (coded sides are multiples of 16 and the crop
// offsets are even).
qrtPicture ExportDecoded(const qrtDecodedFrame& f) {
  const int w = (f.width + 1) & ~1, h = (f.height + 1) & ~1;
  qrtPicture p;
  for (int k = 0; k < 3; ++k) {
    // The picture type has only mutable pointers; the steps receive this one as a const source.
    p.plane[k] = const_cast<uint8_t*>(f.plane[k]);
    p.stride[k] = f.stride[k];
    p.size[k] = PlaneBytes(f.stride[k], k ? h / 2 : h);
  }
  p.width = p.crop_width = w;
  p.height = p.crop_height = h;
  p.format = kQrtI420;
  return p;
}

}  // namespace

std::unique_ptr<qrtCDecPostprocess> qrtCDecPostprocess::Create(qrtIVpp* vpp,
                                                               ns_util::qrtCAllocator* alloc,
                                                               qrtStatus* status) {
  std::unique_ptr<qrtCDecPostprocess> p(new (std::nothrow) qrtCDecPostprocess(vpp, alloc));
  qrtStatus st = 0;
  if (!p)
    st = ns_status::kDecPostNoMemory;
  else if (!vpp)
    st = ns_status::kDecPostNoVpp;
  if (status) *status = st;
  if (qrtFailed(st)) return nullptr;
  return p;
}

qrtCDecPostprocess::~qrtCDecPostprocess() {
  for (Intermediate& p : inter_) ns_util::qrtAlignedFree(p.data);
}

qrtStatus qrtCDecPostprocess::EnsureIntermediate(Intermediate* p, int w, int h) {
  // The buffer is reused as long as the picture size stays the same, so a steady stream allocates
  // only once per stage.
  if (p->data && p->w == w && p->h == h) return 0;
  ns_util::qrtAlignedFree(p->data);
  *p = Intermediate{};
  const int aw = Align16(w), ah = Align16(h);
  // For 1920x1080 the buffer is laid out as 1920x1088: 2088960 luma bytes, then two chroma planes
  // of 522240 each.
  const size_t luma = static_cast<size_t>(aw) * ah;
  p->data = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(luma * 3 / 2));
  if (!p->data) return ns_status::kDecPostStageNoMemory;
  p->w = w;
  p->h = h;
  qrtPicture& pic = p->pic;
  pic.plane[0] = p->data;
  pic.plane[1] = p->data + luma;
  pic.plane[2] = p->data + luma + luma / 4;
  pic.size[0] = PlaneBytes(aw, ah);
  pic.size[1] = pic.size[2] = PlaneBytes(aw / 2, ah / 2);
  pic.stride[0] = aw;
  pic.stride[1] = pic.stride[2] = aw / 2;
  pic.width = pic.crop_width = w;
  pic.height = pic.crop_height = h;
  pic.format = kQrtI420;
  return 0;
}

qrtStatus qrtCDecPostprocess::RunStage(uint32_t id, const qrtPicture& src, qrtPicture* dst) {
  if (id == kStepPostDeblock) {
    // Passed by address, so the local must live until SetParam returns.
    const int32_t strength = block_->post_deblock_strength;
    if (qrtStatus s = vpp_->SetParam(id, reinterpret_cast<intptr_t>(&strength)); qrtFailed(s))
      return s;
  }
  return vpp_->Process(id, &src, dst);
}

qrtStatus qrtCDecPostprocess::Process(qrtPicture* out, const qrtDecodedFrame& decoded,
                                      uint8_t** buffer) {
  *buffer = nullptr;
  stage_count_ = 0;
  if (!block_) return ns_status::kDecPostNoBlock;
  const qrtPicture source = ExportDecoded(decoded);
  const int w = source.crop_width, h = source.crop_height;
  const qrtDecPostBlock& b = *block_;
  if (b.post_deblock_active) stages_[stage_count_++] = kStepPostDeblock;
  if (b.contrast_enabled) stages_[stage_count_++] = kStepContrast;
  if (b.sharpen_active) stages_[stage_count_++] = kStepSharpen;
  // Exactly one of the two ends the chain, so there is at least one stage even with all filters
  // off.
  const uint32_t final_step = b.upsample_selector ? kStepUpsample : kStepConvert;
  stages_[stage_count_++] = final_step;
  // The last stage writes to the output, so n stages need n - 1 intermediates. Post-deblock,
  // sharpen and convert use two.
  for (int i = 0; i + 1 < stage_count_; ++i)
    if (qrtStatus s = EnsureIntermediate(&inter_[i], w, h); qrtFailed(s)) return s;

  // The output buffer, laid out by the caller's format at the even visible size: callers take
  // the picture's width and height as its layout, as they did before the chain.
  const int aw = w, ah = h;
  const double bytes = ns_util::qrtBytesPerPixel(out->format) * aw * ah;
  // Written as a negated test so that a NaN would be refused as well as zero. The upper limit
  // protects the cast to int below.
  if (!(bytes > 0) || bytes > INT32_MAX) return ns_status::kDecPostOutputFormat;
  if (!alloc_) return ns_status::kDecPostNoBuffer;
  uint8_t* buf = alloc_->Acquire(static_cast<int>(bytes));
  if (!buf) return ns_status::kDecPostNoBuffer;
  // Work goes on in a copy, so a failure leaves the caller's picture untouched.
  qrtPicture target = *out;
  target.width = aw;
  target.height = ah;
  // The steps see no auxiliary data; the caller's pointer and size are put back at the end.
  target.aux = nullptr;
  target.aux_size = 0;
  if (!ns_util::qrtSetPicturePlanes(&target, buf)) {
    alloc_->Release(buf);
    return ns_status::kDecPostOutputFormat;
  }
  target.crop_x = target.crop_y = 0;
  target.crop_width = w;
  target.crop_height = h;

  qrtStatus st = 0;
  const qrtPicture* src = &source;
  for (int i = 0; i < stage_count_ && qrtSucceeded(st); ++i) {
    // The last stage writes to the target, the others to the intermediate with their own index,
    // which then becomes the next source.
    qrtPicture* dst = i + 1 < stage_count_ ? &inter_[i].pic : &target;
    st = RunStage(stages_[i], *src, dst);
    src = dst;
  }
  // A refused step still gives the caller a picture when no resizing is needed.
  if (qrtFailed(st) && w == decoded.width && h == decoded.height)
    st = RunStage(final_step, source, &target);
  if (qrtFailed(st)) {
    // On failure the buffer returns to the allocator and *buffer stays null. On success it is
    // handed to the caller through *buffer.
    alloc_->Release(buf);
    return st;
  }
  // Read before *out is overwritten by target, whose auxiliary fields are empty.
  void* aux = out->aux;
  const int32_t aux_size = out->aux_size;
  *out = target;
  out->aux = aux;
  out->aux_size = aux_size;
  *buffer = buf;
  return 0;
}

}  // namespace ns_avc
