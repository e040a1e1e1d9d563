// Equal-rate runs of the public encoder object (qrtCreateEncoder, connect mode 0, frame clock)
// against libx264 and OpenH264 (openh264_peer.h: CAVLC and CABAC at the target, real-time
// usage, frame skipping, one thread) in the same process (preset superfast, tune zerolatency, no B pictures, one
// thread, --bitrate B --vbv-maxrate B --vbv-bufsize B). Camera (usage 0): a mandelbrot zoom
// with light temporal noise and a cut every 5 s, at 2 and 4 Mbit/s 720p30 and 4 Mbit/s
// 1080p30. Screen (usage 4, argument "screen"): 1080p30 text pages (lines of text that stay,
// scroll and are typed on, a window moving over them, a new page every 10 s) at 1 and
// 2.5 Mbit/s, and code pages scrolling by 20 and 32 rows a picture at 1 Mbit/s; pictures equal to the one before are handed in as unchanged, as a screen grabber
// does. Every encoder gets the same picture in turn, so they share the machine's state.
//
// Prints per case: our achieved rate, the spread of every 10 s window after the first 2 s
// against the target (goal within 10 %) and against what the QP bounds allow (a second in which
// at least half the coded pictures sit at the rate control's lowest QP, or nothing changed,
// counts what it spent, the others the target), the peak of a 1 s leaky bucket at the target rate
// (goal below 1 s), our Y-PSNR (a dropped input counts as the last picture shown again) and
// pictures per second of CPU time; then x264 at 0.9, 1.0 and 1.1 times the rate (screen: at the
// target and at rates chosen so that its achieved rates bracket ours, see CompareScreen), and
// the two ratios: Y-PSNR difference at our achieved rate (x264 interpolated in log rate, marked
// when extrapolated; goal within 0.5 dB) and the speed ratio own/x264 at the target (goal at or
// above 1). Camera cases add x264 set to do the analysis our camera decision does ("matched",
// x264_peer.h, CABAC as ours) at the target: its Y-PSNR moved along the
// superfast curve to our achieved rate, and the speed ratios own/matched and matched/superfast.
// Speed is measured in process CPU time, so our worker threads count in full against x264's
// single thread.
// Our line ends with a hash of our coded bytes, so speed work can show the stream is unchanged.
// Usage: bench_h264_encode_rate [screen] [seconds per clip, default 60, screen 30]
// [own|curve|split|trace] ("own": our encoder alone, for profiling; "curve": screen rate and
// Y-PSNR per second; "split": camera rate control against fixed QP, ours and the matched x264's,
// with a per-QP macroblock breakdown of both, see Split; "trace": camera QPs, bits and Y-PSNR per
// picture type and per second, ours and x264 superfast's, see Trace)
#include <cstdint>
// x264.h needs the fixed-width types first.
#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ctime>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench/h264_encode/rate_bench.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"
#include "codec/entry/qrt_codec.h"

