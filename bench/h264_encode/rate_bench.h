#pragma once
// What the equal-rate encoder benches share: a run's record (bits, luma SSD and QP per input,
// CPU time), our public encoder object in connect mode 0 with the frame clock, libx264 and
// OpenH264 as peers fed the same pictures, x264's Y-PSNR read off a rate curve, and clips read
// from an FFmpeg pipe.
#include <cstdint>
// x264.h needs the fixed-width types first.
#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/h264_encode/openh264_peer.h"
#include "bench/h264_encode/x264_peer.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/entry/qrt_codec.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace bench_h264 {

inline constexpr int kFps = 30;

inline double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double LumaSsd(const uint8_t* a, int as, const uint8_t* b, int bs, int w, int h) {
  double s = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int d = a[y * as + x] - b[y * bs + x];
      s += d * d;
    }
  return s;
}

struct Run {
  std::vector<int64_t> bits;  // per input, 0 when dropped
  std::vector<double> ssds;   // luma SSD per input
  std::vector<int> qps;       // ours: the average QP per input, 0 when dropped
  std::vector<bool> changed;  // ours: the input differed from the one before
  double ssd = 0, cpu = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a over the coded bytes
  int64_t coded = 0;
  int64_t intra = 0;  // ours: IDR and intra pictures
  // When set, sees every input's coded bytes (null and 0 for a dropped input).
  std::function<void(const uint8_t*, size_t)> observe;
  double Rate() const {
    int64_t s = 0;
    for (int64_t b : bits) s += b;
    return bits.empty() ? 0 : static_cast<double>(s) * kFps / static_cast<double>(bits.size());
  }
  double Psnr(int w, int h) const {
    const double mse = ssd / (static_cast<double>(w) * h * static_cast<double>(bits.size()));
    return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  }
  double Fps() const { return cpu > 0 ? static_cast<double>(bits.size()) / cpu : 0; }
  // CPU milliseconds per input.
  double MsPerInput() const { return bits.empty() ? 0 : cpu * 1000 / static_cast<double>(bits.size()); }
  // The lowest and highest 10 s window after the first 2 s, relative to the target.
  std::pair<double, double> Windows(double target) const {
    double lo = 1e9, hi = -1e9;
    const int seconds = static_cast<int>(bits.size()) / kFps;
    for (int start = 2; start + 10 <= seconds; ++start) {
      int64_t s = 0;
      for (int i = start * kFps; i < (start + 10) * kFps; ++i) s += bits[static_cast<size_t>(i)];
      const double dev = static_cast<double>(s) / 10 / target - 1;
      lo = std::min(lo, dev);
      hi = std::max(hi, dev);
    }
    return {lo, hi};
  }
  // Whether the QP bounds hold second s back: at least half the pictures it coded sit at the
  // rate control's lowest QP, or no input of it changed (a still screen has nothing to spend on;
  // the refresh pictures of a still screen are not counted).
  bool Bound(size_t s, int floor_qp) const {
    bool any_change = false;
    int coded_here = 0, at_floor = 0;
    for (size_t i = s * kFps; i < (s + 1) * kFps; ++i) {
      any_change = any_change || changed[i];
      coded_here += bits[i] > 0;
      at_floor += bits[i] > 0 && qps[i] <= floor_qp;
    }
    return !any_change || 2 * at_floor >= std::max(coded_here, 1);
  }
  // The lowest and highest 10 s window after the first 2 s against what the QP bounds allow: a
  // bound second counts what it spent, the others the target.
  std::pair<double, double> AllowedWindows(double target, int floor_qp) const {
    double lo = 1e9, hi = -1e9;
    const int seconds = static_cast<int>(std::min(bits.size(), changed.size())) / kFps;
    for (int start = 2; start + 10 <= seconds; ++start) {
      double spent = 0, allowed = 0;
      for (int s = start; s < start + 10; ++s) {
        double second = 0;
        for (int i = s * kFps; i < (s + 1) * kFps; ++i)
          second += static_cast<double>(bits[static_cast<size_t>(i)]);
        spent += second;
        allowed += Bound(static_cast<size_t>(s), floor_qp) ? second : target;
      }
      const double dev = allowed > 0 ? spent / allowed - 1 : 0;
      lo = std::min(lo, dev);
      hi = std::max(hi, dev);
    }
    return {lo, hi};
  }
  int BoundSeconds(int floor_qp) const {
    int n = 0;
    for (size_t s = 0; (s + 1) * kFps <= std::min(bits.size(), changed.size()); ++s)
      n += Bound(s, floor_qp);
    return n;
  }
  // The peak of a leaky bucket drained at the target rate, in seconds of the target.
  double BucketPeak(double target) const {
    double level = 0, peak = 0;
    for (int64_t b : bits) {
      level = std::max(0.0, level + static_cast<double>(b) - target / kFps);
      peak = std::max(peak, level);
    }
    return peak / target;
  }
};

