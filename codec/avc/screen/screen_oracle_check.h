// Test-only companion of the standard-stream oracle matrix: a screen-content core (decoder kind
// 4) must decode every standard stream exactly as the camera core does, and parse-only
// decoding (camera and screen content) must give the same statuses and the same bits per
// macroblock, with the picture size of the sequence's crop window.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/avc/decoder/decode_core.h"

namespace ns_avc::test {

class ScreenOracleCheck {
 public:
  ScreenOracleCheck(qrtCDecodeCore* camera, int threads) : camera_(camera) {
    camera_->EnableMbBits(true);
    const int variants[3] = {1, 16, 1 | 16};
    for (int i = 0; i < 3; ++i) {
      cores_[i].reset(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), variants[i]));
      EXPECT_TRUE(cores_[i] && qrtSucceeded(cores_[i]->SetThreadCount(threads)));
      if (cores_[i]) cores_[i]->EnableMbBits(true);
    }
  }

  // After the camera core decoded an access unit into `picture` (planes cropped, back to back).
  void Check(const uint8_t* au, size_t length, qrtStatus status,
             const std::vector<uint8_t>& picture, int w, int h) {
    for (int i = 0; i < 3; ++i) {
      if (!cores_[i]) continue;
      SCOPED_TRACE(i == 0   ? "screen content"
                   : i == 1 ? "parse only"
                            : "screen content, parse only");
      qrtDecodedFrame f;
      bool got = false;
      ASSERT_EQ(cores_[i]->DecodeAccessUnit(au, length, &f, &got), status);
      ASSERT_TRUE(got);
      EXPECT_EQ(f.width, w);
      EXPECT_EQ(f.height, h);
      EXPECT_EQ(cores_[i]->MbBits(), camera_->MbBits());
      if (i != 0) continue;
      std::vector<uint8_t> pic;
      for (int p = 0; p < 3; ++p) {
        const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
        for (int y = 0; y < ph; ++y)
          pic.insert(pic.end(), f.plane[p] + y * f.stride[p], f.plane[p] + y * f.stride[p] + pw);
      }
      EXPECT_TRUE(pic == picture) << "the screen-content core differs";
    }
  }

 private:
  qrtCDecodeCore* camera_;
  std::unique_ptr<qrtCDecodeCore> cores_[3];
};

}  // namespace ns_avc::test