namespace {

using namespace bench_h264;

// Four zooms into different parts of the set, 5 s each, repeated to fill the clip; rendered at
// half size and scaled up (the renderer is slow at full size), light temporal noise on top.
std::string ClipCommand(int w, int h, int seconds) {
  const char* at[4][2] = {
      {"-0.7436438870", "0.1318259042"}, {"-0.16", "1.0405"}, {"0.28", "0.008"}, {"-1.25", "0.02"}};
  const int parts = (seconds + 4) / 5;
  std::string g;
  for (int i = 0; i < parts; ++i)
    g += "mandelbrot=s=" + std::to_string(w / 2) + "x" + std::to_string(h / 2) +
         ":r=30:maxiter=200:start_x=" + at[i % 4][0] + ":start_y=" + at[i % 4][1] +
         ",trim=duration=5,setpts=PTS-STARTPTS[s" + std::to_string(i) + "];";
  for (int i = 0; i < parts; ++i) g += "[s" + std::to_string(i) + "]";
  g += "concat=n=" + std::to_string(parts) + ",scale=" + std::to_string(w) + "x" +
       std::to_string(h) + ",noise=alls=5:allf=t";
  return "ffmpeg -nostdin -v error -f lavfi -i \"" + g + "\" -frames:v " +
         std::to_string(seconds * kFps) + " -pix_fmt yuv420p -f rawvideo -";
}

// Pages of text at 1080p: 26 lines still for 4 s, then scrolling up 4 rows a picture for 3 s,
// a counter typed at the bottom, a grey window moving across from second 2; every 10 s the page
// changes colours and text.
std::string TextPageCommand(int w, int h, int seconds) {
  const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const char* texts[4] = {"The quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ",
                          "Screen content has sharp edges, flat areas and few colours per block",
                          "int main(int argc, char** argv) { return encode(argv[1], 42); }",
                          "Scrolling text moves by whole rows between pictures; typing adds"};
  const std::string scroll = "if(lt(mod(n\\,300)\\,120)\\,0\\,min(mod(n\\,300)-120\\,90)*4)";
  std::string g = "color=white:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30";
  for (int i = 0; i < 26; ++i)
    g += ",drawtext=" + font + ":fontsize=26:fontcolor=black:x=40:y='" + std::to_string(30 + 40 * i) +
         "-" + scroll + "':text='" + std::to_string(i + 1) + "  " + texts[i % 4] +
         " " + texts[(i + 1) % 4] + "'";
  g += ",drawtext=" + font + ":fontsize=24:fontcolor=0x202080:x=40:y=" + std::to_string(h - 50) +
       ":text='typed %{eif\\:trunc(n/3)*37\\:d}'";
  g += "[page];color=c=0xc0c0c0:s=480x300:r=30[win];[page][win]overlay=x='if(lt(mod(n\\,300)\\,60)"
       "\\,-600\\,100+mod(n\\,300)*4)':y=300:shortest=1";
  g += ",hue=H='2*PI*floor(t/10)/3':s=1";
  return "ffmpeg -nostdin -v error -f lavfi -i \"" + g + "\" -frames:v " +
         std::to_string(seconds * kFps) + " -pix_fmt yuv420p -f rawvideo -";
}

// Code pages at 1080p: 160 lines of monospace source, still for 2 s, then scrolling up 20 rows a
// picture for 2 s, still for 1 s, 32 rows a picture for 2 s (both beyond a +-16 search), still
// to the end of each 10 s, when the page starts again from the top.
std::string CodePageCommand(int w, int h, int seconds) {
  // The page's text file goes when the bench ends.
  struct TextFile {
    std::string path;
    ~TextFile() {
      if (!path.empty()) unlink(path.c_str());
    }
  };
  static const TextFile file{[] {
    char name[] = "/tmp/bench_code_page_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::string();
    close(fd);
    const char* body[8] = {"    if (picture.kind == kIdr && !layer.skip) {",
                           "      const int cost = EstimateCost(mb, qp, lambda[qp]);",
                           "      best = std::min(best, cost + (refs > 1 ? RefBits(r) : 0));",
                           "    }",
                           "    for (int i = 0; i < count; ++i) total += sizes[i] * weight;",
                           "    // Rows move by whole samples; the vector follows the scroll.",
                           "    status = encoder->Encode(&input, &output, /*force_idr=*/false);",
                           "    return qrtFailed(status) ? status : Flush(stream, bytes);"};
    std::FILE* f = std::fopen(name, "w");
    if (!f) return std::string();
    for (int i = 0; i < 160; ++i) {
      if (i % 12 == 0)
        std::fprintf(f, "%4d  int Function%d(const Context& ctx, int value) {\n", i + 1, i / 12);
      else if (i % 12 == 11)
        std::fprintf(f, "%4d  }\n", i + 1);
      else
        std::fprintf(f, "%4d  %s\n", i + 1, body[(i * 5 + i / 12) % 8]);
    }
    std::fclose(f);
    return std::string(name);
  }()};
  const std::string& path = file.path;
  const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  const std::string scroll =
      "20*clip(mod(n\\,300)-60\\,0\\,60)+32*clip(mod(n\\,300)-150\\,0\\,60)";
  std::string g = "color=c=0xf8f8f0:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30";
  g += ",drawtext=" + font + ":fontsize=22:line_spacing=6:fontcolor=0x202020:x=24:y='12-(" +
       scroll + ")':textfile=" + path;
  return "ffmpeg -nostdin -v error -f lavfi -i \"" + g + "\" -frames:v " +
         std::to_string(seconds * kFps) + " -pix_fmt yuv420p -f rawvideo -";
}

// What our decoder's macroblock records say of each picture of a stream, fed one input at a
// time (a dropped input adds nothing): whether it is intra, its bits, and the mean and spread of
// its macroblock QPs (skipped macroblocks carry the QP before them).
class PicTrace {
 public:
  struct Pic {
    bool intra = false;
    int64_t bits = 0;
    double qp = 0, qp_spread = 0;
  };
  PicTrace() : dec_(ns_avc::qrtCDecodeCore::Create(ns_util::qrtCpuFeatures())) {
    if (dec_) dec_->EnableMbBits(true);
  }
  void Add(const uint8_t* data, size_t length) {
    using namespace ns_avc;
    pics_.emplace_back();
    if (!data || !length) return;
    Pic& p = pics_.back();
    p.bits = static_cast<int64_t>(length) * 8;
    int n = 0;
    const qrtMbRecord* recs = DecodeMbRecords(dec_.get(), data, length, &n);
    if (!recs) return;
    double s = 0, s2 = 0;
    bool intra = true;
    for (int a = 0; a < n; ++a) {
      s += recs[a].qp;
      s2 += static_cast<double>(recs[a].qp) * recs[a].qp;
      intra = intra && recs[a].kind >= kMbI4x4;
    }
    p.intra = intra;
    p.qp = s / n;
    p.qp_spread = std::sqrt(std::max(0.0, s2 / n - p.qp * p.qp));
  }
  const std::vector<Pic>& pics() const { return pics_; }

