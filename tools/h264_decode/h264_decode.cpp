// Decodes an H.264 Annex B file access unit by access unit and writes the pictures as raw I420.
// Usage: h264_decode <input.264> <output.yuv> [threads] [kind]
// Kinds 4 and 5 decode with the screen-content core (text blocks); 0 to 3 with the plain one.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

// Internal decoder headers: the tool drives the decode core directly to choose its thread count.
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/base/qrt_cpu_features.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <input.264> <output.yuv> [threads] [kind]\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(in);
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!out) {
    std::perror(argv[2]);
    return 1;
  }
  const int kind = argc == 5 ? std::atoi(argv[4]) : 2;
  if (kind < 0 || kind > 5) {
    std::fprintf(stderr, "kind must be 0..5\n");
    return 2;
  }
  std::unique_ptr<ns_avc::qrtCDecodeCore> core(
      ns_avc::qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), kind >= 4 ? 1 : 0));
  if (!core) return 1;
  if (argc >= 4 && qrtFailed(core->SetThreadCount(std::atoi(argv[3])))) return 1;
  int frames = 0, failures = 0;
  for (const auto& [off, len] : ns_avc::qrtSplitAccessUnits(data.data(), data.size())) {
    ns_avc::qrtDecodedFrame f;
    bool got = false;
    const qrtStatus st = core->DecodeAccessUnit(data.data() + off, len, &f, &got);
    if (qrtFailed(st)) {
      ++failures;
      std::fprintf(stderr, "access unit %d: status 0x%08x\n", frames, static_cast<unsigned>(st));
    }
    if (!got) continue;
    for (int p = 0; p < 3; ++p) {
      const int w = p ? (f.width + 1) / 2 : f.width, h = p ? (f.height + 1) / 2 : f.height;
      for (int y = 0; y < h; ++y)
        std::fwrite(f.plane[p] + static_cast<ptrdiff_t>(y) * f.stride[p], 1, w, out);
    }
    ++frames;
  }
  std::fclose(out);
  std::fprintf(stderr, "%d pictures, %d failed access units\n", frames, failures);
  return failures ? 1 : 0;
}
