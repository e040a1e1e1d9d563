// Random picture records and regions straight into the denoise filter at a random CPU level:
// every call ends with a status, never a read or write outside the planes. Each plane is a heap
// block of exactly the size its record states, so the sanitizer sees any byte beyond it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_fuzz_reader.h"
#include "codec/vpp/filters/qrt_denoise.h"

namespace {

using Reader = ns_util::qrtFuzzReader;

// Mostly true, also when the input has run out (Next gives 0 then).
bool Often(Reader& r) { return r.Next(8) != 7; }

struct Record {
  std::vector<uint8_t> mem[3];
  qrtPicture pic;
  // A consistent I420 record most of the time, else one spoilt field or more.
  void Fill(Reader& r, const qrtPicture* like) {
    if (like && Often(r)) {
      pic = *like;
    } else {
      pic.width = Often(r) ? r.Signed(8, 140) : r.Signed(-2, 8);
      pic.height = Often(r) ? r.Signed(6, 70) : r.Signed(-2, 6);
      pic.crop_x = Often(r) ? 2 * r.Signed(0, 6) : r.Signed(-2, 20);
      pic.crop_y = Often(r) ? 2 * r.Signed(0, 6) : r.Signed(-2, 20);
      pic.crop_width = Often(r) ? pic.width - pic.crop_x : r.Signed(-2, 150);
      pic.crop_height = Often(r) ? pic.height - pic.crop_y : r.Signed(-2, 80);
      pic.stride[0] = pic.width + (Often(r) ? r.Signed(0, 9) : r.Signed(-12, 0));
      pic.stride[1] = pic.stride[2] =
          (pic.width + 1) / 2 + (Often(r) ? r.Signed(0, 9) : r.Signed(-12, 0));
    }
    for (int i = 0; i < 3; ++i) {
      const int64_t rows = i == 0 ? pic.height : (pic.height + 1) / 2;
      const int64_t exact = rows * pic.stride[i];
      const int64_t size = Often(r) ? exact : r.Signed(0, 12000);
      mem[i].assign(static_cast<size_t>(size > 0 ? size : 1), 50);
      // A plane of no bytes, or a null pointer now and then: both must be refused.
      pic.plane[i] = size > 0 && Often(r) ? mem[i].data() : nullptr;
      pic.size[i] = static_cast<int32_t>(size > 0 ? size : 0);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  const auto levels = ns_util::qrtCpuFeatureLevels();
  auto filter = ns_vpp::qrtCDenoise::Create(levels[r.Next(static_cast<uint32_t>(levels.size()))]);
  if (!filter) return 0;
  Record src, dst;
  dst.Fill(r, nullptr);
  src.Fill(r, &dst.pic);
  for (auto& m : src.mem)
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(r.Next(256));
  int32_t region[4];
  if (Often(r)) {
    region[0] = dst.pic.crop_x, region[1] = dst.pic.crop_y;
    region[2] = dst.pic.crop_width, region[3] = dst.pic.crop_height;
    if (r.Next(2)) {  // a band, as the processing object's worker threads get them
      region[1] += 16 * r.Signed(0, 4);
      region[3] = r.Signed(-1, 17);
    }
  } else {
    for (auto& v : region) v = r.Signed(-4, 150);
  }
  dst.pic.aux = region;
  dst.pic.aux_size = Often(r) ? 16 : r.Signed(0, 32);
  const qrtStatus st = filter->Process(src.pic, dst.pic);
  static int done = 0, passed = 0;
  passed += st == 0;
  if (++done % 5000 == 0 && std::getenv("VPP_FUZZ_STATS"))
    std::fprintf(stderr, "%d of %d calls succeeded\n", passed, done);
  return 0;
}