 private:
  std::unique_ptr<ns_avc::qrtCDecodeCore> dec_;
  std::vector<Pic> pics_;
};

// The OpenH264 runs at the target beside ours: their lines, and our Y-PSNR and speed against
// each with the rates both achieved (one run each: on camera it meets the target closely, on
// screen pages it stays far below it, so there the difference is not at equal rate).
void PrintOpenH264(const Run runs[2], const Run& own, double target, int w, int h) {
  const char* names[2] = {"CAVLC", "CABAC"};
  for (int k = 0; k < 2; ++k) {
    const Run& r = runs[k];
    const auto [lo, hi] = r.Windows(target);
    std::printf(
        "  openh264 %s %7.0f kbit/s  windows %+5.1f..%+5.1f %%  bucket peak %.2f s  coded %lld  "
        "Y-PSNR %6.2f dB  %6.1f fps\n",
        names[k], r.Rate() / 1000, lo * 100, hi * 100, r.BucketPeak(target),
        static_cast<long long>(r.coded), r.Psnr(w, h), r.Fps());
  }
  for (int k = 0; k < 2; ++k)
    std::printf(
        "  Y-PSNR own - openh264 %s: %+.2f dB at %.0f / %.0f kbit/s; speed own/openh264 %.2f "
        "(goal >= 1)\n",
        names[k], own.Psnr(w, h) - runs[k].Psnr(w, h), own.Rate() / 1000, runs[k].Rate() / 1000,
        runs[k].Fps() > 0 ? own.Fps() / runs[k].Fps() : 0.0);
}

struct PeerPoint {
  double requested;
  Run run;
};

// x264 at each requested rate, all in one pass over the clip.
bool RunPeers(const std::string& command, int w, int h, int64_t pictures,
              const std::vector<double>& requests, std::vector<PeerPoint>* points) {
  std::vector<X264*> peers;
  std::vector<Run> runs(requests.size());
  bool ok = true;
  for (double r : requests) {
    peers.push_back(new X264(w, h, static_cast<int>(r), false));
    ok = ok && peers.back()->ok();
  }
  const int64_t n = !ok ? -1
                        : ReadClip(command, static_cast<size_t>(w) * h * 3 / 2,
                                   [&](uint8_t* frame, bool, int64_t i) {
                                     for (size_t k = 0; k < peers.size(); ++k)
                                       if (!peers[k]->Encode(frame, i, &runs[k])) return false;
                                     return true;
                                   });
  for (X264* p : peers) delete p;
  if (n != pictures) return false;
  for (size_t k = 0; k < requests.size(); ++k) points->push_back({requests[k], std::move(runs[k])});
  return true;
}

// Screen pages cost libx264 far less than its requested rate (it spends about half of it on
// still pages), so x264 is run at requests scaled by the achieved/requested ratio of its run
// nearest to our achieved rate, until its achieved rates lie within 15 % either side of ours
// (at most three passes after the one at the target). The Y-PSNR difference is then taken
// between the two runs either side; a rate that could not be bracketed is marked.
void CompareScreen(const std::string& command, int w, int h, int64_t pictures, const Run& own,
                   PeerPoint at_target, bool curve) {
  const double rate = own.Rate();
  const double target_fps = at_target.run.Fps();
  std::vector<PeerPoint> points;
  points.push_back(std::move(at_target));
  for (int pass = 0; pass < 3; ++pass) {
    bool below = false, above = false;
    const PeerPoint* nearest = &points.front();
    for (const PeerPoint& p : points) {
      const double r = p.run.Rate();
      below = below || (r <= rate && r >= rate * 0.85);
      above = above || (r >= rate && r <= rate * 1.15);
      if (std::fabs(std::log(r / rate)) < std::fabs(std::log(nearest->run.Rate() / rate)))
        nearest = &p;
    }
    if (below && above) break;
    const double gain = nearest->run.Rate() > 0 ? nearest->run.Rate() / nearest->requested : 1.0;
    std::vector<double> requests;
    if (!below) requests.push_back(rate * (pass == 0 ? 0.9 : 0.95) / gain);
    if (!above) requests.push_back(rate * (pass == 0 ? 1.1 : 1.05) / gain);
    if (!RunPeers(command, w, h, pictures, requests, &points)) {
      std::printf("  x264 failed\n");
      return;
    }
  }
  std::sort(points.begin(), points.end(),
            [](const PeerPoint& a, const PeerPoint& b) { return a.run.Rate() < b.run.Rate(); });
  std::vector<std::pair<double, double>> curve_points;
  const PeerPoint *lower = nullptr, *upper = nullptr;
  for (const PeerPoint& p : points) {
    const auto [xlo, xhi] = p.run.Windows(p.requested);
    std::printf(
        "  x264 asked %5.0f %7.0f kbit/s  windows %+5.1f..%+5.1f %%  bucket peak %.2f s  coded "
        "%lld  Y-PSNR %6.2f dB  %6.1f fps\n",
        p.requested / 1000, p.run.Rate() / 1000, xlo * 100, xhi * 100,
        p.run.BucketPeak(p.requested), static_cast<long long>(p.run.coded), p.run.Psnr(w, h),
        p.run.Fps());
    curve_points.emplace_back(p.run.Rate(), p.run.Psnr(w, h));
    if (p.run.Rate() <= rate) lower = &p;
    if (p.run.Rate() >= rate && !upper) upper = &p;
  }
  bool outside = false;
  const double at = PsnrAt(curve_points, rate, &outside);
  std::printf(
      "  Y-PSNR own - x264 at %.0f kbit/s: %+.2f dB%s (goal >= -0.5); speed own/x264 %.2f "
      "(goal >= 1)\n",
      rate / 1000, own.Psnr(w, h) - at, outside ? " EXTRAPOLATED" : "",
      target_fps > 0 ? own.Fps() / target_fps : 0.0);
  if (!curve) return;
  // Per second: rate and Y-PSNR of ours and of the x264 runs either side of our rate.
  auto second = [&](const Run& r, int s) {
    int64_t bits = 0;
    double ssd = 0;
    for (int i = s * kFps; i < (s + 1) * kFps; ++i) {
      bits += r.bits[static_cast<size_t>(i)];
      ssd += r.ssds[static_cast<size_t>(i)];
    }
    const double mse = ssd / (static_cast<double>(w) * h * kFps);
    std::printf("  %7.0f %6.2f", static_cast<double>(bits) / 1000,
                mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  };
  std::printf("  second  own kbit  dB    x264 below kbit  dB   x264 above kbit  dB\n");
  for (int s = 0; s < static_cast<int>(pictures) / kFps; ++s) {
    std::printf("  %4d  ", s);
    second(own, s);
    if (lower) second(lower->run, s);
    if (upper) second(upper->run, s);
    std::printf("\n");
  }
}

// Splits the equal-rate gap to the matched peer into what rate control costs each encoder: ours
// with its rate control against ours at fixed QPs, and the matched x264 at the target (ABR)
// against the matched x264 at constant QPs, each fixed-QP curve read (linear in log rate) at
// the rate-controlled run's achieved rate. All runs share one pass over the clip. Under each
// fixed QP, our decoder's view of both streams' P pictures (MbMix): where the macroblocks and
// the bits go.
void Split(int w, int h, int bitrate, const std::string& command, int64_t pictures) {
  const std::vector<int> qps = {24, 27, 30, 33, 36, 39, 42};
  Own own(w, h, bitrate, 0);
  X264 matched(w, h, bitrate, true);
  std::vector<Own*> own_qp;
  std::vector<X264*> x264_qp;
  bool ok = own.ok() && matched.ok();
  for (int qp : qps) {
    own_qp.push_back(new Own(w, h, bitrate, 0, qp));
    x264_qp.push_back(new X264(w, h, bitrate, true, qp));
    ok = ok && own_qp.back()->ok() && x264_qp.back()->ok();
  }
  Run own_run, matched_run;
  std::vector<Run> own_runs(qps.size()), x264_runs(qps.size());
  std::vector<MbMix> own_mix(qps.size()), x264_mix(qps.size());
  for (size_t k = 0; k < qps.size(); ++k) {
    own_runs[k].observe = [&mix = own_mix[k]](const uint8_t* d, size_t n) {
      if (n) mix.Add(d, n);
    };
    x264_runs[k].observe = [&mix = x264_mix[k]](const uint8_t* d, size_t n) {
      if (n) mix.Add(d, n);
    };
  }
  const int64_t n = !ok ? -1
                        : ReadClip(command, static_cast<size_t>(w) * h * 3 / 2,
                                   [&](uint8_t* frame, bool changed, int64_t i) {
                                     bool fine = own.Encode(frame, changed, &own_run) &&
                                                 matched.Encode(frame, i, &matched_run);
                                     for (size_t k = 0; k < qps.size() && fine; ++k)
                                       fine = own_qp[k]->Encode(frame, changed, &own_runs[k]) &&
                                              x264_qp[k]->Encode(frame, i, &x264_runs[k]);
                                     return fine;
                                   });
  for (Own* o : own_qp) delete o;
  for (X264* x : x264_qp) delete x;
  if (n != pictures) {
    std::printf("\n%dx%d %d kbit/s: split failed\n", w, h, bitrate / 1000);
    return;
  }
  std::printf("\n%dx%d at %d kbit/s, %lld pictures: rate control against fixed QP\n", w, h,
              bitrate / 1000, static_cast<long long>(n));
  std::vector<std::pair<double, double>> own_points, x264_points;
  for (size_t k = 0; k < qps.size(); ++k) {
    std::printf("  QP %2d  own %7.0f kbit/s %6.2f dB   matched %7.0f kbit/s %6.2f dB\n", qps[k],
                own_runs[k].Rate() / 1000, own_runs[k].Psnr(w, h), x264_runs[k].Rate() / 1000,
                x264_runs[k].Psnr(w, h));
    own_mix[k].Print("own");
    x264_mix[k].Print("matched");
    own_points.emplace_back(own_runs[k].Rate(), own_runs[k].Psnr(w, h));
    x264_points.emplace_back(x264_runs[k].Rate(), x264_runs[k].Psnr(w, h));
  }
  bool own_out = false, x264_out = false;
  const double own_fixed = PsnrAt(own_points, own_run.Rate(), &own_out);
  const double x264_fixed = PsnrAt(x264_points, matched_run.Rate(), &x264_out);
  // Both curves read at our achieved rate, for the fixed-QP gap at equal rate.
  const double x264_fixed_at_own = PsnrAt(x264_points, own_run.Rate());
  std::printf(
      "  own      rate control %7.0f kbit/s %6.2f dB; fixed QP there %6.2f dB%s: %+.2f dB\n"
      "  matched  rate control %7.0f kbit/s %6.2f dB; fixed QP there %6.2f dB%s: %+.2f dB\n"
      "  fixed QP own - matched at %.0f kbit/s: %+.2f dB\n",
      own_run.Rate() / 1000, own_run.Psnr(w, h), own_fixed, own_out ? " EXTRAPOLATED" : "",
      own_run.Psnr(w, h) - own_fixed, matched_run.Rate() / 1000, matched_run.Psnr(w, h),
      x264_fixed, x264_out ? " EXTRAPOLATED" : "", matched_run.Psnr(w, h) - x264_fixed,
      own_run.Rate() / 1000, own_fixed - x264_fixed_at_own);
}

// Ours and x264 superfast at the target side by side, as our decoder sees both streams: per
// picture type the count, mean QP, QP spread inside a picture, bits and Y-PSNR; the first
// pictures one by one; then rate, mean QP and Y-PSNR per second.
void Trace(int w, int h, int bitrate, const std::string& command, int64_t pictures) {
  Own own(w, h, bitrate, 0);
  X264 x264(w, h, bitrate, false);
  Run runs[2];
  PicTrace traces[2];
  for (int k = 0; k < 2; ++k)
    runs[k].observe = [&t = traces[k]](const uint8_t* d, size_t n) { t.Add(d, n); };
  const int64_t n = !own.ok() || !x264.ok()
                        ? -1
                        : ReadClip(command, static_cast<size_t>(w) * h * 3 / 2,
                                   [&](uint8_t* frame, bool changed, int64_t i) {
                                     return own.Encode(frame, changed, &runs[0]) &&
                                            x264.Encode(frame, i, &runs[1]);
                                   });
  if (n != pictures) {
    std::printf("\n%dx%d %d kbit/s: trace failed\n", w, h, bitrate / 1000);
    return;
  }
  const char* names[2] = {"own", "x264"};
  auto psnr = [&](double ssd, int64_t count) {
    const double mse = ssd / (static_cast<double>(w) * h * static_cast<double>(count));
    return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
  };
  std::printf("\n%dx%d at %d kbit/s, %lld pictures: ours and x264 superfast by picture type\n", w,
              h, bitrate / 1000, static_cast<long long>(n));
  for (int k = 0; k < 2; ++k) {
    const auto& pics = traces[k].pics();
    for (int intra = 1; intra >= 0; --intra) {
      int64_t count = 0, bits = 0;
      double qp = 0, spread = 0, ssd = 0;
      for (size_t i = 0; i < pics.size(); ++i) {
        if (!pics[i].bits || pics[i].intra != (intra == 1)) continue;
        ++count;
        bits += pics[i].bits;
        qp += pics[i].qp;
        spread += pics[i].qp_spread;
        ssd += runs[k].ssds[i];
      }
      if (!count) continue;
      std::printf(
          "  %-4s %s pictures %4lld: mean QP %5.2f, QP spread inside %4.2f, %7.0f bits each, %4.1f "
          "%% of the bits, Y-PSNR %6.2f dB\n",
          names[k], intra ? "intra" : "P    ", static_cast<long long>(count), qp / count,
          spread / count, static_cast<double>(bits) / count,
          100.0 * static_cast<double>(bits) / (runs[k].Rate() * n / kFps), psnr(ssd, count));
    }
  }
  for (int k = 0; k < 2; ++k) {
    std::printf("  %-4s intra pictures at:", names[k]);
    for (size_t i = 0; i < traces[k].pics().size(); ++i)
      if (traces[k].pics()[i].intra) std::printf(" %zu", i);
    std::printf("\n");
  }
  std::printf("  first pictures (kbit, QP, dB; * intra):");
  for (size_t i = 0; i < 12; ++i) {
    std::printf("\n   %2zu", i);
    for (int k = 0; k < 2; ++k) {
      const PicTrace::Pic& p = traces[k].pics()[i];
      std::printf("   %s %6.1f %5.2f %6.2f%s", names[k], static_cast<double>(p.bits) / 1000, p.qp,
                  psnr(runs[k].ssds[i], 1), p.intra ? "*" : " ");
    }
  }
  std::printf("\n  second   own kbit   QP     dB     x264 kbit   QP     dB\n");
  for (int sec = 0; sec < static_cast<int>(n) / kFps; ++sec) {
    std::printf("  %4d", sec);
    for (int k = 0; k < 2; ++k) {
      int64_t bits = 0, coded = 0;
      double qp = 0, ssd = 0;
      for (int i = sec * kFps; i < (sec + 1) * kFps; ++i) {
        const PicTrace::Pic& p = traces[k].pics()[static_cast<size_t>(i)];
        bits += p.bits;
        coded += p.bits > 0;
        qp += p.qp;
        ssd += runs[k].ssds[static_cast<size_t>(i)];
      }
      std::printf("    %7.0f %5.2f %6.2f", static_cast<double>(bits) / 1000,
                  coded ? qp / static_cast<double>(coded) : 0.0, psnr(ssd, kFps));
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool screen = argc > 1 && std::string(argv[1]) == "screen";
  const int seconds_arg = screen ? 2 : 1;
  const int seconds =
      argc > seconds_arg ? std::max(12, std::atoi(argv[seconds_arg])) : screen ? 30 : 60;
  const std::string mode = argc > seconds_arg + 1 ? argv[seconds_arg + 1] : "";
  const bool own_only = mode == "own";
  const bool split = !screen && mode == "split";
  const bool trace = !screen && mode == "trace";
  const bool curve = screen && mode == "curve";
  struct Case {
    int w, h, bitrate;
    bool code = false;  // screen: the scrolling code pages in place of the text pages
  };
  const std::vector<Case> cases =
      screen ? std::vector<Case>{{1920, 1080, 1000000},
                                 {1920, 1080, 2500000},
                                 {1920, 1080, 1000000, true}}
             : std::vector<Case>{{1280, 720, 2000000}, {1280, 720, 4000000}, {1920, 1080, 4000000}};
  const double factors[3] = {0.9, 1.0, 1.1};
  std::printf(
      "h264 encode at equal rates, %d s per clip (%s); x264 %d superfast zerolatency, no B "
      "pictures, one thread, VBV of 1 s\n",
      seconds,
      screen ? "usage 4: text pages, scrolling, typing, a moving window; code pages scrolling"
             : "usage 0: mandelbrot zoom, noise 5, a cut every 5 s",
      X264_BUILD);
  for (const Case& c : cases) {
    if (split || trace) {
      (split ? Split : Trace)(c.w, c.h, c.bitrate, ClipCommand(c.w, c.h, seconds),
                              int64_t{seconds} * kFps);
      continue;
    }
    Own own(c.w, c.h, c.bitrate, screen ? 4 : 0);
    X264* ref[3] = {};
    const int refs = own_only ? 0 : 3;
    // Screen: x264 at the target first; the runs around our achieved rate follow.
    for (int k = 0; k < refs; ++k)
      if (!screen || k == 1)
        ref[k] = new X264(c.w, c.h, static_cast<int>(c.bitrate * factors[k]), false);
    X264* matched = own_only || screen ? nullptr : new X264(c.w, c.h, c.bitrate, true);
    std::unique_ptr<OpenH264Peer> openh264[2];
    if (!own_only)
      for (int k = 0; k < 2; ++k)
        openh264[k] = std::make_unique<OpenH264Peer>(c.w, c.h, c.bitrate, screen, k == 1);
    bool ok = own.ok() && (!matched || matched->ok());
    for (const auto& p : openh264) ok = ok && (!p || p->ok());
    for (int k = 0; k < refs; ++k) ok = ok && (!ref[k] || ref[k]->ok());
    Run own_run, ref_run[3], matched_run, openh264_run[2];
    const std::string command =
        !screen ? ClipCommand(c.w, c.h, seconds)
        : c.code ? CodePageCommand(c.w, c.h, seconds)
                 : TextPageCommand(c.w, c.h, seconds);
    const int64_t n = !ok ? -1
                          : ReadClip(command, static_cast<size_t>(c.w) * c.h * 3 / 2,
                                     [&](uint8_t* frame, bool changed, int64_t i) {
                                       bool fine = own.Encode(frame, changed, &own_run);
                                       for (int k = 0; k < refs && fine; ++k)
                                         fine = !ref[k] || ref[k]->Encode(frame, i, &ref_run[k]);
                                       if (matched && fine)
                                         fine = matched->Encode(frame, i, &matched_run);
                                       for (int k = 0; k < 2 && fine; ++k)
                                         fine = !openh264[k] ||
                                                EncodeOpenH264(openh264[k].get(), frame, i, c.w,
                                                               c.h, &openh264_run[k]);
                                       return fine;
                                     });
    for (X264* r : ref) delete r;
    delete matched;
    if (n < seconds * kFps) {
      std::printf("\n%dx%d %d kbit/s: failed after %lld pictures\n", c.w, c.h, c.bitrate / 1000,
                  static_cast<long long>(n));
      continue;
    }
    const double target = c.bitrate;
    const auto [lo, hi] = own_run.Windows(target);
    const double own_psnr = own_run.Psnr(c.w, c.h);
    std::printf("\n%dx%d at %d kbit/s, %lld pictures%s\n", c.w, c.h, c.bitrate / 1000,
                static_cast<long long>(n), c.code ? ", code pages scrolling 20 and 32 rows" : "");
    std::printf(
        "  own      %7.0f kbit/s  windows %+5.1f..%+5.1f %%  bucket peak %.2f s  coded %lld  "
        "Y-PSNR %6.2f dB  %6.1f fps  stream %016llx\n",
        own_run.Rate() / 1000, lo * 100, hi * 100, own_run.BucketPeak(target),
        static_cast<long long>(own_run.coded), own_psnr, own_run.Fps(),
        static_cast<unsigned long long>(own_run.hash));
    // The rate control's lowest QP in connect mode 0: 18 for screen usages, 12 for camera ones.
    const int floor_qp = screen ? 18 : 12;
    const auto [alo, ahi] = own_run.AllowedWindows(target, floor_qp);
    std::printf(
        "  rate accuracy (%s): windows %+5.1f..%+5.1f %% of the target, %+5.1f..%+5.1f %% of what "
        "the QP bounds allow (%d of %d s mostly at QP %d or still); goal within 10 %%\n",
        screen ? "screen" : "camera", lo * 100, hi * 100, alo * 100, ahi * 100,
        own_run.BoundSeconds(floor_qp), static_cast<int>(n / kFps), floor_qp);
    if (own_only) continue;
    PrintOpenH264(openh264_run, own_run, target, c.w, c.h);
    if (screen) {
      CompareScreen(command, c.w, c.h, n, own_run, {target, std::move(ref_run[1])}, curve);
      continue;
    }
    std::vector<std::pair<double, double>> points;
    for (int k = 0; k < 3; ++k) {
      const auto [xlo, xhi] = ref_run[k].Windows(target * factors[k]);
      std::printf(
          "  x264 %.1fx %7.0f kbit/s  windows %+5.1f..%+5.1f %%  bucket peak %.2f s  coded %lld  "
          "Y-PSNR %6.2f dB  %6.1f fps\n",
          factors[k], ref_run[k].Rate() / 1000, xlo * 100, xhi * 100,
          ref_run[k].BucketPeak(target * factors[k]), static_cast<long long>(ref_run[k].coded),
          ref_run[k].Psnr(c.w, c.h), ref_run[k].Fps());
      points.emplace_back(ref_run[k].Rate(), ref_run[k].Psnr(c.w, c.h));
    }
    bool outside = false;
    const double at = PsnrAt(points, own_run.Rate(), &outside);
    std::printf(
        "  Y-PSNR own - x264 at %.0f kbit/s: %+.2f dB%s (goal >= -0.5); speed own/x264 %.2f (goal "
        ">= 1)\n",
        own_run.Rate() / 1000, own_psnr - at, outside ? " EXTRAPOLATED" : "",
        ref_run[1].Fps() > 0 ? own_run.Fps() / ref_run[1].Fps() : 0.0);
    if (!matched) continue;
    const auto [mlo, mhi] = matched_run.Windows(target);
    const double matched_psnr = matched_run.Psnr(c.w, c.h);
    std::printf(
        "  matched  %7.0f kbit/s  windows %+5.1f..%+5.1f %%  bucket peak %.2f s  coded %lld  "
        "Y-PSNR %6.2f dB  %6.1f fps\n",
        matched_run.Rate() / 1000, mlo * 100, mhi * 100, matched_run.BucketPeak(target),
        static_cast<long long>(matched_run.coded), matched_psnr, matched_run.Fps());
    // The matched peer's point moved to our rate with the slope of the superfast points.
    const double matched_at =
        matched_psnr + at - PsnrAt(points, std::max(matched_run.Rate(), 1.0));
    std::printf(
        "  Y-PSNR own - matched at %.0f kbit/s: %+.2f dB; speed own/matched %.2f, "
        "matched/x264 %.2f\n",
        own_run.Rate() / 1000, own_psnr - matched_at,
        matched_run.Fps() > 0 ? own_run.Fps() / matched_run.Fps() : 0.0,
        ref_run[1].Fps() > 0 ? matched_run.Fps() / ref_run[1].Fps() : 0.0);
  }
  return 0;
}
