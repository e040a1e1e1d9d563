// Fuzz target: whole access units through the decode core (small pictures only, so each
// input stays quick), and its pictures through the output chain into an output format and with
// post-filters the input picks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/dec_postprocess.h"
#include "codec/avc/decoder/decode_config.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/frame_sum_fuzz.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

namespace {
// Small work per input: pictures of up to this many macroblocks, this many access units, from
// the input's first bytes only (the seeds' first pictures hold their parameter sets).
constexpr int k_max_macroblocks = 120;
constexpr int k_max_units = 6;
constexpr size_t k_max_bytes = 2048;
constexpr uint32_t k_output_formats[] = {kQrtI420, kQrtNv12, kQrtYuy2, kQrtBgrx32,
                                         kQrtRgb565, kQrtI444, kQrtBgr24 | kQrtFormatBottomUp};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_avc;
  // One decode per input, its mode picked by the input's size: full decoding, parse-only
  // decoding (pictures without samples), or one-piece mode where a picture may stay in progress
  // across calls. A few small pictures each, so a second of fuzzing sees thousands of inputs.
  struct Config {
    int variant;
    bool one_piece;
  };
  static constexpr Config k_configs[] = {{0, false}, {16, false}, {0, true}};
  const Config c = k_configs[size % 3];
  size = std::min(size, k_max_bytes);
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(0, c.variant));
  if (!core) return 0;
  core->SetMaxMacroblocks(k_max_macroblocks);
  core->SetOnePiece(c.one_piece);
  int units = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(data, size)) {
    if (++units > k_max_units) break;
    qrtDecodedFrame f;
    bool got = false;
    core->DecodeAccessUnit(data + off, len, &f, &got);
    if (got && c.variant == 0) {
      // Touch every output sample so reads of unset memory show up.
      if (qrtFuzzFrameSum(f) == 0xffffffffu) return 1;
      static auto vpp = ns_vpp::qrtCVppWrapper::Create();
      static auto alloc = [] {
        auto a = ns_util::qrtCAllocator::Create(nullptr);
        a->SetMaxBuffers(1);
        a->SetBatchSize(1);
        return a;
      }();
      qrtStatus st = 0;
      auto post = qrtCDecPostprocess::Create(vpp.get(), alloc.get(), &st);
      if (!post) return 0;
      const uint8_t pick = data[off];
      qrtCDecodeConfig cfg(pick & 1 ? 0 : 2);
      cfg.ApplySettingD(1);
      qrtPicture out;
      out.format = k_output_formats[(pick >> 1) % std::size(k_output_formats)];
      cfg.DecidePostDeblock(f.width, f.height, core->AverageQp());
      cfg.DecideSharpen(f.width, f.height);
      cfg.DecideUpsampling(out.format);
      post->SetBlock(cfg.Post());
      uint8_t* buffer = nullptr;
      if (qrtSucceeded(post->Process(&out, f, &buffer))) alloc->Release(buffer);
    }
  }
  return 0;
}
