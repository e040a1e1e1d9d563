// The encoder core against libx264 in one run: the same pictures (camera-like and screen-like, at
// 720p and 1080p) coded at four equal fixed QPs, one thread each, x264 with preset superfast,
// tune zerolatency and no B pictures, and x264 set to do the analysis our decision does
// ("matched", x264_peer.h). Prints per QP the pictures per second, the bytes and the PSNR of
// each, then the speed ratios and the Bjontegaard rate differences (our bits at equal quality,
// negative: fewer) against both peers, and the matched peer against superfast.
// Usage: bench_h264_encode [pictures per clip] [own|x264|matched|all] [camera|screen]
//   "own", "x264", "matched": that encoder alone, for profiling; a clip kind: only those clips. Each clip's line ends
//   with a hash of our coded bytes at all four QPs, to check that a speed change keeps them.
#include <cstdint>
// x264.h needs the fixed-width types first.
#include <x264.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/h264_encode/x264_peer.h"
#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_core_layer_config.h"
#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/base/qrt_cpu_features.h"

namespace {

// Both encoders run on this thread: its CPU time is what they cost, whatever else the machine
// runs meanwhile.
struct Clock {
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
  }
};
constexpr int kQps[4] = {22, 27, 32, 37};

struct Clip {
  std::string name;
  int w, h, frames;
  std::vector<uint8_t> data;
  size_t FrameSize() const { return static_cast<size_t>(w) * h * 3 / 2; }
  const uint8_t* Frame(int i) const { return data.data() + FrameSize() * static_cast<size_t>(i); }
};

// A textured scene panning slowly under light sensor noise.
Clip Camera(int w, int h, int frames) {
  Clip c{"camera", w, h, frames, {}};
  c.data.resize(c.FrameSize() * static_cast<size_t>(frames));
  std::mt19937 rng(11);
  for (int k = 0; k < frames; ++k) {
    uint8_t* f = c.data.data() + c.FrameSize() * static_cast<size_t>(k);
    const double ox = 2.0 * k, oy = 1.0 * k;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double u = x + ox, v = y + oy;
        double s = 128 + 50 * std::sin(u * 0.021) * std::cos(v * 0.017) +
                   30 * std::sin((u + v) * 0.0045) + 18 * std::sin(u * 0.11 + std::sin(v * 0.05));
        s += static_cast<int>(rng() % 3) - 1;
        f[y * w + x] = static_cast<uint8_t>(std::clamp(s, 0.0, 255.0));
      }
    uint8_t* u = f + w * h;
    uint8_t* v = u + (w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        u[y * (w / 2) + x] = static_cast<uint8_t>(128 + 40 * std::sin((x + k) * 0.03));
        v[y * (w / 2) + x] = static_cast<uint8_t>(128 + 40 * std::cos((y + k) * 0.025));
      }
  }
  return c;
}

// A desktop: flat background, lines of glyph-like strokes, a window whose text scrolls by three
// rows per picture and a moving cursor.
Clip Screen(int w, int h, int frames) {
  Clip c{"screen", w, h, frames, {}};
  c.data.resize(c.FrameSize() * static_cast<size_t>(frames));
  std::vector<uint8_t> page(static_cast<size_t>(w) * (h + 3 * frames));
  std::mt19937 rng(3);
  const int ph = h + 3 * frames;
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < w; ++x) page[static_cast<size_t>(y) * w + x] = 250;
  for (int line = 0; line + 16 < ph; line += 18)
    for (int cell = 8; cell + 8 < w; cell += 9) {
      if (rng() % 9 == 0) continue;  // a space
      const uint32_t glyph = rng();
      for (int b = 0; b < 12; ++b)
        if ((glyph >> b) & 1) {
          const int gx = cell + (b % 3) * 3, gy = line + 2 + (b / 3) * 3;
          for (int yy = 0; yy < 3; ++yy)
            for (int xx = 0; xx < 2; ++xx) page[static_cast<size_t>(gy + yy) * w + gx + xx] = 30;
        }
    }
  const int wx = w / 4, wy = h / 5, ww = w / 2, wh = h / 2;
  for (int k = 0; k < frames; ++k) {
    uint8_t* f = c.data.data() + c.FrameSize() * static_cast<size_t>(k);
    for (int y = 0; y < h; ++y) std::memcpy(f + y * w, &page[static_cast<size_t>(y) * w], w);
    for (int y = 0; y < wh; ++y) {
      uint8_t* row = f + (wy + y) * w + wx;
      std::memcpy(row, &page[static_cast<size_t>(y + 3 * k) * w + 100], ww);
      row[0] = row[ww - 1] = 60;
    }
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x <= y / 2; ++x) f[(h / 3 + 5 * k + y) * w + w / 3 + 7 * k + x] = 0;
    std::memset(f + w * h, 128, static_cast<size_t>(w) * h / 2);
    for (int y = 0; y < 10; ++y)
      std::memset(f + w * h + y * (w / 2), 90, static_cast<size_t>(w / 2));
  }
  return c;
}

