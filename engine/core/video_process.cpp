/*
 * Turns plane pointers and strides supplied by callers into the library's picture records and runs
 * them through one processing object that is created on first use. Picture operations fill a
 * source and a target record with MakePicture and hand both to Run, which sets the object up
 * through EnsureVpp and reports status 0 as true. Parameter setters call EnsureVpp themselves and
 * leave their setting in the shared object, so a rotation code or colour range must be set before
 * the run that relies on it. The static loops at the end work directly on caller memory and use
 * neither the object nor any other member state.
 */
#include "engine/core/video_process.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/shared_registry.h"

namespace Morvia {
namespace {

// Decides whether MakePicture describes a code as one interleaved plane. A code missing from this
// list is laid out by the planar switch instead, which reads planes 1 and 2 as well.
bool IsPacked(uint32_t code) {
  switch (code) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 7:
    case 9:
    case 10:
    case 12:
    case kVppUyvy:
    case kVppYuy2:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Only pointers are stored, so the caller's planes must outlive every use of the record. The crop
// size equals the full size, and the aux fields stay zero until a caller such as BlendB00On500
// sets them.
qrtPicture MakePicture(uint32_t code, const PlaneSet& p, int32_t width, int32_t height) {
  qrtPicture pic{};
  pic.width = pic.crop_width = width;
  pic.height = pic.crop_height = height;
  pic.bit_depth = 8;
  pic.format = code;
  const int64_t h = height;
  if (IsPacked(code)) {
    int32_t s = p.stride[0];
    // The size uses the stride's magnitude while the record keeps its sign, so a bottom-up picture
    // still gets a positive size: stride -1920 with 1080 rows gives 2073600. The 64-bit cast comes
    // before the negation and the product so that neither overflows 32 bits.
    int64_t size = int64_t(s < 0 ? -int64_t(s) : s) * h;
    // All three entries repeat plane 0, because packed pixels have no separate second or third
    // plane.
    for (int i = 0; i < 3; ++i) {
      pic.plane[i] = p.plane[0];
      pic.stride[i] = s;
      pic.size[i] = int32_t(size);
    }
    return pic;
  }
  switch (code) {
    case kVppI420:
    case kVppI420Alpha: {
      // With alpha, plane 0 holds the alpha rows followed by the luma rows, so its size doubles
      // while chroma stays at half the height. For height 100, luma stride 64 and chroma stride
      // 32, plane 0 is 12800 bytes and each chroma plane 1600.
      int64_t rows = code == kVppI420Alpha ? 2 * h : h;
      pic.plane[0] = p.plane[0];
      pic.plane[1] = p.plane[1];
      pic.plane[2] = p.plane[2];
      pic.stride[0] = p.stride[0];
      // Both chroma planes take stride[1]; stride[2] of the PlaneSet is not read, so U and V must
      // share one stride.
      pic.stride[1] = pic.stride[2] = p.stride[1];
      pic.size[0] = int32_t(p.stride[0] * rows);
      pic.size[1] = pic.size[2] = int32_t(p.stride[1] * h / 2);
      break;
    }
    case kVppNv12:
    case kVppNv21:
      pic.plane[0] = p.plane[0];
      pic.plane[1] = pic.plane[2] = p.plane[1];
      // The interleaved chroma plane is described with the luma stride, so a differing stride[1]
      // has no effect. Entries 1 and 2 both point at that one plane.
      pic.stride[0] = pic.stride[1] = pic.stride[2] = p.stride[0];
      pic.size[0] = int32_t(p.stride[0] * h);
      pic.size[1] = pic.size[2] = int32_t(p.stride[0] * h / 2);
      break;
    case kVppI444:
    case kVppPlanarRgb:
    // Any code not listed is also treated as three full-height planes that share stride[0].
    default:
      for (int i = 0; i < 3; ++i) {
        pic.plane[i] = p.plane[i];
        pic.stride[i] = p.stride[0];
        pic.size[i] = int32_t(p.stride[0] * h);
      }
      break;
  }
  return pic;
}

// Returns true at once when an object is present. Otherwise it makes one attempt: borrow the
// wrapper from the registry, create the object, then initialise it, giving back whatever was
// obtained if a later step fails.
bool CVideoProcess::EnsureVpp() {
  if (vpp_) return true;
  if (init_attempted_) return false;
  // Set before the attempt, so each failure below leaves it true and later calls return false
  // without trying again. Only Uninit clears it.
  init_attempted_ = true;
  wrapper_ = SharedResourceRegistry::Instance().AcquireQrtWrapper();
  if (!wrapper_) return false;
  qrtIVpp* vpp = nullptr;
  if (wrapper_->CreateVpp(&vpp) != 0 || !vpp) {
    ReleaseVpp();
    return false;
  }
  // Stored before Init so that ReleaseVpp can find the object and hand it back if Init fails.
  vpp_ = vpp;
  qrtInitParam param{};
  if (vpp_->Init(&param, 0) != 0) {
    ReleaseVpp();
    return false;
  }
  return true;
}

// The object goes back first, because returning it needs the wrapper that is given up afterwards.
// Repeated calls do nothing, as both pointers are nulled. The attempt flag stays set, so after a
// direct call EnsureVpp returns false until Uninit has run.
void CVideoProcess::ReleaseVpp() {
  if (vpp_) {
    vpp_->Uninit();
    // Without a wrapper the object is uninitialised but not released; this is how one handed in
    // through UseVppForTest stays with its owner.
    if (wrapper_) wrapper_->ReleaseVpp(vpp_);
    vpp_ = nullptr;
  }
  if (wrapper_) {
    SharedResourceRegistry::Instance().ReleaseQrtWrapper(wrapper_);
    wrapper_ = nullptr;
  }
}

void CVideoProcess::Uninit() {
  ReleaseVpp();
  init_attempted_ = false;
}

// The single route to Process. False covers both a failed set-up and a non-zero status, so callers
// cannot tell the two apart.
bool CVideoProcess::Run(uint32_t algorithm, const qrtPicture& src, qrtPicture& dst) {
  if (!EnsureVpp()) return false;
  return vpp_->Process(algorithm, &src, &dst) == 0;
}

bool CVideoProcess::Convert(uint32_t sc, const PlaneSet& s, uint32_t tc, const PlaneSet& t,
                            int32_t width, int32_t height) {
  qrtPicture src = MakePicture(sc, s, width, height);
  qrtPicture dst = MakePicture(tc, t, width, height);
  return Run(kAlgoColour, src, dst);
}

bool CVideoProcess::SetColourRange(bool studio) {
  if (!EnsureVpp()) return false;
  // The parameter is passed as the address of this local, which is valid only until the call
  // returns.
  const int32_t range = studio ? 0 : 1;  // the filter's type-0 parameter
  return vpp_->SetParam(kAlgoColour, reinterpret_cast<intptr_t>(&range)) == 0;
}

bool CVideoProcess::SetColourMatrix(bool bt709) {
  if (!EnsureVpp()) return false;
  const int32_t matrix = bt709 ? 1 : 0;  // the filter's type-1 parameter
  // The parameter number sits in the top byte above the algorithm number, giving 0x01000001 here;
  // SetColourRange uses number 0 and so passes the bare algorithm number.
  return vpp_->SetParam(kAlgoColour | (1u << 24), reinterpret_cast<intptr_t>(&matrix)) == 0;
}

bool CVideoProcess::Convert5To500(const uint8_t* bgrx, int32_t stride, const PlaneSet& i420,
                                  int32_t width, int32_t height) {
  PlaneSet s;
  // PlaneSet holds only mutable pointers, hence the cast; the pixels are passed on as the source
  // picture.
  s.plane[0] = const_cast<uint8_t*>(bgrx);
  s.stride[0] = stride;
  return Convert(kVppBgrx32, s, kVppI420, i420, width, height);
}

bool CVideoProcess::Convert500To5(const PlaneSet& i420, uint8_t* bgrx, int32_t stride,
                                  int32_t width, int32_t height) {
  PlaneSet t;
  t.plane[0] = bgrx;
  t.stride[0] = stride;
  return Convert(kVppI420, i420, kVppBgrx32, t, width, height);
}

bool CVideoProcess::Convert500To4(const PlaneSet& i420, uint8_t* bgr, int32_t stride, int32_t width,
                                  int32_t height) {
  PlaneSet t;
  t.plane[0] = bgr;
  t.stride[0] = stride;
  return Convert(kVppI420, i420, kVppBgr24, t, width, height);
}

bool CVideoProcess::Convert5ToB00(const uint8_t* bgra, int32_t stride, int32_t width,
                                  int32_t height, uint8_t* alpha_and_luma, int32_t luma_stride,
                                  uint8_t* u, uint8_t* v, int32_t chroma_stride) {
  PlaneSet t;
  // Luma starts right after the alpha rows: with height 100 and luma_stride 64 it begins at byte
  // 6400. The conversion fills this half and the loop below fills the first.
  t.plane[0] = alpha_and_luma + int64_t(height) * luma_stride;
  t.plane[1] = u;
  t.plane[2] = v;
  t.stride[0] = luma_stride;
  t.stride[1] = chroma_stride;
  if (!Convert5To500(bgra, stride, t, width, height)) return false;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* s = bgra + int64_t(y) * stride;
    uint8_t* a = alpha_and_luma + int64_t(y) * luma_stride;
    // The fourth byte of every 4-byte pixel becomes one alpha byte, so pixel 2 is read from offset
    // 11 of its row.
    for (int32_t x = 0; x < width; ++x) a[x] = s[4 * x + 3];
  }
  return true;
}

bool CVideoProcess::BlendB00On500(uint8_t* alpha_and_luma, uint8_t* u, uint8_t* v,
                                  int32_t luma_stride, int32_t chroma_stride, int32_t width,
                                  int32_t height, int32_t left, int32_t top, int32_t right,
                                  int32_t bottom, const PlaneSet& target, int32_t target_width,
                                  int32_t target_height) {
  PlaneSet s;
  s.plane[0] = alpha_and_luma;
  s.plane[1] = u;
  s.plane[2] = v;
  s.stride[0] = luma_stride;
  s.stride[1] = chroma_stride;
  qrtPicture src = MakePicture(kVppI420Alpha, s, width, height);
  // The last four entries are left, top, width and height, not two corners: left 10 and right 110
  // are passed as 10 and 100. The array is a local, so it has to live until Run returns.
  int32_t placement[6] = {0, 0, left, top, right - left, bottom - top};
  src.aux = placement;
  src.aux_size = int32_t(sizeof placement);
  qrtPicture dst = MakePicture(kVppI420, target, target_width, target_height);
  return Run(kAlgoBlend, src, dst);
}

bool CVideoProcess::ScaleWith(uint32_t algorithm, const PlaneSet& src, int32_t sw, int32_t sh,
                              const PlaneSet& dst, int32_t dw, int32_t dh) {
  qrtPicture s = MakePicture(kVppI420, src, sw, sh);
  qrtPicture d = MakePicture(kVppI420, dst, dw, dh);
  return Run(algorithm, s, d);
}

// Picks the cheapest suitable route: a plain copy for equal sizes, bilinear for a reduction that
// keeps the exact aspect ratio, and resampling for the rest. 1920x1080 to 960x540 goes bilinear,
// while 1920x1080 to 854x480 is resampled because 1.7792 differs from 1.7778.
bool CVideoProcess::ScaleYuv420(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                                int32_t dw, int32_t dh) {
  // Equal sizes never reach the library, so this path succeeds even when the processing object
  // cannot be set up.
  if (sw == dw && sh == dh) {
    CopyYuv420Planes(src, dst, sw, sh);
    return true;
  }
  // The zero tests stand before the ratios so that no division by a zero height takes place; such
  // sizes go to the resampler.
  if (sw < dw || sh < dh || sh == 0 || dh == 0 || double(sw) / sh != double(dw) / dh) {
    return ResampleYuv420(src, sw, sh, dst, dw, dh);
  }
  return DownscaleYuv420Bilinear(src, sw, sh, dst, dw, dh);
}

// Differs from ScaleYuv420 in never choosing bilinear: every change of size is resampled.
bool CVideoProcess::ScaleYuv420Resampled(const PlaneSet& src, int32_t sw, int32_t sh,
                                         const PlaneSet& dst, int32_t dw, int32_t dh) {
  if (sw == dw && sh == dh) {
    CopyYuv420Planes(src, dst, sw, sh);
    return true;
  }
  return ResampleYuv420(src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::ResampleYuv420(const PlaneSet& src, int32_t sw, int32_t sh, const PlaneSet& dst,
                                   int32_t dw, int32_t dh) {
  return ScaleWith(kAlgoResample, src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::DownscaleYuv420Bilinear(const PlaneSet& src, int32_t sw, int32_t sh,
                                            const PlaneSet& dst, int32_t dw, int32_t dh) {
  return ScaleWith(kAlgoBilinear, src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::ScaleYuv420DirectionalCubic(const PlaneSet& src, int32_t sw, int32_t sh,
                                                const PlaneSet& dst, int32_t dw, int32_t dh) {
  return ScaleWith(kAlgoDirectionalCubic, src, sw, sh, dst, dw, dh);
}

// Maps 90, 180 and 270 to codes 1, 2 and 3, and every other angle, including -90 and 360, to 0.
// The code stays in the processing object, so both rotate methods set it again before each run.
bool CVideoProcess::SetRotation(int angle) {
  if (!EnsureVpp()) return false;
  int32_t rotation = angle == 90 ? 1 : angle == 180 ? 2 : angle == 270 ? 3 : 0;
  return vpp_->SetParam(kAlgoRotate, reinterpret_cast<intptr_t>(&rotation)) == 0;
}

// The target size is passed on as given; nothing here swaps width and height for a quarter turn,
// so the caller supplies them already turned.
bool CVideoProcess::RotateYuv420(int angle, const PlaneSet& src, int32_t sw, int32_t sh,
                                 const PlaneSet& dst, int32_t dw, int32_t dh) {
  if (!SetRotation(angle)) return false;
  return ScaleWith(kAlgoRotate, src, sw, sh, dst, dw, dh);
}

bool CVideoProcess::RotatePlanarRgb(int angle, const PlaneSet& src, int32_t sw, int32_t sh,
                                    const PlaneSet& dst, int32_t dw, int32_t dh) {
  if (!SetRotation(angle)) return false;
  qrtPicture s = MakePicture(kVppPlanarRgb, src, sw, sh);
  qrtPicture d = MakePicture(kVppPlanarRgb, dst, dw, dh);
  return Run(kAlgoRotate, s, d);
}

bool CVideoProcess::ResamplePlanarRgb(const PlaneSet& src, int32_t sw, int32_t sh,
                                      const PlaneSet& dst, int32_t dw, int32_t dh) {
  qrtPicture s = MakePicture(kVppPlanarRgb, src, sw, sh);
  qrtPicture d = MakePicture(kVppPlanarRgb, dst, dw, dh);
  return Run(kAlgoResample, s, d);
}

bool CVideoProcess::ResampleRgb24(const uint8_t* src, int32_t src_stride, int32_t sw, int32_t sh,
                                  uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh) {
  PlaneSet a, b;
  a.plane[0] = const_cast<uint8_t*>(src);
  a.stride[0] = src_stride;
  b.plane[0] = dst;
  b.stride[0] = dst_stride;
  // Code 9 is kVppRgb24, a packed code, so only plane 0 and stride 0 of each set are used.
  qrtPicture s = MakePicture(9, a, sw, sh);
  qrtPicture d = MakePicture(9, b, dw, dh);
  return Run(kAlgoResample, s, d);
}

namespace {

// Parameter numbers of the background extraction travel in the identifier's top byte.
constexpr uint32_t BackgroundParam(uint32_t n) { return kAlgoBackground | (n << 24); }

// Works on a copy, so the caller's own strides stay as they were; the separate stride argument
// replaces all three.
PlaneSet RgbPlanes(const PlaneSet& rgb, int32_t stride) {
  PlaneSet p = rgb;
  p.stride[0] = p.stride[1] = p.stride[2] = stride;
  return p;
}

// Inputs first, then the library's answers.
struct BackgroundQuery {
  int32_t input[2];
  int32_t value;
  uint8_t bytes[3];
  uint8_t pad;
};
// The library reads and writes this record through a raw pointer, so its layout must hold: two
// inputs (8 bytes), the answer (4), three bytes and one of padding make 16.
static_assert(sizeof(BackgroundQuery) == 16);

struct BackgroundKey {
  int32_t value;
  uint8_t bytes[3];
};

}  // namespace

bool CVideoProcess::SetBackgroundReference(const PlaneSet& rgb, int32_t width, int32_t height,
                                           int32_t stride) {
  if (!EnsureVpp()) return false;
  qrtPicture pic = MakePicture(kVppPlanarRgb, RgbPlanes(rgb, stride), width, height);
  return vpp_->SetParam(BackgroundParam(0), reinterpret_cast<intptr_t>(&pic)) == 0;
}

bool CVideoProcess::SetBackgroundKey(int32_t value, const uint8_t key[3]) {
  if (!EnsureVpp()) return false;
  BackgroundKey record{value, {key[0], key[1], key[2]}};
  return vpp_->SetParam(BackgroundParam(1), reinterpret_cast<intptr_t>(&record)) == 0;
}

// Shared body of the two parameter queries. The inputs travel in a record attached to the
// picture's aux field, and the answers are read back from that same record after SetParam
// succeeds. On failure neither output is written.
bool CVideoProcess::QueryBackground(uint32_t word, int32_t a, int32_t b, const PlaneSet& rgb,
                                    int32_t width, int32_t height, int32_t stride, int32_t* value,
                                    uint8_t bytes[3]) {
  if (!EnsureVpp()) return false;
  BackgroundQuery record{{a, b}, 0, {0, 0, 0}, 0};
  qrtPicture pic = MakePicture(kVppPlanarRgb, RgbPlanes(rgb, stride), width, height);
  pic.aux = &record;
  pic.aux_size = int32_t(sizeof(record));
  if (vpp_->SetParam(word, reinterpret_cast<intptr_t>(&pic)) != 0) return false;
  // Either output pointer may be null when the caller does not need that answer.
  if (value) *value = record.value;
  if (bytes) std::memcpy(bytes, record.bytes, 3);
  return true;
}

bool CVideoProcess::QueryBackgroundParam2(int32_t a, int32_t b, const PlaneSet& rgb, int32_t width,
                                          int32_t height, int32_t stride, int32_t* value,
                                          uint8_t bytes[3]) {
  return QueryBackground(BackgroundParam(2), a, b, rgb, width, height, stride, value, bytes);
}

bool CVideoProcess::QueryBackgroundParam3(int32_t a, int32_t b, const PlaneSet& rgb, int32_t width,
                                          int32_t height, int32_t stride, int32_t* value,
                                          uint8_t bytes[3]) {
  return QueryBackground(BackgroundParam(3), a, b, rgb, width, height, stride, value, bytes);
}

bool CVideoProcess::ExtractBackground(const PlaneSet& src, int32_t src_stride, int32_t sw,
                                      int32_t sh, const PlaneSet& dst, int32_t dst_stride,
                                      int32_t dw, int32_t dh) {
  qrtPicture s = MakePicture(kVppPlanarRgb, RgbPlanes(src, src_stride), sw, sh);
  qrtPicture d = MakePicture(kVppPlanarRgb, RgbPlanes(dst, dst_stride), dw, dh);
  return Run(kAlgoBackground, s, d);
}

bool CVideoProcess::Convert500To600Alt(const PlaneSet& src, const PlaneSet& dst, int32_t width,
                                       int32_t height) {
  qrtPicture s = MakePicture(kVppI420, src, width, height);
  qrtPicture d = MakePicture(kVppI444, dst, width, height);
  return Run(kAlgoChromaUpsample, s, d);
}

// When the library refuses the query, out is set to 0 and the result is false. When the processing
// object cannot be set up, out is not touched, so the return value has to be checked first.
bool CVideoProcess::QueryAlgorithm2048(int32_t* out) {
  if (!EnsureVpp()) return false;
  if (vpp_->GetParam(kAlgoChromaUpsample, out) == 0) return true;
  *out = 0;
  return false;
}

bool CVideoProcess::QueryAlgorithm8000(int32_t* out) {
  if (!EnsureVpp()) return false;
  if (vpp_->GetParam(kAlgoDirectionalCubic, out) == 0) return true;
  *out = 0;
  return false;
}

// ---- plain loops ----

void CVideoProcess::CopyYuv420Planes(const PlaneSet& s, const PlaneSet& d, int32_t w, int32_t h) {
  // Rows are copied one by one because the two strides may differ; bytes beyond the width are left
  // alone. The 64-bit offset keeps large pictures from overflowing.
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(d.plane[0] + int64_t(y) * d.stride[0], s.plane[0] + int64_t(y) * s.stride[0], w);
  }
  // Chroma width and height are halved rounding down, and stride[1] serves both planes.
  for (int p = 1; p < 3; ++p) {
    for (int32_t y = 0; y < h / 2; ++y) {
      std::memcpy(d.plane[p] + int64_t(y) * d.stride[1], s.plane[p] + int64_t(y) * s.stride[1],
                  w / 2);
    }
  }
}

// Black is luma 0 with both chroma planes at their neutral midpoint 128; zero chroma would give a
// strong tint instead. Row padding is not written.
void CVideoProcess::FillYuv420Black(const PlaneSet& d, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) std::memset(d.plane[0] + int64_t(y) * d.stride[0], 0, w);
  for (int p = 1; p < 3; ++p) {
    for (int32_t y = 0; y < h / 2; ++y) {
      std::memset(d.plane[p] + int64_t(y) * d.stride[1], 128, w / 2);
    }
  }
}

// The factor 4 is applied after offset and stride are added up in pixels: offset 205 and stride
// 100 put row 1 at byte 1220. The blocks must not overlap, since memcpy is used, and nothing is
// clipped.
void CVideoProcess::CopyRect32(const uint8_t* src, int32_t ss, int64_t so, uint8_t* dst, int32_t ds,
                               int64_t dof, int32_t columns, int32_t rows) {
  for (int32_t y = 0; y < rows; ++y) {
    std::memcpy(dst + (dof + int64_t(y) * ds) * 4, src + (so + int64_t(y) * ss) * 4,
                size_t(columns) * 4);
  }
}

void CVideoProcess::Rotate24(const uint8_t* src, int32_t ss, int32_t w, int32_t h, uint8_t* dst,
                             int32_t ds, int angle) {
  if (angle == 0) return CopyRows24(src, ss, dst, ds, w, h);
  if (angle != 90 && angle != 180 && angle != 270) return;
  // An empty picture must stop here, as h - 1 or w - 1 would otherwise put the start before the
  // buffer.
  if (w <= 0 || h <= 0) return;
  // Each target row is one walk through the source: start, step per pixel, step per row.
  const int64_t last_row = int64_t(ss) * (h - 1), last_col = int64_t(w - 1) * 3;
  // For a 3x2 picture with stride 12, last_row is 12 and last_col is 6. At 90 degrees the start is
  // 12, the step -12 and next 3, so target row 0 reads offsets 12 and 0: the left column from
  // bottom to top. At 270 it starts at 6 and reads 6 and 18, the right column downwards.
  int64_t start, step, next;
  int32_t out_rows, out_cols;
  if (angle == 90) {  // up each source column, left to right
    start = last_row, step = -int64_t(ss), next = 3, out_rows = w, out_cols = h;
  } else if (angle == 180) {  // backwards along each row, bottom to top
    start = last_row + last_col, step = -3, next = -int64_t(ss), out_rows = h, out_cols = w;
  } else {  // down each source column, right to left
    start = last_col, step = ss, next = -3, out_rows = w, out_cols = h;
  }
  for (int32_t r = 0; r < out_rows; ++r) {
    const uint8_t* from = src + start + next * r;
    uint8_t* to = dst + int64_t(ds) * r;
    for (int32_t c = 0; c < out_cols; ++c, from += step, to += 3) {
      to[0] = from[0], to[1] = from[1], to[2] = from[2];
    }
  }
}

// The width must not be negative, because it is converted to size_t for the byte count.
void CVideoProcess::CopyRows24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t w,
                               int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(dst + int64_t(y) * ds, src + int64_t(y) * ss, size_t(w) * 3);
  }
}

void CVideoProcess::Pack32To24(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t w,
                               int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y) * ds;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
}

// Source bytes 10, 20, 30, 40 become 30, 20, 10.
void CVideoProcess::Pack32To24Swap(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds,
                                   int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y) * ds;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
}

// Works in place, and a second call restores the original order.
void CVideoProcess::Swap24(uint8_t* px, int32_t stride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = px + int64_t(y) * stride;
    for (int32_t x = 0; x < w; ++x, p += 3) std::swap(p[0], p[2]);
  }
}

// Also in place; the fourth byte of each pixel keeps its value.
void CVideoProcess::SwapRedBlue32(uint8_t* px, int32_t stride, int32_t w, int32_t h) {
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* p = px + int64_t(y) * stride;
    for (int32_t x = 0; x < w; ++x, p += 4) std::swap(p[0], p[2]);
  }
}

