/*
 * Resizes a picture in two passes, first across the rows into a 16-bit intermediate and then down
 * the columns into the target. Process checks both records, grows the intermediate if needed,
 * rebuilds the weight tables when the crop sizes or the blur have changed, and then runs each
 * plane through ResamplePlane. All planes share the tables made for the luma size, and ClipTaps
 * adapts a window to the plane at hand. The weight row, the tables and the intermediate belong to
 * the object, so one object can serve only one Process call at a time.
 */
#include "codec/vpp/filters/qrt_upsample.h"
#include "codec/base/qrt_status_codes.h"

#include <cmath>
#include <cstring>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_plane_check.h"
#include "codec/base/qrt_aligned_alloc.h"

namespace ns_vpp {

namespace {

// The cubic is zero from distance 2 on, so a window needs no more than this on either side, times
// the scale.
constexpr double kSupport = 2.0;
// The fixed-point value of 1.0, which every weight row must sum to so that flat areas keep their
// level. In 16 bits this leaves room for weights from -2 to just under 2.
constexpr int kOne = 16384;

// Bytes per pixel and plane count of a layout; 0 for a format this filter does not handle.
int PixelBytes(uint32_t code, int* planes) {
  *planes = 1;
  // The caller has already removed the bottom-up flag; with it still set, no case would match.
  switch (code) {
    case 4:
    case 9:
      return 3;
    case 5:
    case 6:
    case 10:
    case 11:
      return 4;
    case 13:
    case kQrtI444:
    case kQrtI420:
      *planes = 3;
      return 1;
    default:
      return 0;
  }
}

// Counts elements, not bytes. A count of zero or less, or above 2^32, gives null just as exhausted
// memory does, so callers need only one test.
template <typename T>
T* Alloc(int64_t count) {
  if (count <= 0 || count > (int64_t{1} << 32)) return nullptr;
  return static_cast<T*>(ns_util::qrtAlignedMalloc(static_cast<size_t>(count) * sizeof(T)));
}

// A plain cast would flip the sign of a weight just above 32767.
int16_t Saturate16(int64_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

}  // namespace

// Allocation does not throw, so the result is null when memory runs out.
std::unique_ptr<qrtCUpsample> qrtCUpsample::Create(uint32_t features) {
  if ((features & 0xF0000) == ns_util::kQrtCpuX86)
    return std::unique_ptr<qrtCUpsample>(new (std::nothrow) qrtCUpsampleX86(features));
  return std::unique_ptr<qrtCUpsample>(new (std::nothrow) qrtCUpsample());
}

qrtCUpsample::qrtCUpsample() : qrtIVppAlgoBase(kId) { qrtInitUpsampleKernels(&k_, 0); }

// The base constructor has already set up the plain kernels; this second call sets them up again
// for the given features.
qrtCUpsampleX86::qrtCUpsampleX86(uint32_t features) { qrtInitUpsampleKernels(&k_, features); }

// The intermediate is freed separately because FreeTables also runs on every rebuild, where that
// buffer is kept for reuse.
qrtCUpsample::~qrtCUpsample() {
  FreeTables();
  ns_util::qrtAlignedFree(inter_);
}

// The value is 1 at 0 and 0 at distances 1 and 2, so a target pixel that falls exactly on a source
// pixel copies it at scale 1. Halfway between two pixels the four weights are -0.0625, 0.5625,
// 0.5625 and -0.0625, which sum to 1.
double qrtCUpsample::Kernel(double x) {
  const double a = std::fabs(x);
  if (a < 1) return (3 * a * a * a - 5 * a * a + 2) / 2;
  if (a < 2) return (-a * a * a + 5 * a * a - 8 * a + 4) / 2;
  return 0;
}

qrtStatus qrtCUpsample::SetParam(int type, intptr_t value) {
  const int32_t* v = reinterpret_cast<const int32_t*>(value);
  if (!v) return ns_status::kUpsampleParamNull;
  if (type != 0) return ns_status::kUpsampleParam;
  // Outside 1..1000 % the kernel would divide by zero or need gigabytes of taps.
  if (*v < 1 || *v > 1000) return ns_status::kUpsampleParam;
  // Setting the same percentage again keeps the tables; a new one makes the next Process call
  // rebuild them.
  if (*v != blur_percent_) {
    blur_percent_ = *v;
    blur_ = *v / 100.0;
    tables_valid_ = false;
  }
  return 0;
}

// The row tables go too, as they are copies of the horizontal weights in the current padding.
void qrtCUpsample::FreeTables() {
  for (Axis& a : axis_) {
    ns_util::qrtAlignedFree(a.first);
    ns_util::qrtAlignedFree(a.end);
    ns_util::qrtAlignedFree(a.weights);
    a.first = a.end = nullptr;
    a.weights = nullptr;
  }
  ns_util::qrtAlignedFree(scratch_);
  scratch_ = nullptr;
  for (RowTable& t : row_tables_) {
    ns_util::qrtAlignedFree(t.first);
    ns_util::qrtAlignedFree(t.weights);
    t = RowTable{};
  }
  tables_valid_ = false;
}

// Takes n source and m target samples. Enlarging 4 to 8, target 3 has its centre at 3.5 / 2 =
// 1.75, its window covers samples 0 to 3, and its weights become -1152, 14208, 3712 and -384,
// which sum to 16384.
qrtStatus qrtCUpsample::FillAxis(Axis* a, int n, int m) {
  const double r = static_cast<double>(m) / n;
  double* w = Alloc<double>(a->taps);
  if (!w) return ns_status::kUpsampleHorizontalFill;
  for (int i = 0; i < m; ++i) {
    const double c = (i + 0.5) / r;
    int first = static_cast<int>(0.5 + c - a->radius);
    if (first < 0) first = 0;
    int end = static_cast<int>(0.5 + c + a->radius);
    if (end > n) end = n;
    // The buffer w and the table row hold only this many weights, so a longer window would write
    // past both.
    if (end - first > a->taps) end = first + a->taps;
    double total = 0;
    for (int j = first; j < end; ++j) total += w[j - first] = Kernel((j + 0.5 - c) / a->scale);
    // Dividing by the total makes up for taps cut off at the picture edges. With a very small blur
    // every weight can be zero; the factor then stays finite and the correction below puts the
    // full 16384 on one tap.
    const double f = total != 0 ? kOne / total : kOne;
    int16_t* row = a->weights + static_cast<int64_t>(i) * a->taps;
    int64_t sum = 0;
    for (int t = 0; t < a->taps; ++t) {
      int64_t q = 0;
      if (t < end - first) {
        // Rounds to nearest for both signs, as the cast truncates toward zero: -1.2 becomes -0.7,
        // then -1.7, and ends as -1.
        const double v = 0.5 + f * w[t];
        q = v >= 0 ? static_cast<int64_t>(v) : static_cast<int64_t>(v - 1);
      }
      row[t] = Saturate16(q);
      sum += row[t];
    }
    // Rounding each weight can leave the row slightly off 16384, so the difference goes to a
    // single tap near the centre, kept inside the window.
    if (sum != kOne) {
      int at = static_cast<int>(c + 0.5);
      if (at < first) at = first;
      if (at > end - 1) at = end - 1;
      row[at - first] = Saturate16(row[at - first] + (kOne - sum));
    }
    a->first[i] = first;
    a->end[i] = end;
  }
  ns_util::qrtAlignedFree(w);
  return 0;
}

// The old tables are dropped first, so a failure leaves none valid and the next Process call tries
// again.
qrtStatus qrtCUpsample::BuildTables(int sw, int sh, int tw, int th) {
  FreeTables();
  const int n[2] = {sw, sh}, m[2] = {tw, th};
  for (int d = 0; d < 2; ++d) {
    Axis& a = axis_[d];
    // Only shrinking widens the kernel: 1920 to 640 gives scale 3, radius 6 and 12 taps, while any
    // enlargement at 100 % blur has 4 taps. The minimum radius of 0.5 keeps at least one tap at
    // small blurs.
    a.scale = blur_ * std::fmax(1.0, static_cast<double>(n[d]) / m[d]);
    a.radius = std::fmax(0.5, a.scale * kSupport);
    a.taps = static_cast<int>(std::ceil(2 * a.radius));
    a.first = Alloc<int32_t>(m[d]);
    a.end = Alloc<int32_t>(m[d]);
    a.weights = Alloc<int16_t>(int64_t{m[d]} * a.taps);
  }
  // The larger tap count of the two axes, rounded up to a multiple of 4, serves both, so one
  // scratch row fits either. Counts of 5 and 4 give 8.
  padded_taps_ = ((axis_[0].taps > axis_[1].taps ? axis_[0].taps : axis_[1].taps) + 3) & ~3;
  scratch_ = Alloc<int16_t>(padded_taps_);
  if (!axis_[0].first || !axis_[0].end || !axis_[0].weights || !axis_[1].first || !axis_[1].end ||
      !axis_[1].weights || !scratch_) {
    FreeTables();
    return ns_status::kUpsampleTableAlloc;
  }
  for (int d = 0; d < 2; ++d) {
    const qrtStatus st = FillAxis(&axis_[d], n[d], m[d]);
    if (qrtFailed(st)) {
      FreeTables();
      return d == 0 ? st : ns_status::kUpsampleVerticalFill;
    }
  }
  cached_[0] = sw, cached_[1] = sh, cached_[2] = tw, cached_[3] = th;
  tables_valid_ = true;
  ++table_builds_;
  return 0;
}

// The weights land in the shared scratch row and last only until the next call. Unused entries are
// zeroed so that the padded kernels can run over them.
int qrtCUpsample::ClipTaps(const Axis& a, int i, int plane_size, int* taps) {
  int first = a.first[i], end = a.end[i];
  const int16_t* row = a.weights + static_cast<int64_t>(i) * a.taps;
  std::memset(scratch_, 0, static_cast<size_t>(padded_taps_) * sizeof(int16_t));
  if (first >= plane_size) {
    // Only possible for a half-size chroma plane of an odd luma size: the nearest sample.
    scratch_[0] = kOne;
    *taps = 1;
    return plane_size - 1;
  }
  const int n = end - first;
  for (int t = 0; t < n; ++t) scratch_[t] = row[t];
  // Chroma planes use the luma tables, so windows near their end can reach too far. With luma 8 to
  // 16, chroma target 7 wants samples 2 to 5 of a plane of 4. The lost weights, 3328 in all, are
  // spread over the kept -1152 and 14208 in proportion, giving -1445 and 17829.
  if (end > plane_size) {
    const int kept = plane_size - first;
    int64_t dropped = 0, kept_sum = 0;
    for (int t = kept; t < n; ++t) dropped += scratch_[t], scratch_[t] = 0;
    for (int t = 0; t < kept; ++t) kept_sum += scratch_[t];
    int64_t sum = 0;
    for (int t = 0; t < kept; ++t) {
      if (kept_sum != 0) scratch_[t] = Saturate16(scratch_[t] + dropped * scratch_[t] / kept_sum);
      sum += scratch_[t];
    }
    // The divisions above truncate, so the last kept tap takes what is missing to 16384.
    scratch_[kept - 1] = Saturate16(scratch_[kept - 1] + (kOne - sum));
    end = plane_size;
  }
  *taps = end - first;
  return first;
}

const qrtCUpsample::RowTable* qrtCUpsample::RowTableFor(int plane_size, int count) {
  for (RowTable& t : row_tables_)
    if (t.plane_size == plane_size && t.count == count) return &t;
  // A negative plane size marks a free slot. Slot 0 stays until the tables are freed, and any
  // further size pair overwrites slot 1.
  RowTable& t = row_tables_[row_tables_[0].plane_size < 0 ? 0 : 1];
  ns_util::qrtAlignedFree(t.first);
  ns_util::qrtAlignedFree(t.weights);
  t = RowTable{};
  const int p = padded_taps_;
  t.first = Alloc<int32_t>(count);
  t.weights = Alloc<int16_t>(int64_t{count} * p);
  if (!t.first || !t.weights) {
    ns_util::qrtAlignedFree(t.first);
    ns_util::qrtAlignedFree(t.weights);
    t = RowTable{};
    return nullptr;
  }
  t.plane_size = plane_size, t.count = count;
  for (int x = 0; x < count; ++x) {
    int taps = 0;
    const int first = ClipTaps(axis_[0], x, plane_size, &taps);
    // The row routine takes p samples per window, so the first window that comes too close to the
    // edge ends the list; window starts never decrease, so the later ones would fail as well.
    // Enlarging 8 to 16 with 4 taps stops at target 11, whose window starts at 4.
    if (first + p >= plane_size) break;
    t.first[x] = first;
    std::memcpy(t.weights + static_cast<int64_t>(x) * p, scratch_,
                static_cast<size_t>(p) * sizeof(int16_t));
    t.vec_end = x + 1;
  }
  return &t;
}

// The horizontal pass must finish all sh rows before the vertical pass starts, because a vertical
// window spans several of them. The pitch counts 16-bit values, not bytes.
void qrtCUpsample::ResamplePlane(const uint8_t* src, ptrdiff_t ss, int sw, int sh, uint8_t* dst,
                                 ptrdiff_t ds, int tw, int th, int bpp, ptrdiff_t pitch,
                                 int rows_per_block) {
  const int p = padded_taps_;
  const bool padded = p <= 12;
  // Row tables serve one-byte planes with up to 12 padded taps. In all other cases, or when the
  // table cannot be allocated, the column loop below does the work.
  const RowTable* rt = bpp == 1 && padded ? RowTableFor(sw, tw) : nullptr;
  for (int r = 0; rt && r < sh; ++r) {
    // Row by row: the row routine over the windows inside the plane, the generic routine for
    // the ones at its right edge.
    const uint8_t* s = src + r * ss;
    int16_t* out = inter_ + r * pitch;
    k_.horizontal_row[p / 4 - 1](s, rt->first, rt->weights, out, rt->vec_end);
    for (int x = rt->vec_end; x < tw; ++x) {
      int taps = 0;
      const int first = ClipTaps(axis_[0], x, sw, &taps);
      k_.horizontal_generic(s + first, scratch_, out + x, 1, ss, pitch, 1, taps);
    }
  }
  for (int r0 = 0; !rt && r0 < sh; r0 += rows_per_block) {
    const int rows = sh - r0 < rows_per_block ? sh - r0 : rows_per_block;
    for (int x = 0; x < tw; ++x) {
      int taps = 0;
      const int first = ClipTaps(axis_[0], x, sw, &taps);
      const uint8_t* s = src + r0 * ss + static_cast<ptrdiff_t>(first) * bpp;
      int16_t* out = inter_ + r0 * pitch + static_cast<ptrdiff_t>(x) * bpp;
      // Near the right edge a padded window would read beyond the row, so the generic routine runs
      // with the exact tap count.
      if (padded && first + p < sw)
        k_.horizontal[qrtUpsampleHorizontalSlot(p, bpp)](s, scratch_, out, rows, ss, pitch, bpp, p);
      else
        k_.horizontal_generic(s, scratch_, out, rows, ss, pitch, bpp, taps);
    }
  }
  // The channels of packed pixels need no special care here: a row is handled as tw * bpp separate
  // values.
  for (int y = 0; y < th; ++y) {
    int taps = 0;
    const int first = ClipTaps(axis_[1], y, sh, &taps);
    const int16_t* in = inter_ + first * pitch;
    if (padded && first + p < sh)
      k_.vertical[p / 4 - 1](in, scratch_, dst + y * ds, tw * bpp, pitch, p);
    else
      k_.vertical_generic(in, scratch_, dst + y * ds, tw * bpp, pitch, taps);
  }
}

// Every failure returns before the first plane is resampled, so the target pixels are then
// untouched.
qrtStatus qrtCUpsample::Process(const qrtPicture& src, qrtPicture& dst) {
  if (src.width < 1 || src.height < 1 || dst.width < 1 || dst.height < 1)
    return ns_status::kUpsampleSize;
  // The full codes are compared, flag included, so a bottom-up picture cannot be paired with a
  // top-down one.
  if (src.format != dst.format) return ns_status::kUpsampleFormatsDiffer;
  int planes = 0;
  const uint32_t code = src.format & ~kQrtFormatBottomUp;
  const int bpp = PixelBytes(code, &planes);
  if (!bpp) return ns_status::kUpsampleFormat;
  if (!qrtCropInside(src) || !qrtCropInside(dst)) return ns_status::kUpsampleSize;
  const bool i420 = code == kQrtI420;
  struct PlaneJob {
    const uint8_t* s;
    uint8_t* d;
    ptrdiff_t ss, ds;
    int sw, sh, tw, th;
  } jobs[3];
  int64_t need = 0;
  for (int i = 0; i < planes; ++i) {
    const int sh_ = i420 && i > 0 ? 1 : 0;
    const int stride_index = i == 0 ? 0 : 1;
    if (!src.plane[i] || !dst.plane[i]) return ns_status::kUpsampleNullPlane;
    PlaneJob& j = jobs[i];
    j.ss = src.stride[stride_index], j.ds = dst.stride[stride_index];
    // Chroma crops round down while the row lengths below round up: a width of 641 has chroma rows
    // of 321 samples, of which 320 are resampled.
    j.sw = src.crop_width >> sh_, j.sh = src.crop_height >> sh_;
    j.tw = dst.crop_width >> sh_, j.th = dst.crop_height >> sh_;
    const int64_t s_row = int64_t{(src.width + sh_) >> sh_} * bpp,
                  d_row = int64_t{(dst.width + sh_) >> sh_} * bpp;
    const int64_t s_first = src.crop_y >> sh_, d_first = dst.crop_y >> sh_;
    if (!qrtPlaneHolds(src.size[i], j.ss, s_row, s_first, j.sh) ||
        !qrtPlaneHolds(dst.size[i], j.ds, d_row, d_first, j.th))
      return ns_status::kUpsampleSize;
    j.s = src.plane[i] + s_first * j.ss + int64_t{src.crop_x >> sh_} * bpp;
    j.d = dst.plane[i] + d_first * j.ds + int64_t{dst.crop_x >> sh_} * bpp;
    // The intermediate has the source's rows at the target's stride, and one buffer serves the
    // planes in turn, so the largest decides. From 720 rows to a stride of 1920 that is 1382400
    // values.
    if (int64_t{j.sh} * j.ds > need) need = int64_t{j.sh} * j.ds;
  }
  if (need > inter_capacity_) {
    ns_util::qrtAlignedFree(inter_);
    // Cleared before the allocation so that a failure does not leave a capacity without a buffer.
    inter_capacity_ = 0;
    inter_ = Alloc<int16_t>(need);
    if (!inter_) return ns_status::kUpsampleIntermediateAlloc;
    inter_capacity_ = need;
  }
  const int sizes[4] = {src.crop_width, src.crop_height, dst.crop_width, dst.crop_height};
  if (!tables_valid_ || std::memcmp(sizes, cached_, sizeof(sizes)) != 0) {
    const qrtStatus st = BuildTables(sizes[0], sizes[1], sizes[2], sizes[3]);
    if (qrtFailed(st)) return st;
  }
  // Rows per block of the horizontal stage: a block of source rows stays in cache while every
  // target column is produced.
  int64_t blocks = (int64_t{src.width} + 2 * int64_t{dst.width}) * src.height / 131072;
  if (blocks < 1) blocks = 1;
  // For 1280 x 720 to a width of 1920 there are 5120 * 720 / 131072 = 28 blocks of 25 rows.
  int64_t rows_per_block = src.height / blocks;
  // A step of zero would keep the block loop from ever ending.
  if (rows_per_block < 1) rows_per_block = 1;
  for (int i = 0; i < planes; ++i) {
    const PlaneJob& j = jobs[i];
    // A one pixel wide I420 crop has no chroma columns after halving, so those planes are skipped.
    if (j.sw < 1 || j.sh < 1 || j.tw < 1 || j.th < 1) continue;
    ResamplePlane(j.s, j.ss, j.sw, j.sh, j.d, j.ds, j.tw, j.th, bpp, j.ds,
                  static_cast<int>(rows_per_block));
  }
  return 0;
}

}  // namespace ns_vpp
