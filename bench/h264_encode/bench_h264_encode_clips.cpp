// Motion, zoom and scroll clips made with FFmpeg's lavfi sources, coded by our public encoder
// object (connect mode 0, frame clock, one core) at a target rate and at the fixed QP 44 (the
// highest QP the rate control codes at), by libx264 (superfast, zerolatency, CABAC, one thread)
// at 1/4, 1/2, 1, 2 and 4 times the target and by OpenH264 (CABAC, real-time camera or screen
// usage, frame skipping, one thread) at 1/2, 1 and 2 times the target, all fed the same pictures
// in turn:
//   pan     a still (a detailed part of the Mandelbrot set with fixed grain, 1920x2160) seen
//           through a 1280x720 window that moves (0, 8), (0, 24), (0, 60), (0, 100), (0, 200)
//           and (48, 32) samples a picture, turning back at the still's edges;
//   zoom    a fast zoom into the set at 720p (about 3 % a picture) with temporal noise;
//   scroll  a 1080p terminal of light text on black scrolling 7 rows a picture (camera usage
//           0, as a camera-configured sender codes a shared screen), and black text on white
//           scrolling 17 rows a picture (screen usage 4).
// Every clip at 0.5, 1, 2 and 4 Mbit/s, the pans and the zoom in camera usage 0 and screen
// usage 4.
// Per clip and target: each encoder's achieved rate against the target (ours also against the
// fixed QP 44, with the count of IDR and intra pictures), its Y-PSNR (a dropped input counts as
// the last picture shown again) and CPU milliseconds per input; ours against each peer's curve
// at our achieved rate (dB at equal rate) and at our Y-PSNR (our bits over the peer's at equal
// Y-PSNR, marked where the peer's points do not bracket ours, and our CPU per input over the
// peer's where they do).
// Usage: bench_h264_encode_clips [seconds per clip, default 10] [clip name prefix] [mix]
//   "mix": also where the macroblocks and bits of the P pictures go, ours and x264's at the
//   target, as our decoder reads both streams.
// bench_h264_encode_clips threads [seconds, default 4] [threads, default 6]: the zoom at 720p
// and 1080p held in memory and coded by each encoder alone with that many threads (ours: the
// thread cap, the slices its session chooses; OpenH264 a slice per thread; libx264 sliced
// threads), inputs per second of wall time (the machine's other load counts), rate and Y-PSNR.
#include <cstdint>
// x264.h needs the fixed-width types first.
#include <x264.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/h264_encode/rate_bench.h"
#include "codec/entry/motion_clips.h"