// Our public encoder object: connect mode 0, High profile, one reference, the frame clock.
struct OwnSettings {
  int usage = 0;
  int fixed_qp = -1;   // >= 0: no rate control, every picture at that QP (bitrate picks the level)
  int thread_cap = 0;  // Option 4 when above 0
};

class Own {
 public:
  Own(int w, int h, int bitrate, const OwnSettings& s)
      : w_(w), h_(h), screen_(s.usage >= 4), all_{0, 0, w, h} {
    const float rate = kFps;
    layer_.stSize = {w, h};
    layer_.nFrameRate = rate;
    layer_.nProfileIdx = 2;
    layer_.nLevelIdx = static_cast<int8_t>(
        ns_avc::qrtChooseLevelRow(100, rate, (w + 15) & ~15, (h + 15) & ~15, 1, bitrate));
    layer_.nTemporalLayerNum = 1;
    layer_.nTemporalFrameRate = &rate_;
    layer_.nBitrate = s.fixed_qp >= 0 ? 0 : bitrate;
    layer_.nFixQp = s.fixed_qp;
    layer_.stRandomAccessCtrl = {0, 0, -1};
    layer_.stReferenceFrameCtrl = {1, 1, 0};
    layer_.nLayerQosLevel = 1;
    layer_.nLayerComplexityLevel = 1;
    const ns_avc::qrtEncSeqParam seq{rate, rate, 0, 1, 1, 1, &layer_};
    qrtIReleasable* object = nullptr;
    if (qrtCreateEncoder(&object, s.usage) != 0) return;
    enc_ = static_cast<qrtIEncoder*>(object);
    qrtInitParam param;
    int32_t frame_clock = 1, cap = s.thread_cap;
    aw_ = (w + 15) & ~15;
    ah_ = (h + 15) & ~15;
    recon_mem_.assign(static_cast<size_t>(aw_) * ah_ * 3 / 2, 0);
    recon_.width = aw_;
    recon_.height = ah_;
    recon_.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&recon_, recon_mem_.data());
    qrtPicture* r = &recon_;
    if (enc_->Init(&param, 0) != 0 || enc_->Option(3, &frame_clock, nullptr) != 0 ||
        (cap > 0 && enc_->Option(4, &cap, nullptr) != 0) || enc_->SetParameter(1, &seq) != 0 ||
        enc_->Option(0x800002, nullptr, &r) != 0) {
      qrtReleaseObject(enc_);
      enc_ = nullptr;
    }
  }
  Own(int w, int h, int bitrate, int usage, int fixed_qp = -1)
      : Own(w, h, bitrate, OwnSettings{usage, fixed_qp, 0}) {}
  ~Own() {
    if (enc_) qrtReleaseObject(enc_);
  }
  Own(const Own&) = delete;
  Own& operator=(const Own&) = delete;
  bool ok() const { return enc_ != nullptr; }

  bool Encode(uint8_t* frame, bool changed, Run* run) {
    // A camera hands in no change rectangles.
    if (screen_) change_ = {&all_, changed ? 1 : 0, 0};
    // Screen usages take full range in connect mode 0 and compress it to studio range: the clip's
    // studio-range picture goes over as the full-range values that come back as itself.
    uint8_t* input = frame;
    if (screen_) {
      const size_t luma = static_cast<size_t>(w_) * h_;
      full_.resize(luma * 3 / 2);
      for (size_t i = 0; i < full_.size(); ++i)
        full_[i] = i < luma ? ns_vpp::qrtLumaFullFor(frame[i]) : ns_vpp::qrtChromaFullFor(frame[i]);
      input = full_.data();
    }
    qrtPicture pic{};
    pic.width = pic.crop_width = w_;
    pic.height = pic.crop_height = h_;
    pic.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&pic, input);
    pic.aux = &change_;
    ns_avc::qrtEncOutput out{};
    const double t0 = CpuSeconds();
    if (enc_->Encode(&pic, &out) != 0) return false;
    run->cpu += CpuSeconds() - t0;
    const uint32_t bytes = out.nFilled ? out.pLayers[0].nBytes : 0;
    run->bits.push_back(int64_t{bytes} * 8);
    run->changed.push_back(changed);
    run->qps.push_back(bytes && out.pLayers[0].pPicInfo ? out.pLayers[0].pPicInfo->nAverageQp : 0);
    if (bytes) ++run->coded;
    if (bytes && out.pLayers[0].pPicInfo && out.pLayers[0].pPicInfo->bIdr) ++run->intra;
    for (uint32_t i = 0; i < bytes; ++i)
      run->hash = (run->hash ^ out.pLayers[0].pBytes[i]) * 1099511628211ull;
    if (run->observe) run->observe(bytes ? out.pLayers[0].pBytes : nullptr, bytes);
    // A dropped input shows the last picture again.
    const uint8_t* shown = recon_.plane[0];
    const int shown_stride = recon_.stride[0];
    run->ssds.push_back(LumaSsd(frame, w_, shown, shown_stride, w_, h_));
    run->ssd += run->ssds.back();
    return true;
  }

 private:
  int w_, h_, aw_ = 0, ah_ = 0;
  bool screen_;
  ns_avc::qrtEncRect all_;
  float rate_ = kFps;
  ns_avc::qrtEncLayerParam layer_{};
  ns_avc::qrtEncChangeInfo change_{nullptr, 0, 0};
  qrtIEncoder* enc_ = nullptr;
  std::vector<uint8_t> recon_mem_;
  std::vector<uint8_t> full_;
  qrtPicture recon_{};
};