struct Result {
  double fps = 0, psnr = 0;
  int64_t bytes = 0;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a of the coded bytes
  void Hash(const uint8_t* p, int n) {
    for (int i = 0; i < n; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
  }
};

// PSNR of the summed squared error over all three planes.
struct Psnr {
  double ssd = 0, samples = 0;
  void Add(const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int d = a[y * as + x] - b[y * bs + x];
        ssd += d * d;
      }
    samples += double(w) * h;
  }
  double Value() const { return ssd == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * samples / ssd); }
};

void AddFrame(Psnr* p, const Clip& c, int i, uint8_t* const planes[3], const int strides[3]) {
  const uint8_t* f = c.Frame(i);
  const uint8_t* src[3] = {f, f + c.w * c.h, f + c.w * c.h + (c.w / 2) * (c.h / 2)};
  for (int k = 0; k < 3; ++k)
    p->Add(src[k], k ? c.w / 2 : c.w, planes[k], strides[k], k ? c.w / 2 : c.w, k ? c.h / 2 : c.h);
}

// matched: the peer doing our camera decision's analysis (x264_peer.h), else superfast.
Result RunX264(const Clip& c, int qp, bool matched) {
  x264_param_t p;
  if (matched)
    SetX264MatchedParams(&p, c.w, c.h, true);
  else
    SetX264PeerParams(&p, c.w, c.h);
  p.b_full_recon = 1;
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = qp;
  x264_param_apply_profile(&p, "high");
  x264_t* enc = x264_encoder_open(&p);
  Result r;
  if (!enc) return r;
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  Psnr psnr;
  std::vector<uint8_t> chroma[2];
  for (auto& v : chroma) v.resize(static_cast<size_t>(c.w / 2) * (c.h / 2));
  double seconds = 0;
  for (int i = 0; i < c.frames; ++i) {
    uint8_t* f = const_cast<uint8_t*>(c.Frame(i));
    in.img.plane[0] = f;
    in.img.plane[1] = f + c.w * c.h;
    in.img.plane[2] = f + c.w * c.h + (c.w / 2) * (c.h / 2);
    in.img.i_stride[0] = c.w;
    in.img.i_stride[1] = in.img.i_stride[2] = c.w / 2;
    in.i_pts = i;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const auto t0 = Clock::now();
    const int bytes = x264_encoder_encode(enc, &nals, &n, &in, &out);
    seconds += Clock::now() - t0;
    if (bytes < 0) break;
    r.bytes += bytes;
    if (bytes > 0) {
      // The reconstruction comes as x264 keeps it: chroma interleaved (NV12) for 4:2:0.
      uint8_t* planes[3] = {out.img.plane[0], out.img.plane[1], out.img.plane[2]};
      int strides[3] = {out.img.i_stride[0], out.img.i_stride[1], out.img.i_stride[2]};
      if ((out.img.i_csp & X264_CSP_MASK) == X264_CSP_NV12) {
        for (int y = 0; y < c.h / 2; ++y)
          for (int x = 0; x < c.w / 2; ++x) {
            const uint8_t* uv = out.img.plane[1] + y * out.img.i_stride[1] + 2 * x;
            chroma[0][static_cast<size_t>(y * (c.w / 2) + x)] = uv[0];
            chroma[1][static_cast<size_t>(y * (c.w / 2) + x)] = uv[1];
          }
        planes[1] = chroma[0].data();
        planes[2] = chroma[1].data();
        strides[1] = strides[2] = c.w / 2;
      }
      AddFrame(&psnr, c, static_cast<int>(out.i_pts), planes, strides);
    }
  }
  x264_encoder_close(enc);
  r.fps = seconds > 0 ? c.frames / seconds : 0;
  r.psnr = psnr.Value();
  return r;
}