// There is no clipping: the caller must make sure that x0 + w and y0 + h stay within the target
// and that neither offset is negative.
void CVideoProcess::AlphaBlend32On24(const uint8_t* src, int32_t ss, int32_t w, int32_t h,
                                     uint8_t* dst, int32_t dst_width, int32_t x0, int32_t y0) {
  // The target stride is derived from its width: 5 pixels take 15 bytes and are padded to 16. A
  // buffer with any other row length would be addressed wrongly.
  const int64_t row = Rgb24RowBytes(dst_width);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y0 + y) * row + int64_t(x0) * 3;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 3) {
      int a = s[3];
      if (a == 0) continue;
      // Both terms are truncated separately. Target 100, source 200 and alpha 128 give 49 + 100 =
      // 149, and an opaque 255 over anything gives 254, since the divisor is 256.
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(d[c] * (255 - a) / 256 + s[c] * a / 256);
    }
  }
}

// Uses the same blend as AlphaBlend32On24 but takes the target stride in bytes from the caller.
// Only the first three target bytes change, so the target's own fourth byte survives.
void CVideoProcess::AlphaBlend32On32(const uint8_t* src, int32_t ss, int32_t w, int32_t h,
                                     uint8_t* dst, int32_t ds, int32_t x0, int32_t y0) {
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src + int64_t(y) * ss;
    uint8_t* d = dst + int64_t(y0 + y) * ds + int64_t(x0) * 4;
    for (int32_t x = 0; x < w; ++x, s += 4, d += 4) {
      int a = s[3];
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(d[c] * (255 - a) / 256 + s[c] * a / 256);
    }
  }
}

}  // namespace Morvia
