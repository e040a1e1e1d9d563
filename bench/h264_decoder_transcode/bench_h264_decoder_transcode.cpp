// Transcoding speed: decoder mode 1 (decode, then code every picture again keeping the sender's
// decisions) against libavcodec decoding plus libx264 (superfast, zerolatency, constant QP 26)
// coding the decoded pictures again, both on one thread, on the same access units in the same
// run. Screen-like and camera-like 1280x720 streams made by libx264. Prints pictures per second
// of process CPU time (the machine may be shared), the output bytes and the ratio ours / peer.
// Usage: bench_h264_decoder_transcode [frames] [content]   (needs ffmpeg with libx264 on the
// PATH; content "screen" or "camera" runs that case alone, for profiling)
// BENCH_TRANSCODE_DUMP=prefix writes our output of each case to prefix.<content>.264 (for
// comparing the coded bytes of two builds). BENCH_TRANSCODE_RUNS=n takes the best of n
// alternating runs of each side (default 3; more steadies the ratio on a busy machine).
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <x264.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

#include "bench/h264_encode/x264_peer.h"
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/screen/trc_sc_transcode_core.h"
#include "codec/base/qrt_cpu_features.h"

namespace {

constexpr int kW = 1280, kH = 720;
const char* g_dump = std::getenv("BENCH_TRANSCODE_DUMP");
const char* g_runs = std::getenv("BENCH_TRANSCODE_RUNS");

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
  double fps = 0;
  int64_t bytes = 0;
  std::vector<uint8_t> out;
};

std::vector<uint8_t> MakeStream(const std::string& filter, int frames) {
  const std::string path =
      "/tmp/bench_h264_decoder_transcode." + std::to_string(getpid()) + ".264";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"" + filter + "\" -frames:v " +
                          std::to_string(frames) +
                          " -pix_fmt yuv420p -c:v libx264 -preset veryfast -x264-params "
                          "bframes=0:weightp=0:slices=4 -f h264 " +
                          path;
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), {});
  std::remove(path.c_str());
  return data;
}

Result Ours(const std::vector<uint8_t>& s, const std::vector<std::pair<size_t, size_t>>& aus) {
  Result r;
  qrtStatus st = 0;
  auto core = ns_avc::qrtCScTranscodeCore::Create(ns_util::qrtCpuFeatures(), &st);
  if (!core) return r;
  ns_avc::qrtTrcSizeParam size;
  size.width = kW;
  size.height = kH;
  size.frames = 4;
  if (core->Option(ns_avc::kQrtTrcOptSize, &size, nullptr) != 0) return r;
  int n = 0;
  const double t0 = CpuSeconds();
  for (const auto& [off, len] : aus) {
    ns_avc::qrtDecodedFrame f;
    bool got = false;
    core->Decoder()->DecodeAccessUnit(s.data() + off, len, &f, &got);
    ns_avc::qrtTrcOutput o;
    if (core->Option(ns_avc::kQrtTrcOptCollect, nullptr, &o) == 0 && o.length > 0) {
      r.bytes += o.length;
      if (g_dump) r.out.insert(r.out.end(), o.buffer, o.buffer + o.length);
      ++n;
    }
  }
  r.fps = n / (CpuSeconds() - t0);
  return r;
}

Result Peer(const std::vector<uint8_t>& s, const std::vector<std::pair<size_t, size_t>>& aus) {
  Result r;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return r;
  x264_param_t p;
  SetX264PeerParams(&p, kW, kH);
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = 26;
  x264_param_apply_profile(&p, "high");
  x264_t* enc = x264_encoder_open(&p);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  int n = 0;
  auto encode = [&]() {
    for (int k = 0; k < 3; ++k) {
      in.img.plane[k] = frame->data[k];
      in.img.i_stride[k] = frame->linesize[k];
    }
    in.i_pts = n;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(enc, &nals, &count, &in, &out);
    if (bytes > 0) r.bytes += bytes;
    ++n;
  };
  const double t0 = CpuSeconds();
  for (const auto& [off, len] : aus) {
    pkt->data = const_cast<uint8_t*>(s.data() + off);
    pkt->size = static_cast<int>(len);
    if (avcodec_send_packet(ctx, pkt) == 0)
      while (avcodec_receive_frame(ctx, frame) == 0) encode();
  }
  avcodec_send_packet(ctx, nullptr);
  while (avcodec_receive_frame(ctx, frame) == 0) encode();
  r.fps = n / (CpuSeconds() - t0);
  x264_encoder_close(enc);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 60;
  const std::string only = argc > 2 ? argv[2] : "";
  struct Case {
    const char* name;
    const char* filter;
  };
  const Case cases[] = {
      {"screen", "testsrc2=size=1280x720:rate=30"},
      {"camera", "testsrc2=size=1280x720:rate=30,noise=alls=25:allf=t"},
  };
  std::printf("%-8s %9s %9s %11s %11s %7s\n", "content", "ours fps", "peer fps", "ours bytes",
              "peer bytes", "ratio");
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    const std::vector<uint8_t> s = MakeStream(c.filter, frames);
    if (s.empty()) {
      std::printf("%-8s stream could not be made\n", c.name);
      continue;
    }
    const auto aus = ns_avc::qrtSplitAccessUnits(s.data(), s.size());
    // Best of alternating runs: the machine may be busy with other work.
    const int runs = g_runs ? std::max(1, std::atoi(g_runs)) : 3;
    Result ours, peer;
    for (int r = 0; r < runs; ++r) {
      const Result o = Ours(s, aus), p = Peer(s, aus);
      if (o.fps > ours.fps) ours = o;
      if (p.fps > peer.fps) peer = p;
    }
    if (g_dump) {
      std::ofstream f(std::string(g_dump) + "." + c.name + ".264", std::ios::binary);
      f.write(reinterpret_cast<const char*>(ours.out.data()),
              static_cast<std::streamsize>(ours.out.size()));
    }
    std::printf("%-8s %9.1f %9.1f %11lld %11lld %7.2f\n", c.name, ours.fps, peer.fps,
                static_cast<long long>(ours.bytes), static_cast<long long>(peer.bytes),
                peer.fps > 0 ? ours.fps / peer.fps : 0.0);
  }
  return 0;
}
