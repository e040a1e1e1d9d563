// Fuzz target: access units decoded by the screen-content core and coded again by the
// transcoder's picture coder (margins, kept decisions), with pictures made on request in
// between (repeat, intra refresh, overlay refresh, black IDR). The first byte chooses the
// margins (two bits a side), the second which requests follow the pictures: two bits for the
// request after each coded picture, chosen by their count modulo four (1 repeat, 2 intra
// refresh, 3 overlay refresh, 0 nothing; 0 in the top two bits asks for a black IDR, which inputs
// of three pictures reach).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/screen/trc_test_stream.h"

namespace {

using namespace ns_avc;

// A few pictures per input: every request is reached within the first three coded pictures. The
// decoded pictures share a budget of macroblocks, so that small pictures come three to an input
// (a P picture after P pictures, the black IDR) and larger ones one or two.
constexpr int k_max_units = 3;
constexpr int k_macroblock_budget = 8;
// Pictures of up to this many macroblocks (the seeds' are 6 at most): a mutated sequence
// header cannot make every input code a big picture, and every picture buffer stays small
// enough for the sanitizer's pooled allocator (larger ones are mapped and unmapped each time).
constexpr int k_max_macroblocks = 16;

// A side's margin in macroblocks from two bits: one when both are set, else none. A wider
// margin only codes more of the same black macroblocks, and margins on every side of most inputs
// would cost more than their pictures.
int Margin(int bits) { return bits == 3; }

struct Coded {
  int w = 0, h = 0;  // macroblocks
  std::unique_ptr<test::TrcOutputStream> out;
};

}  // namespace

// Freed memory stays poisoned for 32 MB of later frees, some twenty inputs' worth, instead of the
// sanitizer's 256 MB: past that, nearly every allocation would come from pages not touched since
// the process began, and the page faults cost more than the coding itself.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int margins = data[0], requests = data[1];
  data += 2;
  size -= 2;
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(0, 1));
  if (!core) return 0;
  core->SetMaxMacroblocks(k_max_macroblocks);
  Coded c;
  int picture = 0;
  std::vector<uint8_t> planes;
  int units = 0, decoded = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(data, size)) {
    // A few pictures per input: each is decoded and coded again.
    if (++units > k_max_units || decoded >= k_macroblock_budget) break;
    qrtDecodedFrame f;
    bool got = false;
    core->DecodeAccessUnit(data + off, len, &f, &got);
    if (!got) continue;
    const std::vector<qrtDecMb>& mbs = core->Macroblocks();
    const int w = core->Width() / 16, h = core->Height() / 16;
    if (w < 1 || h < 1 || static_cast<size_t>(w) * h != mbs.size()) continue;
    decoded += w * h;
    if (w != c.w || h != c.h) {
      qrtTrcPlacement p;
      p.dec_w = w, p.dec_h = h;
      p.left = Margin(margins & 3), p.right = Margin((margins >> 2) & 3);
      p.top = Margin((margins >> 4) & 3), p.bottom = Margin((margins >> 6) & 3);
      p.W = p.left + w + p.right;
      p.H = p.top + h + p.bottom;
      c.out = std::make_unique<test::TrcOutputStream>(p, 1 + (requests & 3));
      if (!c.out->ok) return 0;
      c.out->keep = false;
      c.w = w, c.h = h;
      picture = 0;
    }
    // The coded area of the decoded picture (the frame is its crop window).
    const size_t luma = static_cast<size_t>(256) * w * h;
    planes.assign(luma * 3 / 2, 0);
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? f.width / 2 : f.width, ph = p ? f.height / 2 : f.height;
      const int stride = p ? 8 * w : 16 * w;
      uint8_t* dst = planes.data() + (p == 0 ? 0 : p == 1 ? luma : luma * 5 / 4);
      for (int y = 0; y < ph && y < (p ? 8 * h : 16 * h); ++y)
        std::memcpy(dst + static_cast<size_t>(y) * stride, f.plane[p] + y * f.stride[p],
                    static_cast<size_t>(std::min(pw, stride)));
    }
    qrtTrcDecoded d;
    d.plane[0] = planes.data();
    d.plane[1] = planes.data() + luma;
    d.plane[2] = planes.data() + luma * 5 / 4;
    d.stride[0] = 16 * w;
    d.stride[1] = 8 * w;
    d.mbs = mbs.data();
    const bool idr = picture == 0 || core->LastNalType() == 5;
    std::vector<qrtTrcSliceTask> slices;
    for (int a = 0; a < w * h; ++a) {
      if (a == 0 || mbs[static_cast<size_t>(a)].slice_num != mbs[a - 1u].slice_num) {
        qrtTrcSliceTask t;
        t.first = a;
        t.slice_type = idr ? 2 : 0;
        t.slice_qp = mbs[static_cast<size_t>(a)].qp;
        slices.push_back(t);
      }
      ++slices.back().count;
    }
    c.out->first_ref_id = picture > 0 ? c.out->NextId() - 1 : -1;
    if (c.out->Picture(kQrtTrcTaskDecoded, &d, slices, idr) == 0) ++picture;
    switch ((requests >> (2 * (picture % 4))) & 3) {
      case 1:
        if (picture) c.out->Picture(kQrtTrcTaskRepeat, nullptr, {}, false, 26, 3);
        break;
      case 2:
        if (picture) c.out->Picture(kQrtTrcTaskIntraRefresh, nullptr, {}, true, 30, 2);
        break;
      case 3: {
        qrtPicture o{};
        std::vector<uint8_t> buf(32 * 32 * 3 / 2 + 32 * 32, static_cast<uint8_t>(picture * 40));
        o.plane[0] = buf.data();
        o.plane[1] = buf.data() + 1024;
        o.plane[2] = buf.data() + 1280;
        o.stride[0] = 32, o.stride[1] = o.stride[2] = 16;
        o.width = 30, o.height = 17;
        o.crop_x = requests & 7, o.crop_y = margins & 7, o.crop_width = 2, o.crop_height = 2;
        o.aux = buf.data() + 1536;
        if (picture && c.out->overlays.Set(&o, 1, kQrtTrcOverlayAlpha, w, h) == 0)
          c.out->Picture(kQrtTrcTaskOverlayRefresh, &d, {}, false, 20, 2);
        c.out->overlays.Clear();
        break;
      }
      default:
        // The last of the four: a black IDR, so that inputs of a few pictures reach it.
        if (picture % 4 == 3) c.out->Picture(kQrtTrcTaskBlack, nullptr, {}, true);
    }
  }
  return 0;
}
