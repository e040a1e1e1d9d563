// Chroma upsampling: the mode from processor facts, statuses, the 2 x 2 repeat against libyuv's
// nearest 2x, the bilinear fallback against libyuv's bilinear 2x, and bands of jobs.
#include "codec/vpp/filters/qrt_chroma_upsample.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using ns_util::qrtCpuFacts;
using test::OwnedPicture;

constexpr uint32_t kSse = ns_util::kQrtCpuSse2 | ns_util::kQrtCpuSse42 | ns_util::kQrtCpuSse41;

// Builds facts by hand, so results do not depend on the machine running the test. Without a brand
// argument the brand fields keep their defaults.
qrtCpuFacts Facts(int cores, float ghz, uint32_t features, const char* brand = nullptr) {
  qrtCpuFacts f;
  f.cores = cores, f.ghz = ghz, f.features = features;
  if (brand) {
    f.has_brand = true;
    // strncpy adds no terminator when the text has 48 characters or more; the brands used here are
    // shorter.
    std::strncpy(f.brand, brand, 48);
  }
  return f;
}

// Full-size planes of a 4:4:4 target.
struct Target444 {
  // The declaration order matters: y is built first, and the constructor sizes u and v from it.
  std::vector<uint8_t> y, u, v;
  qrtPicture pic;
  Target444(int w, int h) : y(static_cast<size_t>(w) * h), u(y.size()), v(y.size()) {
    // The record points into this object's own vectors, so a copied Target444 would still refer to
    // the planes of the first one.
    pic.plane[0] = y.data(), pic.plane[1] = u.data(), pic.plane[2] = v.data();
    pic.size[0] = pic.size[1] = pic.size[2] = static_cast<int32_t>(y.size());
    pic.width = pic.crop_width = w, pic.height = pic.crop_height = h;
    pic.stride[0] = pic.stride[1] = pic.stride[2] = w;
    pic.format = kQrtI444;
  }
};

