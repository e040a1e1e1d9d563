// Fuzz target: access units through the screen-content core (text blocks enabled through the
// seeds' sequence parameter sets), fully decoded or parse-only, or through the transcoder
// (decoder mode 1) with its on-request pictures in between.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/frame_sum_fuzz.h"
#include "codec/avc/screen/trc_sc_transcode_core.h"

namespace {

// Access units per input (the seeds' pictures of each kind come within the first three), and
// pictures of up to this many macroblocks (the seeds' are 6 at most): a mutated sequence header
// cannot make every input code a big picture, and every picture buffer stays small enough for the
// sanitizer's pooled allocator (larger ones are mapped and unmapped for each input). The
// transcoder's output grows to hold every size it has decoded (a wide and a tall picture make a
// big square): past twice the cap the input ends.
constexpr int k_max_units = 3;
constexpr int k_max_macroblocks = 16;
// The transcoder decodes and codes again: its decoded pictures share a budget of macroblocks, so
// that small pictures come three to an input and larger ones one or two.
constexpr int k_macroblock_budget = 8;

void Transcode(const uint8_t* data, size_t size) {
  using namespace ns_avc;
  std::unique_ptr<qrtCScTranscodeCore> trc = qrtCScTranscodeCore::Create(0, nullptr);
  if (!trc) return;
  trc->Decoder()->SetMaxMacroblocks(k_max_macroblocks);
  qrtTrcOutput out;
  qrtTrcRequest req;
  req.output = &out;
  int i = 0, decoded = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(data, size)) {
    if (i >= k_max_units || decoded >= k_macroblock_budget) break;
    qrtDecodedFrame f;
    bool got = false;
    if (qrtFailed(trc->Decoder()->DecodeAccessUnit(data + off, len, &f, &got))) trc->Reset();
    if (got) decoded += ((f.width + 15) >> 4) * ((f.height + 15) >> 4);
    // The stream's own bytes choose what the host asks for next.
    const int op = ((len ? data[off + len / 2] : 0) + i++) % 8;
    const int32_t deferred = op == 5;
    if (op == 1) trc->Option(kQrtTrcOptBlackIdr, &req, nullptr);
    if (op == 2) trc->Option(kQrtTrcOptOverlayRefresh, &req, nullptr);
    if (op == 3 || op == 4) {
      req.flag = op == 4;
      trc->Option(kQrtTrcOptDeferredEncode, &req, nullptr);
    }
    if (op == 5 || op == 6) trc->Option(kQrtTrcOptDeferred, &deferred, nullptr);
    trc->Option(kQrtTrcOptCollect, nullptr, &out);
    if (out.length > 0 && out.buffer[out.length - 1] == 0x5a && out.buffer[0] == 0xa5) return;
    if (trc->Geometry().width_mbs * trc->Geometry().height_mbs > 2 * k_max_macroblocks) return;
  }
}

}  // namespace

// Freed memory stays poisoned for 32 MB of later frees, some twenty inputs' worth, instead of the
// sanitizer's 256 MB: past that, nearly every allocation would come from pages not touched since
// the process began, and the page faults cost more than the coding itself.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_avc;
  // One path per input, picked by its size: full decoding, parse-only decoding, or the
  // transcoder; a few access units each, so a second of fuzzing sees thousands of inputs.
  const size_t path = size % 3;
  if (path == 2) {
    Transcode(data, size);
    return 0;
  }
  const int variant = path == 0 ? 1 : 1 | 16;
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(0, variant));
  if (!core) return 0;
  core->SetMaxMacroblocks(k_max_macroblocks);
  core->EnableMbBits(true);
  int units = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(data, size)) {
    if (++units > k_max_units) break;
    qrtDecodedFrame f;
    bool got = false;
    core->DecodeAccessUnit(data + off, len, &f, &got);
    if (got && variant == 1) {
      // Touch every output sample so reads of unset memory show up.
      if (qrtFuzzFrameSum(f) == 0xffffffffu) return 1;
    }
  }
  return 0;
}
