// Background detection on real planes, with the statistics the picture analysis computes
// (8x8 absolute and signed difference sums and peaks): static, brightened, noisy and moving
// content, intra and repeat pictures, refused geometry.
#include "codec/avc/encoder/qrt_background_detect.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_allocator.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;
using ns_util::qrtCYuvPicBase;

constexpr int kMbW = 5, kMbH = 4, kBgN = kMbW * kMbH, kBgW = 16 * kMbW, kBgH = 16 * kMbH;

class BackgroundDetect : public ::testing::Test {
 protected:
  std::unique_ptr<qrtCYuvPicBase> Picture(int w = kBgW, int h = kBgH) {
    qrtStatus s = 0;
    // The pool serves one buffer size: another size comes from a pool of its own.
    auto* a = w == kBgW && h == kBgH ? alloc_.get() : other_.get();
    auto p = std::make_unique<qrtCYuvPicBase>(a, w, h, 8, kQrtI420, 32, &s);
    EXPECT_EQ(s, 0);
    return p;
  }
  // A textured reference.
  void Texture(qrtCYuvPicBase* p) {
    std::mt19937 rng(5);
    for (int c = 0; c < 3; ++c) {
      const int w = c ? kBgW / 2 : kBgW, h = c ? kBgH / 2 : kBgH;
      const int stride = c ? p->ChromaStride() : p->LumaStride();
      uint8_t* pl = c == 0 ? p->Y() : p->Chroma(c - 1);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) pl[y * stride + x] = static_cast<uint8_t>(60 + rng() % 120);
    }
  }
  void Copy(const qrtCYuvPicBase& from, qrtCYuvPicBase* to) {
    ASSERT_EQ(ns_util::qrtCopyPicBase(from, to), 0);
  }
  void Detect(const qrtCYuvPicBase& cur, const qrtCYuvPicBase& ref, int kind = 0) {
    qrtPicStatsArrays a{sad_.data(), nullptr, nullptr, nullptr, diff_.data(), peak_.data()};
    int32_t total = 0;
    qrtPicStatsSadDiff_c(cur.Y(), cur.LumaStride(), ref.Y(), ref.LumaStride(), kMbW, kMbH, &total,
                         &a);
    ASSERT_EQ(bd_->Detect(a, &ref, 1, &cur, kind), 0);
  }
  std::vector<int> Map() const { return std::vector<int>(bd_->Map(), bd_->Map() + kBgN); }

  void SetUp() override {
    qrtStatus s = 0;
    bd_ = qrtCBackgroundDetect::Create(&s);
    ASSERT_EQ(bd_->Init(1, kBgW, kBgH), 0);
    for (auto* a : {alloc_.get(), other_.get()}) {
      a->SetMaxBuffers(4);
      a->SetBatchSize(1);
    }
  }

  std::unique_ptr<ns_util::qrtCAllocator> alloc_ = ns_util::qrtCAllocator::Create(nullptr);
  std::unique_ptr<ns_util::qrtCAllocator> other_ = ns_util::qrtCAllocator::Create(nullptr);
  std::unique_ptr<qrtCBackgroundDetect> bd_;
  std::vector<uint16_t> sad_ = std::vector<uint16_t>(4 * kBgN);
  std::vector<int16_t> diff_ = std::vector<int16_t>(4 * kBgN);
  std::vector<uint8_t> peak_ = std::vector<uint8_t>(4 * kBgN);
};

TEST_F(BackgroundDetect, StaticBrightenedAndMovingContent) {
  auto ref = Picture(), cur = Picture();
  Texture(ref.get());
  Copy(*ref, cur.get());
  Detect(*cur, *ref);
  EXPECT_EQ(Map(), std::vector<int>(kBgN, 1));
  EXPECT_EQ(bd_->Percentage(), 100);

  // +4 on every luma sample: a SAD of 1024 per macroblock, nothing is background.
  for (int y = 0; y < kBgH; ++y)
    for (int x = 0; x < kBgW; ++x) cur->Y()[y * cur->LumaStride() + x] += 4;
  Detect(*cur, *ref);
  EXPECT_EQ(Map(), std::vector<int>(kBgN, 0));
  EXPECT_EQ(bd_->Percentage(), 0);

  // Sparse +-1 noise everywhere (SAD below 128) and one moving macroblock in the middle.
  Copy(*ref, cur.get());
  std::mt19937 rng(9);
  for (int y = 0; y < kBgH; ++y)
    for (int x = 0; x < kBgW; ++x)
      if (rng() % 4 == 0) cur->Y()[y * cur->LumaStride() + x] += rng() % 2 ? 1 : -1;
  const int mid = 2 * kMbW + 2;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) cur->Y()[(32 + y) * cur->LumaStride() + 32 + x] ^= 0x55;
  Detect(*cur, *ref);
  std::vector<int> want(kBgN, 1);
  want[mid] = 0;
  EXPECT_EQ(Map(), want);
  EXPECT_EQ(bd_->Percentage(), (kBgN + 200 * (kBgN - 1)) / (2 * kBgN));

  // Dense +-1 noise (SAD above 128 everywhere): noise alone is still background.
  Copy(*ref, cur.get());
  for (int y = 0; y < kBgH; ++y)
    for (int x = 0; x < kBgW; ++x) cur->Y()[y * cur->LumaStride() + x] += (x + y) % 2 ? 1 : -1;
  Detect(*cur, *ref);
  EXPECT_EQ(Map(), std::vector<int>(kBgN, 1));

  // A chroma shift alone keeps the luma statistics clean but fails the chroma test.
  Copy(*ref, cur.get());
  for (int y = 0; y < kBgH / 2; ++y)
    for (int x = 0; x < kBgW / 2; ++x) cur->U()[y * cur->ChromaStride() + x] += 3;
  Detect(*cur, *ref);
  EXPECT_EQ(Map(), std::vector<int>(kBgN, 0));
}

TEST_F(BackgroundDetect, PictureKindsModesAndGeometry) {
  auto ref = Picture(), cur = Picture();
  Texture(ref.get());
  Copy(*ref, cur.get());
  for (int kind : {2, 3}) {
    Detect(*cur, *ref, kind);
    EXPECT_EQ(Map(), std::vector<int>(kBgN, 0));
    EXPECT_EQ(bd_->Percentage(), 0);
  }
  Detect(*cur, *ref, 4);
  EXPECT_EQ(Map(), std::vector<int>(kBgN, 1));
  EXPECT_EQ(bd_->Percentage(), 0);
  bd_->ClearMap();
  EXPECT_EQ(Map(), std::vector<int>(kBgN, 0));

  auto wide = Picture(kBgW + 64, kBgH);
  qrtPicStatsArrays a{sad_.data(), nullptr, nullptr, nullptr, diff_.data(), peak_.data()};
  EXPECT_EQ(bd_->Detect(a, wide.get(), 1, cur.get(), 0), st::kBgGeometry);
  EXPECT_EQ(bd_->Detect(a, ref.get(), 2, cur.get(), 0), 0) << "mode 2 is inactive";
  EXPECT_EQ(bd_->Map(), nullptr);
  EXPECT_EQ(bd_->Detect(a, ref.get(), 1, cur.get(), 4), 0) << "mode 1 again sizes it";
  EXPECT_EQ(Map(), std::vector<int>(kBgN, 1));
}

}  // namespace
}  // namespace ns_avc