Result RunOwn(const Clip& c, int qp) {
  using namespace ns_avc;
  Result r;
  qrtStatus st = 0;
  qrtEncLayerConfig cfg{};
  if (qrtFailed(qrtDeriveCoreLayerConfig({c.w, c.h, 30, 100, qp, 1, 0}, &cfg))) return r;
  cfg[kQrtEntropyMode] = 2;  // CABAC, as x264
  cfg[kQrtMaxThreads] = 1;
  cfg[kQrtAnalysisLevel] = 0;  // equal QPs everywhere, as x264 at a constant QP
  cfg[kQrtRcMode] = 0;
  auto core = qrtCEncoderCore::Create(0, ns_util::qrtCpuFeatures(), &st);
  if (!core || qrtFailed(core->Init(&cfg))) return r;
  const int cw = cfg[kQrtAlignedWidth], ch = cfg[kQrtAlignedHeight];
  std::vector<uint8_t> recon(static_cast<size_t>(cw) * ch * 3 / 2);
  qrtPicture rec{};
  rec.width = cw;
  rec.height = ch;
  rec.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&rec, recon.data());
  core->Option(kQrtCoreOptionRecon, nullptr, &rec);
  std::vector<uint8_t> out;
  Psnr psnr;
  double seconds = 0;
  for (int i = 0; i < c.frames; ++i) {
    const auto t0 = Clock::now();
    qrtCYuvPicture* pic = nullptr;
    if (qrtFailed(core->AcquireSourcePicture(&pic))) return r;
    pic->FillFromI420(c.Frame(i), c.w, c.h);
    pic->kind = kQrtPicP;
    pic->temporal_id = 0;
    pic->pic_id = static_cast<uint16_t>(i);
    qrtCEncBitstream* writers[qrtCEncoderCore::kMaxThreads];
    int count = 0, nals = 0;
    if (qrtFailed(core->EncodePicture(pic, 1 << 28, writers, &count, &nals))) return r;
    for (int w = 0; w < count; ++w) {
      uint8_t* start = nullptr;
      int cap = 0;
      writers[w]->GetBuffer(&start, &cap);
      out.resize(static_cast<size_t>(qrtAnnexBBound(cap, writers[w]->NalCount())));
      int len = 0;
      if (qrtFailed(qrtWriteAnnexBNals(nullptr, writers[w]->NalEnds(), writers[w]->NalCount(),
                                       out.data(), static_cast<int>(out.size()), start, &len)))
        return r;
      r.bytes += len;
      r.Hash(out.data(), len);  // a few microseconds a picture
    }
    seconds += Clock::now() - t0;
    const int strides[3] = {rec.stride[0], rec.stride[1], rec.stride[2]};
    AddFrame(&psnr, c, i, rec.plane, strides);
  }
  r.fps = seconds > 0 ? c.frames / seconds : 0;
  r.psnr = psnr.Value();
  return r;
}

// Integral of the cubic through four (x, y) points, from lo to hi (Simpson on a fine grid).
double Integral(const double* x, const double* y, double lo, double hi) {
  auto at = [&](double t) {
    double s = 0;
    for (int i = 0; i < 4; ++i) {
      double l = y[i];
      for (int j = 0; j < 4; ++j)
        if (j != i) l *= (t - x[j]) / (x[i] - x[j]);
      s += l;
    }
    return s;
  };
  const int n = 200;
  const double hstep = (hi - lo) / n;
  double s = at(lo) + at(hi);
  for (int i = 1; i < n; ++i) s += at(lo + i * hstep) * (i % 2 ? 4 : 2);
  return s * hstep / 3;
}