class X264 {
 public:
  // matched: the peer doing our camera decision's analysis, else superfast.
  // fixed_qp >= 0: constant QP (x264's default I/P step applies) instead of the rate settings.
  // threads: libx264's frame threads (1: none).
  X264(int w, int h, int bitrate, bool matched, int fixed_qp = -1, int threads = 1) : w_(w), h_(h) {
    x264_param_t p;
    if (matched)
      SetX264MatchedParams(&p, w, h, true);
    else
      SetX264PeerParams(&p, w, h);
    p.i_fps_num = kFps;
    p.i_fps_den = 1;
    p.b_full_recon = 1;
    p.i_threads = threads;
    p.b_sliced_threads = threads > 1;  // zero latency: slices, not frames, in parallel
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = bitrate / 1000;
    p.rc.i_vbv_max_bitrate = bitrate / 1000;
    p.rc.i_vbv_buffer_size = bitrate / 1000;
    if (fixed_qp >= 0) {
      p.rc.i_rc_method = X264_RC_CQP;
      p.rc.i_qp_constant = fixed_qp;
      p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = 0;
    }
    x264_param_apply_profile(&p, "high");
    enc_ = x264_encoder_open(&p);
  }
  ~X264() {
    if (enc_) x264_encoder_close(enc_);
  }
  X264(const X264&) = delete;
  X264& operator=(const X264&) = delete;
  bool ok() const { return enc_ != nullptr; }

  bool Encode(uint8_t* frame, int64_t pts, Run* run) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = frame;
    in.img.plane[1] = frame + w_ * h_;
    in.img.plane[2] = in.img.plane[1] + (w_ / 2) * (h_ / 2);
    in.img.i_stride[0] = w_;
    in.img.i_stride[1] = in.img.i_stride[2] = w_ / 2;
    in.i_pts = pts;
    x264_nal_t* nals = nullptr;
    int n = 0;
    const double t0 = CpuSeconds();
    const int bytes = x264_encoder_encode(enc_, &nals, &n, &in, &out);
    run->cpu += CpuSeconds() - t0;
    if (bytes < 0) return false;
    run->bits.push_back(int64_t{bytes} * 8);
    // Zero latency: the picture comes out at once; its NAL units lie one after another.
    if (bytes > 0) ++run->coded;
    if (run->observe) run->observe(bytes > 0 ? nals[0].p_payload : nullptr, static_cast<size_t>(bytes));
    run->ssds.push_back(
        bytes > 0 ? LumaSsd(frame, w_, out.img.plane[0], out.img.i_stride[0], w_, h_) : 0);
    run->ssd += run->ssds.back();
    return true;
  }

 private:
  int w_, h_;
  x264_t* enc_ = nullptr;
};

// Y-PSNR on a curve of (rate, Y-PSNR) points at a rate, linear in log rate between the points
// either side of it; outside the measured rates the two nearest points are extended and
// *outside is set.
inline double PsnrAt(std::vector<std::pair<double, double>> points, double rate,
                     bool* outside = nullptr) {
  std::sort(points.begin(), points.end());
  if (outside) *outside = rate < points.front().first || rate > points.back().first;
  size_t i = 1;
  while (i + 1 < points.size() && points[i].first < rate) ++i;
  const auto& [r0, p0] = points[i - 1];
  const auto& [r1, p1] = points[i];
  if (r1 <= r0) return p0;
  const double t = (std::log(rate) - std::log(r0)) / (std::log(r1) - std::log(r0));
  return p0 + t * (p1 - p0);
}

