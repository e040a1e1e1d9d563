// Coded frames of the AS-video channels into their decoder and the parse-only video parser. The
// input is an Annex B stream; each NAL unit is one frame, a key frame when it is a parameter set
// or an IDR picture, otherwise referring to the previous frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/channels/as/as_decoder.h"
#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/ds/video_frame_parser.h"

using namespace Morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CASVideoDecoder decoder;
  VideoFrameParser parser;
  if (!decoder.Init(int(size & 1), nullptr) || !parser.Init()) __builtin_trap();
  uint16_t number = 0;
  for (const auto& nal : ds_split_annexb(data, size)) {
    const uint8_t type = nal[0] & 0x1F;
    VideoFrameDesc d;
    d.data = nal.data();
    d.length = uint32_t(nal.size());
    d.reference = (nal[0] & 0x60) != 0;
    d.independent = type == 5 || type == 7 || type == 8;
    d.frame_number = number;
    d.ref_number = d.independent ? number : uint16_t(number - 1);
    ++number;
    uint32_t w = 0, h = 0;
    uint8_t need = 0;
    parser.Parse(d, &w, &h, &need);
    if (!decoder.CheckAndUpdate(d)) continue;
    ASDecodedPicture p;
    bool need_key = false;
    if (decoder.Decode(d, &p, &need_key)) {
      const uint64_t pixels = uint64_t(p.format.width) * p.format.height;
      if (!p.data || p.size < pixels || p.rect.left + p.rect.width > p.format.width ||
          p.rect.top + p.rect.height > p.format.height) {
        __builtin_trap();
      }
      volatile uint8_t touch = p.data[p.size - 1];
      (void)touch;
    }
  }
  return 0;
}