// Average rate difference of b against a at equal PSNR, in percent.
double BdRate(const Result* a, const Result* b) {
  double pa[4], ra[4], pb[4], rb[4];
  for (int i = 0; i < 4; ++i) {
    pa[i] = a[i].psnr;
    ra[i] = std::log(double(std::max<int64_t>(a[i].bytes, 1)));
    pb[i] = b[i].psnr;
    rb[i] = std::log(double(std::max<int64_t>(b[i].bytes, 1)));
  }
  const double lo = std::max(*std::min_element(pa, pa + 4), *std::min_element(pb, pb + 4));
  const double hi = std::min(*std::max_element(pa, pa + 4), *std::max_element(pb, pb + 4));
  if (hi <= lo) return NAN;
  const double diff = (Integral(pb, rb, lo, hi) - Integral(pa, ra, lo, hi)) / (hi - lo);
  return (std::exp(diff) - 1) * 100;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 30;
  // One encoder alone (for profiling) or, with any other word, all three.
  const std::string alone = argc > 2 ? argv[2] : "";
  const bool run_own = alone != "x264" && alone != "matched";
  const bool run_ref = alone != "own" && alone != "matched";
  const bool run_mat = alone != "own" && alone != "x264";
  const std::string only = argc > 3 ? argv[3] : "";
  std::printf(
      "h264 encode, one thread, fixed QP, %d pictures per clip; x264 %d superfast "
      "zerolatency, no B pictures; \"matched\": x264 doing our analysis (partitions p8x8,i4x4, "
      "no 8x8dct, me dia 16, subme 2, ref 1, no weightp, no psy)\n",
      frames, X264_BUILD);
  for (const auto& size : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    for (int kind = 0; kind < 2; ++kind) {
      if (!only.empty() && only != (kind ? "screen" : "camera")) continue;
      const Clip c =
          kind ? Screen(size.first, size.second, frames) : Camera(size.first, size.second, frames);
      Result own[4], ref[4], mat[4];
      std::printf(
          "\n%s %dx%d\n  qp | own fps    bytes     psnr | x264 fps    bytes     psnr | matched fps"
          "    bytes     psnr\n",
          c.name.c_str(), c.w, c.h);
      double own_time = 0, ref_time = 0, mat_time = 0;
      uint64_t hash = 0;
      for (int q = 0; q < 4; ++q) {
        if (run_own) own[q] = RunOwn(c, kQps[q]);
        if (run_ref) ref[q] = RunX264(c, kQps[q], false);
        if (run_mat) mat[q] = RunX264(c, kQps[q], true);
        hash = hash * 31 + own[q].hash;
        own_time += own[q].fps > 0 ? frames / own[q].fps : 0;
        ref_time += ref[q].fps > 0 ? frames / ref[q].fps : 0;
        mat_time += mat[q].fps > 0 ? frames / mat[q].fps : 0;
        std::printf("  %2d | %7.1f %8lld %8.2f | %8.1f %8lld %8.2f | %11.1f %8lld %8.2f\n",
                    kQps[q], own[q].fps, static_cast<long long>(own[q].bytes), own[q].psnr,
                    ref[q].fps, static_cast<long long>(ref[q].bytes), ref[q].psnr, mat[q].fps,
                    static_cast<long long>(mat[q].bytes), mat[q].psnr);
      }
      std::printf("  speed own/x264 %.2f, BD-rate own vs x264 %+.1f %%, own bytes hash %016llx\n",
                  own_time > 0 ? ref_time / own_time : 0.0, BdRate(ref, own),
                  static_cast<unsigned long long>(hash));
      std::printf(
          "  speed own/matched %.2f, BD-rate own vs matched %+.1f %%; matched/x264 speed %.2f, "
          "BD-rate %+.1f %%\n",
          own_time > 0 ? mat_time / own_time : 0.0, BdRate(mat, own),
          mat_time > 0 ? ref_time / mat_time : 0.0, BdRate(ref, mat));
    }
  }
  return 0;
}
