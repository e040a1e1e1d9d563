// Transcoding through the public encoder object (usage 0, connect mode 1, fixed QP): a libx264
// stream (preset fast, Main profile, no B pictures, 3 references) of a 720p mandelbrot zoom is
// decoded by the in-house decoder up front; its pictures are then coded three times: with the
// decoder's exported decisions attached as the transcoding source of each picture (the hinted
// decision, level 1); with the same source whose decisions are withheld (every macroblock
// marked with a kind the hinted decision does not take, so each one takes the medium
// decision, level 2, with the same threads and references); and without a source (the
// configuration's own level, 3 at this size). Prints per run the bytes, the Y-PSNR against the
// decoded pictures and the pictures per second of process CPU time (worker threads count in
// full), then the speed ratio level 1 / level 2.
// Usage: bench_h264_transcode [pictures, default 90] [qp, default 26]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/entry/qrt_codec.h"

namespace {

constexpr int kW = 1280, kH = 720;
constexpr size_t kFrameSize = static_cast<size_t>(kW) * kH * 3 / 2;

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Source {
  std::vector<uint8_t> frames;  // decoded pictures, I420 packed
  std::vector<ns_avc::qrtTrcExport> exports;
  int count = 0;
};

bool MakeSource(int pictures, Source* s) {
  char tmpl[] = "/tmp/bd_transcode_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return false;
  const std::string path = std::string(dir) + "/source.264";
  const std::string cmd =
      "ffmpeg -nostdin -v error -y -f lavfi -i \"mandelbrot=s=640x360:r=30:maxiter=200,scale=" +
      std::to_string(kW) + "x" + std::to_string(kH) + ",noise=alls=5:allf=t\" -frames:v " +
      std::to_string(pictures) +
      " -pix_fmt yuv420p -c:v libx264 -preset fast -profile:v main -bf 0 -refs 3 -g 300 "
      "-x264-params weightp=0 -f h264 " +
      path;
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> stream{std::istreambuf_iterator<char>(file), {}};
  std::system(("rm -rf " + std::string(dir)).c_str());
  std::unique_ptr<ns_avc::qrtCDecodeCore> dec(ns_avc::qrtCDecodeCore::Create(0));
  if (!dec || dec->VidHelper()->SetState(1) != 0) return false;
  for (const auto& [off, len] : ns_avc::qrtSplitAccessUnits(stream.data(), stream.size())) {
    ns_avc::qrtDecodedFrame f;
    bool got = false;
    if (dec->DecodeAccessUnit(stream.data() + off, len, &f, &got) != 0 || !got) return false;
    if (f.width != kW || f.height != kH) return false;
    for (int p = 0; p < 3; ++p) {
      const int w = p ? kW / 2 : kW, h = p ? kH / 2 : kH;
      for (int y = 0; y < h; ++y)
        s->frames.insert(s->frames.end(), f.plane[p] + y * f.stride[p],
                         f.plane[p] + y * f.stride[p] + w);
    }
    s->exports.push_back(*dec->VidHelper()->Export());
    ++s->count;
  }
  return s->count > 0;
}

struct Run {
  bool ok = false;
  double seconds = 0, psnr = 0;
  size_t bytes = 0;
};

// How the source is attached: its decisions, withheld, or no source at all.
enum class Attach { kHints, kWithheld, kNone };

Run Code(Source* source, Attach attach, int qp, int limit) {
  Source copy;
  Source* src = source;
  if (attach == Attach::kWithheld) {
    copy = *source;
    for (ns_avc::qrtTrcExport& e : copy.exports)
      for (ns_avc::qrtTrcMbRecord& m : e.mbs) m.kind = ns_avc::kMbText;
    src = &copy;
  }
  Run r;
  qrtIReleasable* obj = nullptr;
  if (qrtCreateEncoder(&obj, 0) != 0) return r;
  qrtIEncoder* enc = static_cast<qrtIEncoder*>(obj);
  qrtInitParam param;
  int32_t clock = 1;
  ns_avc::qrtEncLayerParam layer{};
  float rate = 30;
  layer.stSize = {kW, kH};
  layer.nFrameRate = rate;
  layer.nProfileIdx = 2;
  layer.nLevelIdx = -1;
  layer.nTemporalLayerNum = 1;
  layer.nTemporalFrameRate = &rate;
  layer.nFixQp = qp;
  layer.stRandomAccessCtrl = {0, 0, -1};
  layer.stReferenceFrameCtrl = {1, 1, 0};
  layer.nLayerQosLevel = 2;
  layer.nLayerComplexityLevel = 1;
  ns_avc::qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = rate;
  seq.nConnectMode = 1;
  seq.nSourceLevel = 1;
  seq.nSeqQosLevel = 2;
  seq.nSpatialLayerNum = 1;
  seq.pLayers = &layer;
  std::vector<uint8_t> recon_mem(kFrameSize);
  qrtPicture recon{};
  recon.width = kW;
  recon.height = kH;
  recon.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&recon, recon_mem.data());
  qrtPicture* recon_ptr = &recon;
  if (enc->Init(&param, 0) != 0 || enc->Option(3, &clock, nullptr) != 0 ||
      enc->SetParameter(1, &seq) != 0 || enc->Option(0x800002, nullptr, &recon_ptr) != 0) {
    qrtReleaseObject(enc);
    return r;
  }
  std::vector<uint8_t> in_mem(kFrameSize);
  ns_avc::qrtEncChangeInfo change{nullptr, 0, 0};
  qrtPicture in{};
  in.width = in.crop_width = kW;
  in.height = in.crop_height = kH;
  in.format = kQrtI420;
  in.plane[0] = in_mem.data();
  in.plane[1] = in_mem.data() + kW * kH;
  in.plane[2] = in.plane[1] + kW * kH / 4;
  in.stride[0] = kW;
  in.stride[1] = in.stride[2] = kW / 2;
  in.size[0] = kW * kH;
  in.size[1] = in.size[2] = kW * kH / 4;
  in.aux = &change;
  in.aux_size = sizeof change;
  double ssd = 0, cpu = 0;
  const int count = std::min(src->count, limit);
  for (int i = 0; i < count; ++i) {
    const uint8_t* frame = src->frames.data() + kFrameSize * static_cast<size_t>(i);
    std::copy_n(frame, kFrameSize, in_mem.data());
    const double t0 = CpuSeconds();
    ns_avc::qrtTrcExport* ex = &src->exports[static_cast<size_t>(i)];
    if (attach != Attach::kNone && enc->Option(2, ex, nullptr) != 0) break;
    ns_avc::qrtEncOutput out{};
    if (enc->Encode(&in, &out) != 0 || out.nFilled != 1) break;
    cpu += CpuSeconds() - t0;
    r.bytes += out.pLayers[0].nBytes;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double d = double(frame[y * kW + x]) - double(recon.plane[0][y * recon.stride[0] + x]);
        ssd += d * d;
      }
    if (i == count - 1) r.ok = true;
  }
  qrtReleaseObject(enc);
  r.seconds = cpu;
  const double mse = ssd / (double(kW) * kH * count);
  r.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(2, std::atoi(argv[1])) : 90;
  const int qp = argc > 2 ? std::clamp(std::atoi(argv[2]), 10, 51) : 26;
  Source src;
  if (!MakeSource(pictures, &src)) {
    std::printf("could not make the libx264 source (ffmpeg with libx264 needed)\n");
    return 1;
  }
  std::printf("%dx%d, %d pictures of a libx264 stream, QP %d\n", kW, kH, src.count, qp);
  std::printf("%-26s %10s %9s %10s\n", "decision", "bytes", "Y-PSNR", "pict/s");
  // The first encoder of the process pays for warming up (page faults, caches): a short
  // discarded run.
  Code(&src, Attach::kNone, qp, 10);
  const Run hinted = Code(&src, Attach::kHints, qp, src.count);
  const Run medium = Code(&src, Attach::kWithheld, qp, src.count);
  const Run fast = Code(&src, Attach::kNone, qp, src.count);
  for (const auto& [name, r] : {std::pair{"level 1 (hinted)", hinted},
                                std::pair{"level 2 (hints withheld)", medium},
                                std::pair{"level 3 (no source)", fast}}) {
    if (!r.ok) {
      std::printf("%-26s failed\n", name);
      return 1;
    }
    std::printf("%-26s %10zu %9.2f %10.1f\n", name, r.bytes, r.psnr, src.count / r.seconds);
  }
  std::printf("speed ratio level 1 / level 2: %.2f\n", medium.seconds / hinted.seconds);
  return 0;
}