namespace {

using namespace bench_h264;

using motion_clips::TempFile;

// The still seen through a 1280x720 window moving (vx, vy) samples a picture.
std::string PanCommand(int vx, int vy, int pictures) {
  return "ffmpeg -nostdin -v error " + motion_clips::PanInput(vx, vy) + " -frames:v " +
         std::to_string(pictures) + " -f rawvideo -";
}

// A zoom into the set by about 3 % a picture, temporal noise.
std::string ZoomCommand(int pictures, int w = 1280, int h = 720) {
  return "ffmpeg -nostdin -v error " + motion_clips::ZoomInput(w, h) + " -frames:v " +
         std::to_string(pictures) + " -f rawvideo -";
}

// The text of the scroll clips: 600 lines of a shell session's output.
const std::string& TextPath() {
  static const TempFile file{[] {
    char name[] = "/tmp/bench_scroll_text_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return std::string();
    close(fd);
    std::FILE* f = std::fopen(name, "w");
    if (!f) return std::string();
    const char* words[8] = {"encoder",   "picture", "slice",    "vector",
                            "reference", "window",  "receiver", "stream"};
    for (int i = 0; i < 600; ++i) {
      if (i % 9 == 0)
        std::fprintf(f, "user@host:~/src/beamdock$ grep -n %s codec/avc/*.cpp | head -%d\n",
                     words[i % 8], 8 + i % 5);
      else
        std::fprintf(f,
                     "codec/avc/qrt_%s_%d.cpp:%d:  const int %s_%d = Compute%s(ctx, %d); // %s\n",
                     words[(i * 3) % 8], i % 17, 40 + (i * 37) % 900, words[(i * 5) % 8], i,
                     words[(i * 7) % 8], i * 13 % 256, words[i % 8]);
    }
    std::fclose(f);
    return std::string(name);
  }()};
  return file.path;
}

// A 1080p page of monospace text scrolling up `rows` rows a picture from the first picture on.
std::string ScrollCommand(int rows, bool dark, int pictures) {
  const std::string font = "fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  std::string g = std::string("color=c=") + (dark ? "0x101010" : "white") + ":s=1920x1080:r=30";
  g += ",drawtext=" + font +
       ":fontsize=20:line_spacing=4:fontcolor=" + (dark ? "0xd0d0d0" : "0x101010") + ":x=16:y='8-" +
       std::to_string(rows) + "*n':textfile=" + TextPath();
  return "ffmpeg -nostdin -v error -f lavfi -i \"" + g + "\" -frames:v " +
         std::to_string(pictures) + " -pix_fmt yuv420p -f rawvideo -";
}

struct Case {
  std::string name;
  int w, h, usage, bitrate;
  std::string command;
};

// The rate on a curve of (rate, Y-PSNR) points at a Y-PSNR, log rate linear between the points
// either side; outside them the two nearest points are extended and *outside is set.
double RateAt(std::vector<std::pair<double, double>> points, double psnr, bool* outside) {
  std::sort(points.begin(), points.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  *outside = psnr < points.front().second || psnr > points.back().second;
  size_t i = 1;
  while (i + 1 < points.size() && points[i].second < psnr) ++i;
  const auto& [r0, p0] = points[i - 1];
  const auto& [r1, p1] = points[i];
  if (p1 <= p0 || r0 <= 0 || r1 <= 0) return r0;
  const double t = (psnr - p0) / (p1 - p0);
  return std::exp(std::log(r0) + t * (std::log(r1) - std::log(r0)));
}

void PrintRun(const char* name, const Run& r, double target, int w, int h) {
  std::printf(
      "  %-22s %7.0f kbit/s  x%5.2f of the target  Y-PSNR %6.2f dB  coded %4lld/%zu  %6.2f "
      "ms/input\n",
      name, r.Rate() / 1000, r.Rate() / target, r.Psnr(w, h), static_cast<long long>(r.coded),
      r.bits.size(), r.MsPerInput());
}

// The peer's CPU per input at a Y-PSNR, linear between its runs either side; a negative result
// where the Y-PSNR lies outside them.
double MsAt(const std::vector<Run>& peer, double psnr, int w, int h) {
  std::vector<std::pair<double, double>> points;  // (Y-PSNR, ms per input)
  for (const Run& r : peer)
    if (r.Rate() > 0) points.emplace_back(r.Psnr(w, h), r.MsPerInput());
  std::sort(points.begin(), points.end());
  for (size_t i = 1; i < points.size(); ++i) {
    const auto& [p0, m0] = points[i - 1];
    const auto& [p1, m1] = points[i];
    if (psnr >= p0 && psnr <= p1) return p1 > p0 ? m0 + (psnr - p0) / (p1 - p0) * (m1 - m0) : m0;
  }
  return -1;
}

void Compare(const char* name, const Run& own, const std::vector<Run>& peer, int w, int h) {
  std::vector<std::pair<double, double>> points;
  for (const Run& r : peer)
    if (r.Rate() > 0) points.emplace_back(r.Rate(), r.Psnr(w, h));
  if (points.size() < 2) return;
  double lo_rate = 1e300, hi_rate = 0, lo_psnr = 1e300, hi_psnr = 0;
  for (const auto& [r, p] : points) {
    lo_rate = std::min(lo_rate, r);
    hi_rate = std::max(hi_rate, r);
    lo_psnr = std::min(lo_psnr, p);
    hi_psnr = std::max(hi_psnr, p);
  }
  // Read off the curve only as far as half its span beyond its ends; farther is no estimate.
  const double rate = own.Rate(), psnr = own.Psnr(w, h);
  const bool rate_near = rate >= lo_rate / 2 && rate <= hi_rate * 2;
  const bool psnr_near =
      psnr >= lo_psnr - (hi_psnr - lo_psnr) / 2 && psnr <= hi_psnr + (hi_psnr - lo_psnr) / 2;
  bool out_rate = false, out_psnr = false;
  std::printf("  own - %-16s ", name);
  if (rate_near)
    std::printf("%+6.2f dB at equal rate%s", psnr - PsnrAt(points, rate, &out_rate),
                out_rate ? " (extrapolated)" : "");
  else
    std::printf("(our rate beyond its curve)");
  std::printf("; bits own/%s at equal Y-PSNR ", name);
  const double at = psnr_near ? RateAt(points, psnr, &out_psnr) : 0;
  // A nearly flat curve extrapolates to any rate: no estimate either.
  if (psnr_near && at > rate / 100 && at < rate * 100) {
    std::printf("%5.2f%s", rate / at, out_psnr ? " (extrapolated)" : "");
  } else {
    std::printf("(our Y-PSNR beyond its curve)");
  }
  // CPU at equal quality: the peer's runs bracket our Y-PSNR or no figure.
  const double ms = MsAt(peer, psnr, w, h);
  if (ms > 0)
    std::printf("; CPU own/%s at equal Y-PSNR %5.2f\n", name, own.MsPerInput() / ms);
  else
    std::printf("\n");
}

bool RunCase(const Case& c, int pictures, bool mix) {
  const double x264_factors[5] = {0.25, 0.5, 1, 2, 4};
  const double openh264_factors[3] = {0.5, 1, 2};
  Own own(c.w, c.h, c.bitrate, c.usage);
  Own ceiling(c.w, c.h, c.bitrate, c.usage, 44);
  std::vector<std::unique_ptr<X264>> x264;
  std::vector<std::unique_ptr<OpenH264Peer>> openh264;
  bool ok = own.ok() && ceiling.ok();
  for (double f : x264_factors) {
    x264.push_back(std::make_unique<X264>(c.w, c.h, static_cast<int>(c.bitrate * f), false));
    ok = ok && x264.back()->ok();
  }
  for (double f : openh264_factors) {
    openh264.push_back(std::make_unique<OpenH264Peer>(c.w, c.h, static_cast<int>(c.bitrate * f),
                                                      c.usage >= 4, true));
    ok = ok && openh264.back()->ok();
  }
  Run own_run, ceiling_run;
  std::vector<Run> x264_runs(x264.size()), openh264_runs(openh264.size());
  MbMix mixes[2];
  if (mix) {
    own_run.observe = [&m = mixes[0]](const uint8_t* d, size_t n) {
      if (n) m.Add(d, n);
    };
    x264_runs[2].observe = [&m = mixes[1]](const uint8_t* d, size_t n) {
      if (n) m.Add(d, n);
    };
  }
  const int64_t n = !ok ? -1
                        : ReadClip(c.command, static_cast<size_t>(c.w) * c.h * 3 / 2,
                                   [&](uint8_t* frame, bool changed, int64_t i) {
                                     bool fine = own.Encode(frame, changed, &own_run) &&
                                                 ceiling.Encode(frame, changed, &ceiling_run);
                                     for (size_t k = 0; k < x264.size() && fine; ++k)
                                       fine = x264[k]->Encode(frame, i, &x264_runs[k]);
                                     for (size_t k = 0; k < openh264.size() && fine; ++k)
                                       fine = EncodeOpenH264(openh264[k].get(), frame, i, c.w, c.h,
                                                             &openh264_runs[k]);
                                     return fine;
                                   });
  if (n < pictures) {
    std::printf("\n%s at %d kbit/s: failed after %lld pictures\n", c.name.c_str(), c.bitrate / 1000,
                static_cast<long long>(n));
    return false;
  }
  const double target = c.bitrate;
  std::printf("\n%s, %dx%d, usage %d, %d kbit/s, %d pictures\n", c.name.c_str(), c.w, c.h, c.usage,
              c.bitrate / 1000, pictures);
  PrintRun("own", own_run, target, c.w, c.h);
  PrintRun("own QP 44", ceiling_run, target, c.w, c.h);
  std::printf("  own: x%.2f of the rate at QP 44; IDR and intra pictures %lld (at QP 44: %lld)\n",
              own_run.Rate() / std::max(ceiling_run.Rate(), 1.0),
              static_cast<long long>(own_run.intra), static_cast<long long>(ceiling_run.intra));
  PrintRun("x264 superfast", x264_runs[2], target, c.w, c.h);
  PrintRun("openh264 CABAC", openh264_runs[1], target, c.w, c.h);
  Compare("x264", own_run, x264_runs, c.w, c.h);
  Compare("openh264", own_run, openh264_runs, c.w, c.h);
  if (mix) {
    mixes[0].Print("own");
    mixes[1].Print("x264");
  }
  return true;
}

// Each encoder alone over the clip held in memory, with `threads` threads: wall-clock inputs
// per second.
void RunThreads(int w, int h, int bitrate, int seconds, int threads) {
  const size_t frame_bytes = static_cast<size_t>(w) * h * 3 / 2;
  std::vector<std::vector<uint8_t>> frames;
  ReadClip(ZoomCommand(seconds * kFps, w, h), frame_bytes, [&](uint8_t* f, bool, int64_t) {
    frames.emplace_back(f, f + frame_bytes);
    return true;
  });
  if (static_cast<int>(frames.size()) < seconds * kFps) {
    std::printf("\n%dx%d: no clip\n", w, h);
    return;
  }
  auto wall = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::printf("\nzoom %dx%d at %d kbit/s, %zu pictures, %d threads\n", w, h, bitrate / 1000,
              frames.size(), threads);
  auto print = [&](const char* name, const Run& r, double seconds_wall) {
    std::printf(
        "  %-16s %7.1f inputs/s  %7.0f kbit/s  Y-PSNR %6.2f dB  coded %4lld  %6.2f ms CPU/input\n",
        name, static_cast<double>(r.bits.size()) / seconds_wall, r.Rate() / 1000, r.Psnr(w, h),
        static_cast<long long>(r.coded), r.MsPerInput());
  };
  {
    Own own(w, h, bitrate, OwnSettings{0, -1, threads});
    Run r;
    const double t0 = wall();
    bool ok = own.ok();
    for (auto& f : frames) ok = ok && own.Encode(f.data(), true, &r);
    if (ok) print("own", r, wall() - t0);
  }
  {
    OpenH264Peer p(w, h, bitrate, false, true, threads);
    Run r;
    const double t0 = wall();
    bool ok = p.ok();
    for (size_t i = 0; ok && i < frames.size(); ++i)
      ok = EncodeOpenH264(&p, frames[i].data(), static_cast<int64_t>(i), w, h, &r);
    if (ok) print("openh264 CABAC", r, wall() - t0);
  }
  {
    X264 x(w, h, bitrate, false, -1, threads);
    Run r;
    const double t0 = wall();
    bool ok = x.ok();
    for (size_t i = 0; ok && i < frames.size(); ++i)
      ok = x.Encode(frames[i].data(), static_cast<int64_t>(i), &r);
    if (ok) print("x264 superfast", r, wall() - t0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "threads") {
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int threads = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 8) : 6;
    RunThreads(1280, 720, 2000000, seconds, threads);
    RunThreads(1920, 1080, 4000000, seconds, threads);
    return 0;
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string only = argc > 2 ? argv[2] : "";
  const bool mix = argc > 3 && std::string(argv[3]) == "mix";
  const int pictures = seconds * kFps;
  if (motion_clips::PanStill().empty() || TextPath().empty()) {
    std::printf("could not make the clips' still and text\n");
    return 1;
  }
  std::vector<Case> cases;
  const struct { int vx, vy; } pans[6] = {{0, 8}, {0, 24}, {0, 60}, {0, 100}, {0, 200}, {48, 32}};
  for (int rate : {500000, 1000000, 2000000, 4000000}) {
    for (int usage : {0, 4}) {
      for (const auto& p : pans)
        cases.push_back({"pan " + std::to_string(p.vx) + "," + std::to_string(p.vy), 1280, 720,
                         usage, rate, PanCommand(p.vx, p.vy, pictures)});
      cases.push_back({"zoom", 1280, 720, usage, rate, ZoomCommand(pictures)});
    }
    cases.push_back(
        {"scroll 7 rows, terminal", 1920, 1080, 0, rate, ScrollCommand(7, true, pictures)});
    cases.push_back(
        {"scroll 17 rows, text", 1920, 1080, 4, rate, ScrollCommand(17, false, pictures)});
  }
  std::printf(
      "h264 encode clips, %d s each; ours one core, x264 %d superfast zerolatency CABAC one "
      "thread, "
      "openh264 CABAC one thread\n",
      seconds, X264_BUILD);
  for (const Case& c : cases)
    if (only.empty() || c.name.compare(0, only.size(), only) == 0) RunCase(c, pictures, mix);
  return 0;
}
