// Fuzz target: access units through the screen-content core (text blocks enabled through the
// seeds' sequence parameter sets), fully decoded and parse-only.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_avc;
  for (int variant : {1, 1 | 16}) {
    std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(0, variant));
    if (!core) return 0;
    core->SetMaxMacroblocks(400);
    core->EnableMbBits(true);
    for (const auto& [off, len] : qrtSplitAccessUnits(data, size)) {
      qrtDecodedFrame f;
      bool got = false;
      core->DecodeAccessUnit(data + off, len, &f, &got);
      if (got && variant == 1) {
        // Touch every output sample so reads of unset memory show up.
        unsigned sum = 0;
        for (int p = 0; p < 3; ++p)
          for (int y = 0; y < (p ? f.height / 2 : f.height); ++y)
            for (int x = 0; x < (p ? f.width / 2 : f.width); ++x)
              sum += f.plane[p][y * f.stride[p] + x];
        if (sum == 0xffffffffu) return 1;
      }
    }
  }
  return 0;
}
