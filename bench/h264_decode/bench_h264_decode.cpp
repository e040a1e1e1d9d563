// Decoding speed against libavcodec (one thread) on the same access units in the same run:
// 1080p screen-like (test pattern with text overlays) and camera-like content, CAVLC and CABAC. Prints frames per second and
// the ratio ours / libavcodec.
// Usage: bench_h264_decode [frames]   (needs ffmpeg with libx264 on the PATH to make the streams)
//        bench_h264_decode --ours <file.264> [repeats]   decodes a file with ours only, for profilers
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/base/qrt_cpu_features.h"
// Internal decoder headers: the bench times the decode core alone on one thread, without the output copy.
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::vector<uint8_t> data(static_cast<size_t>(f.tellg()));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return data;
}

// Moving test pattern with lines of text (a document being presented) and a scrolling caption;
// without the font ffmpeg's text filter needs, the pattern alone.
std::string ScreenFilter() {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::string f = "testsrc2=size=1920x1080:rate=30";
  if (!std::ifstream(font)) return f;
  for (int i = 0; i < 8; ++i)
    f +=
        ",drawtext=fontfile=" + font +
        ":fontsize=30:fontcolor=black:box=1:boxcolor=white:x=80:y=" + std::to_string(600 + 50 * i) +
        ":text='Line " + std::to_string(i) +
        " of the agenda - action items and notes for the team'";
  f += ",drawtext=fontfile=" + font +
       ":fontsize=40:fontcolor=yellow:x=mod(n*6\\,1920):y=40:text='Frame %{n} - shared screen'";
  return f;
}

std::vector<uint8_t> MakeStream(const std::string& filter, const std::string& x264_params,
                                int frames) {
  // One file per process: several benchmarks may run at once.
  const std::string path = "/tmp/bench_h264_decode." + std::to_string(getpid()) + ".264";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + filter + "\" -frames:v " +
                          std::to_string(frames) +
                          " -pix_fmt yuv420p -c:v libx264 -preset veryfast -x264-params " +
                          x264_params + " -f h264 " + path;
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<uint8_t> data = ReadFile(path.c_str());
  std::remove(path.c_str());
  return data;
}

double OursFps(const std::vector<uint8_t>& s, const std::vector<std::pair<size_t, size_t>>& aus) {
  std::unique_ptr<ns_avc::qrtCDecodeCore> core(
      ns_avc::qrtCDecodeCore::Create(ns_util::qrtCpuFeatures()));
  const auto t0 = Clock::now();
  int n = 0;
  for (const auto& [off, len] : aus) {
    ns_avc::qrtDecodedFrame f;
    bool got = false;
    core->DecodeAccessUnit(s.data() + off, len, &f, &got);
    n += got;
  }
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double LavcFps(const std::vector<uint8_t>& s, const std::vector<std::pair<size_t, size_t>>& aus) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const auto t0 = Clock::now();
  int n = 0;
  for (const auto& [off, len] : aus) {
    pkt->data = const_cast<uint8_t*>(s.data() + off);
    pkt->size = static_cast<int>(len);
    if (avcodec_send_packet(ctx, pkt) == 0)
      while (avcodec_receive_frame(ctx, frame) == 0) ++n;
  }
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, frame) == 0) ++n;
  const double fps = n / std::chrono::duration<double>(Clock::now() - t0).count();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return fps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--ours") {
    const std::vector<uint8_t> s = ReadFile(argv[2]);
    const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    // CPU time as well: on a shared machine it moves less than wall time.
    for (int r = 0; r < repeats; ++r) {
      const std::clock_t c0 = std::clock();
      const double fps = OursFps(s, aus);
      const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
      std::printf("%s: %.1f fps, %.1f fps of CPU time\n", argv[2], fps,
                  cpu > 0 ? aus.size() / cpu : 0.0);
    }
    return 0;
  }
  const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  struct Case {
    const char* name;
    std::string filter;
    const char* params;
  };
  const Case cases[] = {
      {"screen CAVLC", ScreenFilter(), "bframes=0:weightp=0:cabac=0"},
      {"screen CABAC", ScreenFilter(), "bframes=0:weightp=0"},
      {"camera CAVLC", "testsrc2=size=1920x1080:rate=30,noise=alls=25:allf=t",
       "bframes=0:weightp=0:cabac=0"},
      {"camera CABAC", "testsrc2=size=1920x1080:rate=30,noise=alls=25:allf=t",
       "bframes=0:weightp=0"},
  };
  std::printf("%-14s %10s %10s %8s\n", "content", "ours fps", "lavc fps", "ratio");
  for (const Case& c : cases) {
    const std::vector<uint8_t> s = MakeStream(c.filter, c.params, frames);
    if (s.empty()) {
      std::printf("%-14s stream could not be made\n", c.name);
      continue;
    }
    const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
    // Best of three alternating runs: the machine may be busy with other work.
    double ours = 0, lavc = 0;
    for (int r = 0; r < 3; ++r) {
      ours = std::max(ours, OursFps(s, aus));
      lavc = std::max(lavc, LavcFps(s, aus));
    }
    std::printf("%-14s %10.1f %10.1f %8.2f\n", c.name, ours, lavc, lavc > 0 ? ours / lavc : 0.0);
  }
  return 0;
}
