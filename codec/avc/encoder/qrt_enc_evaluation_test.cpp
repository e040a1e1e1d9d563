// Evaluation of a rebuilt picture: the score's cases and the PSNR against libyuv's.
#include <gtest/gtest.h>
#include <libyuv/compare.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/avc/encoder/qrt_enc_evaluation.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

TEST(EncEvaluation, Scores) {
  constexpr int kSize = 64;
  std::mt19937 rng(2);
  std::vector<uint8_t> a(kSize * kSize);
  // Seven values from 100 to 112 with mean 106. As 64 mod 7 is 1, the pattern shifts by one sample
  // from row to row, so all 16 macroblocks carry texture.
  for (int i = 0; i < kSize * kSize; ++i) a[i] = static_cast<uint8_t>(100 + (i % 7) * 2);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    auto eval = qrtCEncEvaluation::Create(f);
    qrtEvaluationResult r;
    ASSERT_EQ(qrtEvaluatePlanes(a.data(), a.data(), kSize, kSize, kSize, *eval, &r), 0);
    EXPECT_EQ(r.preserved, 16u);
    EXPECT_EQ(r.sse, 0u);
    EXPECT_EQ(r.score, 1.0);
    EXPECT_TRUE(r.accepted);

    std::vector<uint8_t> b = a;
    // A constant step keeps the texture and makes the mean squared error exactly 1, so the PSNR is
    // the bare 48.1308 and the 38 dB cap holds the score at 1.
    for (auto& s : b) ++s;
    ASSERT_EQ(qrtEvaluatePlanes(a.data(), b.data(), kSize, kSize, kSize, *eval, &r), 0);
    EXPECT_EQ(r.sse, static_cast<uint64_t>(kSize * kSize));
    EXPECT_NEAR(r.psnr, 48.1308, 1e-9);
    EXPECT_EQ(r.score, 1.0);

    // The right half flattened to its mean: PSNR stays above 38, half the texture is lost.
    b = a;
    // Deviations from 106 of 0, 2, 4 and 6 either way average 16 when squared, so 8 over the whole
    // plane: about 39.1 dB. The score is then 0.5 x 0.5.
    for (int y = 0; y < kSize; ++y)
      for (int x = kSize / 2; x < kSize; ++x) b[y * kSize + x] = 106;
    ASSERT_EQ(qrtEvaluatePlanes(a.data(), b.data(), kSize, kSize, kSize, *eval, &r), 0);
    EXPECT_EQ(r.preserved, 8u);
    EXPECT_GT(r.psnr, 38.0);
    EXPECT_EQ(r.score, 0.25);
    EXPECT_FALSE(r.accepted);

    EXPECT_NE(qrtEvaluatePlanes(a.data(), b.data(), kSize, 0, kSize, *eval, &r), 0);
    EXPECT_NE(qrtEvaluatePlanes(a.data(), b.data(), kSize, kSize, 15, *eval, &r), 0);
  }
}

TEST(EncEvaluation, PsnrEqualsLibyuvAt1080p) {
  // 1088 is 68 whole macroblocks, so the kernel and libyuv sum over the same samples.
  const int w = 1920, h = 1088;
  std::vector<uint8_t> a(static_cast<size_t>(w) * h), b(a.size());
  std::mt19937 rng(9);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(rng());
    b[i] = static_cast<uint8_t>(rng());
  }
  auto eval = qrtCEncEvaluation::Create(ns_util::qrtCpuFeatures());
  qrtEvaluationResult r;
  ASSERT_EQ(qrtEvaluatePlanes(a.data(), b.data(), w, w, h, *eval, &r), 0);
  const uint64_t sse = libyuv::ComputeSumSquareErrorPlane(a.data(), w, b.data(), w, w, h);
  // Random bytes give a mean squared difference near 10922, about 2.3e10 in total, which a 32-bit
  // sum could not hold.
  EXPECT_GT(sse, uint64_t{1} << 32);
  EXPECT_EQ(r.sse, sse);
  EXPECT_NEAR(r.psnr, libyuv::SumSquareErrorToPsnr(sse, a.size()), 1e-3);
}

}  // namespace
}  // namespace ns_avc