// One input through an OpenH264 peer into its run (CPU time of its encoder only).
inline bool EncodeOpenH264(OpenH264Peer* p, uint8_t* frame, int64_t index, int w, int h, Run* run) {
  int64_t bits = 0;
  const double t0 = CpuSeconds();
  if (!p->Encode(frame, index, &bits)) return false;
  run->cpu += CpuSeconds() - t0;
  const uint8_t* shown = p->Shown();
  if (!shown) return false;
  run->bits.push_back(bits);
  if (bits) ++run->coded;
  run->ssds.push_back(LumaSsd(frame, w, shown, w, w, h));
  run->ssd += run->ssds.back();
  return true;
}

// Feeds the clip's pictures to `each(frame, changed, index)` until it returns false; returns
// the number of pictures read, or -1 when a picture failed.
template <class F>
int64_t ReadClip(const std::string& command, size_t frame_bytes, F&& each) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::vector<uint8_t> frame(frame_bytes), last;
  int64_t n = 0;
  bool ok = true;
  while (ok && std::fread(frame.data(), 1, frame.size(), pipe) == frame.size()) {
    const bool changed = frame != last;
    last = frame;
    ok = each(frame.data(), changed, n);
    ++n;
  }
  pclose(pipe);
  return ok ? n : -1;
}

// Decodes one access unit; the macroblock records of the picture it completed and their count,
// or null when it completed none.
inline const ns_avc::qrtMbRecord* DecodeMbRecords(ns_avc::qrtCDecodeCore* dec, const uint8_t* data,
                                           size_t length, int* count) {
  using namespace ns_avc;
  qrtDecodedFrame f{};
  bool got = false;
  if (!dec || qrtFailed(dec->DecodeAccessUnit(data, length, &f, &got)) || !got) return nullptr;
  *count = ((f.width + 15) / 16) * ((f.height + 15) / 16);
  return reinterpret_cast<const qrtMbRecord*>(dec->Collector()->Record()->mb_records);
}

// What our decoder's macroblock records say of a stream's P pictures, fed one picture at a
// time: the share of macroblocks and of bits per kind (skip, P 16x16, P partitions, intra
// 16x16, intra 4x4), and how many inter macroblocks code luma, chroma DC and chroma AC.
class MbMix {
 public:
  MbMix() : dec_(ns_avc::qrtCDecodeCore::Create(ns_util::qrtCpuFeatures())) {
    if (dec_) dec_->EnableMbBits(true);
  }
  void Add(const uint8_t* data, size_t length) {
    using namespace ns_avc;
    int n = 0;
    const qrtMbRecord* recs = DecodeMbRecords(dec_.get(), data, length, &n);
    if (!recs) return;
    int64_t mbs[5] = {}, bits[5] = {}, inter = 0, luma = 0, dc = 0, ac = 0;
    for (int a = 0; a < n; ++a) {
      const qrtMbRecord& r = recs[a];
      const int k = r.kind == kMbPSkip                       ? 0
                    : r.kind == kMbP16x16                    ? 1
                    : r.kind == kMbI16x16                    ? 3
                    : r.kind == kMbI4x4 || r.kind == kMbIPcm ? 4
                                                             : 2;
      ++mbs[k];
      bits[k] += r.bits;
      if (k == 1 || k == 2) {
        ++inter;
        luma += r.luma_cbp != 0;
        dc += r.chroma_cbp >= 1;
        ac += r.chroma_cbp >= 2;
      }
    }
    if (mbs[0] + mbs[1] + mbs[2] == 0) return;  // an intra picture
    for (int k = 0; k < 5; ++k) {
      mbs_[k] += mbs[k];
      bits_[k] += bits[k];
    }
    inter_ += inter;
    luma_ += luma;
    dc_ += dc;
    ac_ += ac;
  }
  void Print(const char* name) const {
    int64_t mbs = 0, bits = 0;
    for (int k = 0; k < 5; ++k) {
      mbs += mbs_[k];
      bits += bits_[k];
    }
    if (mbs == 0) return;
    std::printf("    %-7s P pictures, %% of macroblocks / of bits:", name);
    const char* names[5] = {"skip", "16x16", "parts", "i16", "i4"};
    for (int k = 0; k < 5; ++k)
      std::printf(" %s %.1f/%.1f", names[k], 100.0 * static_cast<double>(mbs_[k]) / mbs,
                  100.0 * static_cast<double>(bits_[k]) / std::max<int64_t>(bits, 1));
    const double in = static_cast<double>(std::max<int64_t>(inter_, 1));
    std::printf("; inter coding luma %.0f %%, chroma DC %.0f %%, AC %.0f %%\n",
                100.0 * static_cast<double>(luma_) / in, 100.0 * static_cast<double>(dc_) / in,
                100.0 * static_cast<double>(ac_) / in);
  }

 private:
  std::unique_ptr<ns_avc::qrtCDecodeCore> dec_;
  int64_t mbs_[5] = {}, bits_[5] = {}, inter_ = 0, luma_ = 0, dc_ = 0, ac_ = 0;
};

}  // namespace bench_h264