TEST(ChromaUpsample, ModeFromProcessorFacts) {
  // The i7 case has one core and no features, so only its brand can give mode 2. The first i5 case
  // has two cores and keeps the 1 earned by its clock; the second has four and rises from 0 to 2.
  struct Case {
    qrtCpuFacts facts;
    int mode;
  } cases[] = {
      {Facts(2, 2.1f, kSse), 1},
      {Facts(4, 2.4f, kSse), 2},
      {Facts(4, 2.3f, kSse), 1},  // a measured 2.3 fails the 2.3 test
      {Facts(2, 2.0f, kSse), 0},
      {Facts(4, 3.0f, ns_util::kQrtCpuSse2), 0},
      {Facts(1, 3.0f, 0, "  Intel(R) Core(TM) i7-4770 CPU"), 2},
      {Facts(2, 3.0f, kSse, "Intel(R) Core(TM) i5-4570"), 1},
      {Facts(4, 1.6f, 0, "INTEL CORE I5"), 2},
      {Facts(1, 1.6f, 0, "AMD Ryzen 7"), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qrtCChromaUpsample::DecideMode(c.facts), c.mode) << c.facts.brand;
  qrtCChromaUpsample slow(0, Facts(1, 1.6f, 0));
  int32_t mode = -1;
  EXPECT_EQ(slow.GetParam(0, &mode), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(slow.GetParam(0, nullptr), ns_status::kChromaUpParamNull);
  EXPECT_EQ(slow.GetParam(1, &mode), ns_status::kChromaUpParamType);
  OwnedPicture s(16, 16);
  Target444 t(16, 16);
  // The pictures are valid and match in size, so only the mode can cause this refusal.
  EXPECT_EQ(slow.Process(s.pic, t.pic), ns_status::kChromaUpModeZero);
}

TEST(ChromaUpsample, Statuses) {
  // These facts give mode 2, which gets each picture past the mode test to the checks meant here.
  qrtCChromaUpsample f(0, Facts(4, 3.0f, kSse));
  OwnedPicture s(16, 16), narrow(6, 8);
  Target444 t(16, 16), t_narrow(6, 8), t_small(16, 14);
  EXPECT_EQ(f.Process(s.pic, t_small.pic), ns_status::kChromaUpSizesDiffer);
  qrtPicture wrong = t.pic;
  wrong.format = kQrtI420;
  EXPECT_EQ(f.Process(s.pic, wrong), ns_status::kChromaUpFormat);
  // Sizes and formats agree, so it is the width of 6, below the minimum of 8, that is refused.
  EXPECT_EQ(f.Process(narrow.pic, t_narrow.pic), ns_status::kChromaUpSize);
  qrtPicture no_plane = t.pic;
  no_plane.plane[2] = nullptr;
  EXPECT_EQ(f.Process(s.pic, no_plane), ns_status::kChromaUpNullPlane);
  qrtPicture short_plane = t.pic;
  // A 16 x 16 chroma plane needs 256 bytes.
  short_plane.size[1] = 200;
  EXPECT_EQ(f.Process(s.pic, short_plane), ns_status::kChromaUpSize);
  // The smallest accepted picture: its 4 x 4 chroma is a single partial block, done by the last of
  // four jobs while the others are empty.
  OwnedPicture s8(8, 8);
  Target444 t8(8, 8);
  EXPECT_EQ(f.Process(s8.pic, t8.pic), 0);
}

// Grey and other non-colourful chroma: every sample repeated 2 x 2, as libyuv's nearest 2x.
TEST(ChromaUpsample, FlatBlocksRepeatLikeLibyuvNearest) {
  qrtCChromaUpsample f(ns_util::qrtCpuFeatures(), Facts(4, 3.0f, kSse));
  OwnedPicture s(64, 48);
  s.Fill(3);
  // Chroma rows are 32 samples wide, so i / 32 is the row and rows alternate between 100 and 103.
  for (auto* p : {&s.u, &s.v})
    for (size_t i = 0; i < p->size(); ++i)
      (*p)[i] = static_cast<uint8_t>(100 + (i / 32) % 2 * 3);  // range 3
  Target444 t(64, 48);
  ASSERT_EQ(f.Process(s.pic, t.pic), 0);
  EXPECT_EQ(t.y, s.y);
  std::vector<uint8_t> ref(t.u.size());
  libyuv::ScalePlane(s.u.data(), 32, 32, 24, ref.data(), 64, 64, 48, libyuv::kFilterNone);
  EXPECT_EQ(t.u, ref);
}

// The fallback's 2x bilinear kernel: its interior is libyuv's bilinear 2x.
TEST(ChromaUpsample, BilinearKernelInteriorIsLibyuvBilinear) {
  // Tests the kernel directly, since in a whole picture the fallback reaches only the samples that
  // the model marks.
  qrtChromaUpKernels k;
  qrtInitChromaUpKernels(&k, 0);
  const int w = 24, h = 10;
  std::vector<uint8_t> src(w * h), out(4 * w * h), ref(4 * w * h);
  // The fixed seed gives the same samples on every run.
  std::mt19937 rng(5);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  k.bilinear2x(out.data(), 2 * w, src.data(), w, w, h);
  libyuv::ScalePlane(src.data(), w, w, h, ref.data(), 2 * w, 2 * w, 2 * h, libyuv::kFilterBilinear);
  // Leaves out the outermost ring of the doubled plane and compares the inner 46 x 18 samples.
  for (int r = 1; r < 2 * h - 1; ++r)
    for (int c = 1; c < 2 * w - 1; ++c)
      ASSERT_EQ(out[r * 2 * w + c], ref[r * 2 * w + c]) << r << "," << c;
}

// Colourful content: one job or eight give the same picture (with ch = 36 and 8 jobs the last
// job does every row), and chroma that follows luma linearly is predicted from it.
TEST(ChromaUpsample, JobsAgreeAndModelFollowsLuma) {
  OwnedPicture s(96, 72);
  // Patches of 3 rows by 5 columns take seven luma levels from 40 to 190, so many chroma blocks
  // contain edges.
  for (int r = 0; r < 72; ++r)
    for (int c = 0; c < 96; ++c) s.Y(r, c) = static_cast<uint8_t>(40 + ((r / 3 + c / 5) % 7) * 25);
  for (int r = 0; r < 36; ++r)
    for (int c = 0; c < 48; ++c) {
      // Chroma is the rounded mean of its four luma samples. U rises with luma and V falls, so the
      // model meets slopes of both signs.
      const int l = (s.Y(2 * r, 2 * c) + s.Y(2 * r, 2 * c + 1) + s.Y(2 * r + 1, 2 * c) +
                     s.Y(2 * r + 1, 2 * c + 1) + 2) >>
                    2;
      s.U(r, c) = static_cast<uint8_t>(l);
      s.V(r, c) = static_cast<uint8_t>(255 - l);
    }
  Target444 one(96, 72), eight(96, 72);
  // One core would give mode 0, so the brand is needed to reach mode 2. The two filters also
  // differ in kernel features, so equal output shows that the kernels agree as well as the bands.
  qrtCChromaUpsample f1(0, Facts(1, 3.0f, kSse, "intel i7"));
  qrtCChromaUpsample f8(ns_util::qrtCpuFeatures(), Facts(8, 3.0f, kSse));
  ASSERT_EQ(f1.Process(s.pic, one.pic), 0);
  ASSERT_EQ(f8.Process(s.pic, eight.pic), 0);
  EXPECT_EQ(one.u, eight.u);
  EXPECT_EQ(one.v, eight.v);
  int close = 0;
  for (int r = 0; r < 72; ++r)
    for (int c = 0; c < 96; ++c) close += std::abs(one.u[r * 96 + c] - s.Y(r, c)) <= 8;
  // Of 6912 samples, more than 6220 must lie within 8 of the luma, which leaves room for misses at
  // patch edges.
  EXPECT_GT(close, 96 * 72 * 9 / 10);
}

}  // namespace
}  // namespace ns_vpp
