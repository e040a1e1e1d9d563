/*
 * Converts a rectangle of a picture into the memory layout the caller asks for. ConvertFrameRect
 * picks a routine from the target and source format, describes the source planes in display order,
 * checks the rectangle against source and destination, and only then writes. Copies, repacking and
 * RGB conversions run here row by row, while YUV to RGB and planar to packed 4:2:2 go to the
 * CCscHelper passed in. Nothing is kept between calls. The alignment helpers work out the even
 * starts and sizes that formats with shared chroma need.
 */
#include "engine/render/frame_convert.h"

#include <algorithm>
#include <cstring>

namespace Morvia {
namespace {

// One plane of the source: where its top row (in display order) starts, its signed pitch, and
// the subsampling of its coordinates.
struct PlaneLayout {
  int64_t top = 0;  // offset of the displayed top row
  int64_t pitch = 0;
  int32_t rows = 0;
  int32_t shift_x = 0;
  int32_t shift_y = 0;
  // This is 2 for packed 4:2:2, where each pixel takes two bytes, and also 2 for NV12 chroma,
  // where one step covers a U and V pair.
  int32_t bytes_per_sample = 1;  // bytes per coordinate step
};

// Planes are held in the order Y, U, V whatever their order in memory, so the routines need not
// tell I420 from YV12.
struct SourceLayout {
  int planes = 0;
  PlaneLayout p[3];
};

// Works out where the planes lie, assuming they follow each other without gaps. It does not look
// at the frame's length, which the caller checks per rectangle. An unknown format returns false
// and leaves *out as it was.
bool Layout(const RenderFrame& f, SourceLayout* out) {
  const int64_t w = f.width, h = f.height;
  SourceLayout l;
  auto plane = [&](int i, int64_t start, int64_t pitch, int32_t rows, int sx, int sy, int bps) {
    PlaneLayout& p = l.p[i];
    p.rows = rows;
    p.shift_x = sx;
    p.shift_y = sy;
    p.bytes_per_sample = bps;
    // For a bottom-up picture the walk starts at the last stored row and goes backwards. With two
    // rows of pitch 4, top is 4 and the pitch -4, so display row 0 reads offset 4 and row 1 offset
    // 0.
    if (f.bottom_up) {
      p.top = start + pitch * (rows - 1);
      p.pitch = -pitch;
    } else {
      p.top = start;
      p.pitch = pitch;
    }
  };
  switch (f.format) {
    case kRenderRgb32:
      l.planes = 1;
      plane(0, 0, 4 * w, int32_t(h), 0, 0, 4);
      break;
    case kRenderRgb24:
      l.planes = 1;
      plane(0, 0, Rgb24Pitch(w), int32_t(h), 0, 0, 3);
      break;
    case kRenderI420:
    case kRenderYV12: {
      l.planes = 3;
      // A 4 x 2 picture has 8 luma bytes, so the first chroma plane starts at 8 and the second at
      // 10. YV12 stores V first, and swapping the offsets keeps plane 1 as U.
      int64_t u = w * h, v = w * h * 5 / 4;
      if (f.format == kRenderYV12) std::swap(u, v);
      plane(0, 0, w, int32_t(h), 0, 0, 1);
      plane(1, u, w / 2, int32_t(h / 2), 1, 1, 1);
      plane(2, v, w / 2, int32_t(h / 2), 1, 1, 1);
      break;
    }
    case kRenderYuy2:
    case kRenderUyvy:
      l.planes = 1;
      plane(0, 0, 2 * w, int32_t(h), 0, 0, 2);
      break;
    case kRenderNv12:
      l.planes = 2;
      plane(0, 0, w, int32_t(h), 0, 0, 1);
      // A chroma row is as long in bytes as a luma row, because it holds half as many samples of
      // two bytes each.
      plane(1, w * h, w, int32_t(h / 2), 1, 1, 2);
      break;
    case kRenderI444:
      l.planes = 3;
      for (int i = 0; i < 3; ++i) plane(i, i * w * h, w, int32_t(h), 0, 0, 1);
      break;
    default:
      return false;
  }
  *out = l;
  return true;
}

// Whether rows x bytes read or written from start with pitch stay within [0, extent).
bool Within(int64_t start, int64_t pitch, int64_t rows, int64_t bytes, uint64_t extent) {
  // An empty area touches no bytes, so it fits anywhere.
  if (rows <= 0 || bytes <= 0) return true;
  int64_t last = start + (rows - 1) * pitch;
  // With a negative pitch the last row is the lowest address, so both ends are ordered first.
  // Start 4, pitch -4, two rows of 3 bytes gives lo 0 and hi 7, which fits in 8. Testing lo first
  // also keeps a negative hi from being cast to a huge unsigned value.
  int64_t lo = std::min(start, last), hi = std::max(start, last) + bytes;
  return lo >= 0 && uint64_t(hi) <= extent;
}

template <class F>
void ForRows(const uint8_t* s, int64_t sp, uint8_t* d, int64_t dp, int32_t rows, F row) {
  // The offsets are 64-bit and signed, so a bottom-up source walks backwards while the destination
  // walks forwards.
  for (int32_t y = 0; y < rows; ++y) row(s + y * sp, d + y * dp);
}

// These go through memcpy because a pixel's address need not be aligned for its integer type. The
// value has the machine's byte order.
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Bytes come in the order blue, green, red. Each keeps its top five bits, and the spare top bit is
// set, as in PixelRgb32To555.
uint16_t Pixel24To555(const uint8_t* b) {
  return uint16_t(0x8000 | (b[2] >> 3) << 10 | (b[1] >> 3) << 5 | b[0] >> 3);
}
uint16_t Pixel24To565(const uint8_t* b) {
  return uint16_t((b[2] >> 3) << 11 | (b[1] >> 2) << 5 | b[0] >> 3);
}

// One value per inner loop of ConvertFrameRect; kCsc instead passes the work to the colour
// converter.
enum class Routine {
  kNone,
  kCopy32,
  k32To24,
  k32To555,
  k32To565,
  k24To32,
  kCopy24,
  k24To555,
  k24To565,
  kCopy16,
  kSwap16,
  kCopy420,
  k444To420,
  kI420ToNv12,
  kCopyNv12,
  kCsc,
};

struct Route {
  Routine routine = Routine::kNone;
  // Set only together with kCsc, and -1 for the routines that run here.
  int op = -1;
};

// A pair with no conversion comes back as kNone, which the caller turns into false with the
// failure flag still 0.
Route RouteFor(ConvertTo target, int32_t format) {
  const bool i420 = format == kRenderI420 || format == kRenderYV12;
  auto csc = [](int op) { return Route{Routine::kCsc, op}; };
  // Slot base per RGB target: I444, I420, YUY2, UYVY, NV12 follow in that order.
  auto rgb = [&](int base, Routine from32, Routine from24) -> Route {
    switch (format) {
      case kRenderRgb32:
        return {from32, -1};
      case kRenderRgb24:
        return {from24, -1};
      case kRenderI444:
        return csc(base);
      case kRenderI420:
      case kRenderYV12:
        return csc(base + 1);
      case kRenderYuy2:
        // The sum works only while CCscHelper::Op lists its five sources in the same order for
        // each RGB target. For Rgb24 the base is 5, so YUY2 gives 7, which is kYuy2ToRgb24.
        // Reordering that enum would silently pick wrong conversions.
        return csc(base + 2);
      case kRenderUyvy:
        return csc(base + 3);
      case kRenderNv12:
        return csc(base + 4);
      default:
        return {};
    }
  };
  switch (target) {
    case ConvertTo::kRgb32:
      return rgb(CCscHelper::kI444ToRgb32, Routine::kCopy32, Routine::k24To32);
    case ConvertTo::kRgb24:
      return rgb(CCscHelper::kI444ToRgb24, Routine::k32To24, Routine::kCopy24);
    case ConvertTo::kRgb555:
      return rgb(CCscHelper::kI444ToRgb555, Routine::k32To555, Routine::k24To555);
    case ConvertTo::kRgb565:
      return rgb(CCscHelper::kI444ToRgb565, Routine::k32To565, Routine::k24To565);
    case ConvertTo::kYuy2:
      if (i420) return csc(CCscHelper::kI420ToYuy2);
      if (format == kRenderYuy2) return {Routine::kCopy16, -1};
      // Swapping the bytes of each pair is its own inverse, so one routine serves both directions.
      if (format == kRenderUyvy) return {Routine::kSwap16, -1};
      return {};
    case ConvertTo::kUyvy:
      if (i420) return csc(CCscHelper::kI420ToUyvy);
      if (format == kRenderYuy2) return {Routine::kSwap16, -1};
      if (format == kRenderUyvy) return {Routine::kCopy16, -1};
      return {};
    case ConvertTo::kPlanar420:
      if (i420) return {Routine::kCopy420, -1};
      if (format == kRenderI444) return {Routine::k444To420, -1};
      return {};
    case ConvertTo::kNv12:
      if (i420) return {Routine::kI420ToNv12, -1};
      if (format == kRenderNv12) return {Routine::kCopyNv12, -1};
      return {};
  }
  return {};
}

// Bytes per pixel of a packed target, 0 for the planar ones.
int TargetBytes(ConvertTo t) {
  switch (t) {
    case ConvertTo::kRgb32:
      return 4;
    case ConvertTo::kRgb24:
      return 3;
    case ConvertTo::kRgb555:
    case ConvertTo::kRgb565:
    case ConvertTo::kYuy2:
    case ConvertTo::kUyvy:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

uint16_t PixelRgb32To555(uint32_t p) {
  // Red moves from bits 19-23 to 10-14, green from 11-15 to 5-9 and blue from 3-7 to 0-4; the
  // masks drop the lower bits of each channel.
  return uint16_t(0x8000 | ((p >> 9) & 0x7C00) | ((p >> 6) & 0x03E0) | ((p >> 3) & 0x001F));
}
uint16_t PixelRgb32To565(uint32_t p) {
  return uint16_t(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F));
}
// Exchanges the two bytes within each 16-bit half: 0x90208010 becomes 0x20901080, which swaps luma
// and chroma for two pixels at once.
uint32_t SwapPacked422(uint32_t d) { return ((d << 8) & 0xFF00FF00u) | ((d >> 8) & 0x00FF00FFu); }

bool IsSubsampled420(int32_t f) { return f == 4 || f == 5 || (f >= 8 && f <= 12); }
bool IsSubsampled422(int32_t f) { return f == 6 || f == 7; }

uint64_t RenderFrameBytes(int32_t format, int32_t width, int32_t height) {
  // Stops negative sizes before they are cast to unsigned. For the sizes that remain, even the
  // largest product, 4 * w * h, stays below 2^64.
  if (width <= 0 || height <= 0) return 0;
  const uint64_t w = uint64_t(width), h = uint64_t(height);
  switch (format) {
    case kRenderRgb32:
      return 4 * w * h;
    case kRenderRgb24:
      return uint64_t(Rgb24Pitch(int64_t(w))) * h;
    case kRenderI420:
    case kRenderYV12:
    case kRenderNv12:
      return w * h * 3 / 2;
    case kRenderYuy2:
    case kRenderUyvy:
      return 2 * w * h;
    case kRenderI444:
      return 3 * w * h;
    default:
      return 0;
  }
}

void AlignCropForChroma(int32_t format, const RRect& crop, int32_t* ox, int32_t* oy,
                        RSize* aligned) {
  *ox = 0;
  *oy = 0;
  aligned->width = crop.width;
  aligned->height = crop.height;
  if (format >= 4 && format <= 12) {
    *ox = crop.x & 1;
    *oy = crop.y & 1;
    // The size grows by the pixel added at the odd start and is then rounded up to even. A start
    // of 3 with width 100 gives (100 + 1 + 1) & ~1 = 102; width 101 also gives 102.
    aligned->width = (crop.width + *ox + 1) & ~1;
    aligned->height = (crop.height + *oy + 1) & ~1;
  }
}

void AlignConvertRect(RSize* size, int32_t* dx, int32_t* dy, int32_t* sx, int32_t* sy, int32_t a,
                      int32_t b) {
  // Pixels of a subsampled format share chroma, so a rectangle starting at an odd position would
  // begin inside a shared group. Only the source start decides the move; the destination follows
  // by the same step so each pixel keeps its place. The result is not checked against any picture
  // bounds here.
  bool sub = IsSubsampled420(a) || IsSubsampled422(a) || IsSubsampled420(b) || IsSubsampled422(b);
  if (!sub) return;
  if (*sx & 1) {
    --*sx;
    --*dx;
    ++size->width;
  }
  if (size->width & 1) ++size->width;
  if (*sy & 1) {
    --*sy;
    --*dy;
    ++size->height;
  }
  if (size->height & 1) ++size->height;
}

bool ConvertFrameRect(CCscHelper* csc, ConvertTo target, const RenderFrame& f, int32_t x, int32_t y,
                      int32_t w, int32_t h, const ConvertTarget& dst, int32_t* fail) {
  int32_t scratch = 0;
  // Lets callers pass null while the code below writes the flag freely.
  if (!fail) fail = &scratch;
  *fail = 0;
  // The route is looked up before the arguments are checked, so an unsupported pair leaves the
  // flag at 0 even when the rectangle is bad too.
  Route route = RouteFor(target, f.format);
  if (route.routine == Routine::kNone) return false;
  SourceLayout l;
  // The sums are 64-bit so that a large x plus w cannot wrap round and pass the test.
  if (!f.data || !Layout(f, &l) || w <= 0 || h <= 0 || x < 0 || y < 0 || int64_t(x) + w > f.width ||
      int64_t(y) + h > f.height) {
    *fail = 1;
    return false;
  }
  // Source: every plane's rows of the rectangle must lie inside the frame's bytes.
  CscSource src;
  for (int i = 0; i < l.planes; ++i) {
    const PlaneLayout& p = l.p[i];
    int64_t px = x >> p.shift_x, py = y >> p.shift_y;
    // Chroma counts are rounded up: x = 2 and w = 5 cover luma 2 to 6, so px is 1 and cols is 3,
    // chroma 1 to 3.
    int64_t cols = (int64_t(w) + (1 << p.shift_x) - 1) >> p.shift_x;
    int64_t rows = (int64_t(h) + (1 << p.shift_y) - 1) >> p.shift_y;
    int64_t start = p.top + py * p.pitch + px * p.bytes_per_sample;
    // The row test is needed besides the byte test, because a row past the end of one plane could
    // still lie within the frame's bytes, inside the next plane.
    if (py + rows > p.rows || !Within(start, p.pitch, rows, cols * p.bytes_per_sample, f.length)) {
      *fail = 1;
      return false;
    }
    // From here on each pointer is the rectangle's own top-left, so the routines count rows and
    // columns from 0.
    src.plane[i] = f.data + start;
    src.pitch[i] = int32_t(p.pitch);
  }
  // Destination extents.
  const int bytes = TargetBytes(target);
  const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  bool ok_dst = true;
  if (bytes) {
    ok_dst = dst.plane[0] && Within(0, dst.pitch[0], h, int64_t(bytes) * w, dst.size[0]);
  } else if (target == ConvertTo::kPlanar420) {
    ok_dst = dst.plane[0] && dst.plane[1] && dst.plane[2] &&
             Within(0, dst.pitch[0], h, w, dst.size[0]) &&
             Within(0, dst.pitch[1], ch, cw, dst.size[1]) &&
             Within(0, dst.pitch[2], ch, cw, dst.size[2]);
  } else {
    // Both NV12 planes use pitch[0]. A chroma row needs two bytes per pair, rounded up, so a width
    // of 5 needs 6.
    ok_dst = dst.plane[0] && dst.plane[1] && Within(0, dst.pitch[0], h, w, dst.size[0]) &&
             Within(0, dst.pitch[0], ch, 2 * cw, dst.size[1]);
  }
  if (!ok_dst) {
    *fail = 1;
    return false;
  }

  const uint8_t* s = src.plane[0];
  const int64_t sp = src.pitch[0];
  uint8_t* d = dst.plane[0];
  const int64_t dp = dst.pitch[0];
  switch (route.routine) {
    case Routine::kCopy32:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, 4 * w); });
      return true;
    case Routine::k32To24:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) {
        for (int32_t i = 0; i < w; ++i) std::memcpy(b + 3 * i, a + 4 * i, 3);
      });
      return true;
    case Routine::k32To555:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) {
        for (int32_t i = 0; i < w; ++i) Store16(b + 2 * i, PixelRgb32To555(Load32(a + 4 * i)));
      });
      return true;
    case Routine::k32To565:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) {
        for (int32_t i = 0; i < w; ++i) Store16(b + 2 * i, PixelRgb32To565(Load32(a + 4 * i)));
      });
      return true;
    case Routine::k24To32:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) {
        for (int32_t i = 0; i < w; ++i) {
          const uint8_t* p = a + 3 * i;
          // The fourth byte is set to FF here, while kCopy32 passes on whatever the source holds
          // there.
          Store32(b + 4 * i, p[0] | p[1] << 8 | p[2] << 16 | 0xFF000000u);
        }
      });
      return true;
    case Routine::kCopy24:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, 3 * w); });
      return true;
    case Routine::k24To555:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) {
        for (int32_t i = 0; i < w; ++i) Store16(b + 2 * i, Pixel24To555(a + 3 * i));
      });
      return true;
    case Routine::k24To565:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) {
        for (int32_t i = 0; i < w; ++i) Store16(b + 2 * i, Pixel24To565(a + 3 * i));
      });
      return true;
    case Routine::kCopy16:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, 2 * w); });
      return true;
    case Routine::kSwap16:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) {
        for (int32_t i = 0; i + 1 < w; i += 2) Store32(b + 2 * i, SwapPacked422(Load32(a + 2 * i)));
      });
      return true;
    case Routine::kCopy420:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, w); });
      for (int c = 1; c < 3; ++c) {
        ForRows(src.plane[c], src.pitch[c], dst.plane[c], dst.pitch[c], h / 2,
                [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, w / 2); });
      }
      return true;
    case Routine::k444To420:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, w); });
      for (int c = 1; c < 3; ++c) {
        // Doubling the source pitch takes every second row, and a[2 * i] every second column. The
        // samples are picked, not averaged.
        ForRows(src.plane[c], 2 * int64_t(src.pitch[c]), dst.plane[c], dst.pitch[c], h / 2,
                [&](const uint8_t* a, uint8_t* b) {
                  for (int32_t i = 0; i < w / 2; ++i) b[i] = a[2 * i];
                });
      }
      return true;
    case Routine::kI420ToNv12:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, w); });
      for (int32_t r = 0; r < h / 2; ++r) {
        const uint8_t* u = src.plane[1] + r * int64_t(src.pitch[1]);
        const uint8_t* v = src.plane[2] + r * int64_t(src.pitch[2]);
        uint8_t* o = dst.plane[1] + r * dp;
        for (int32_t i = 0; i < w / 2; ++i) {
          o[2 * i] = u[i];
          o[2 * i + 1] = v[i];
        }
      }
      return true;
    case Routine::kCopyNv12:
      ForRows(s, sp, d, dp, h, [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, w); });
      ForRows(src.plane[1], src.pitch[1], dst.plane[1], dp, h / 2,
              [&](const uint8_t* a, uint8_t* b) { std::memcpy(b, a, w); });
      return true;
    case Routine::kCsc: {
      // Only this route needs the converter, so the others accept a null csc. A null here returns
      // false with the flag still 0.
      if (!csc) return false;
      CscSource cs = src;
      cs.colour = f.colour;
      // Chroma of I420 and YV12 always goes in U, V order with one chroma pitch.
      if (f.format == kRenderI420 || f.format == kRenderYV12) cs.pitch[1] = src.pitch[1];
      return csc->CscConvert(CCscHelper::Op(route.op), cs, d, dst.pitch[0], w, h, fail);
    }
    case Routine::kNone:
      break;
  }
  return false;
}

}  // namespace Morvia
