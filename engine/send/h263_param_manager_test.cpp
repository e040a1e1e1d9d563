#include "engine/send/h263_param_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/send/bitrate_model.h"

namespace Morvia {
namespace {

TEST(H263ParamManager, LargestFormatRateAndBitrate) {
  H263Capabilities caps;
  caps.mpi = 0x00020101;  // SQCIF 1, QCIF 1, CIF 2, no 4CIF
  caps.maxBitrate = 3840;  // 384 kbit/s
  caps.options[0] = caps.options[12] = true;
  uint32_t w = 0, h = 0;
  H263ParamManager::BestFormatSize(&caps, &w, &h);
  EXPECT_EQ(w, 352u);
  EXPECT_EQ(h, 288u);

  H263ParamManager m;
  ASSERT_TRUE(m.Init(0));
  m.SetCapability(&caps);
  m.SetSource(351, 287, 30);  // odd sides are made even
  H263EncodeParam* p = nullptr;
  EXPECT_FALSE(m.GetEncodeParam(&p));  // no frame rate yet
  m.SetFrameRate(30);
  ASSERT_TRUE(m.GetEncodeParam(&p));
  EXPECT_EQ(p->width, 352u);
  EXPECT_FLOAT_EQ(p->frameRate, 29.97f / 2);
  const uint32_t model = 2 * EstimateBitrate(352, 288, 29.97f / 2, 1.0f);
  EXPECT_EQ(p->bitrate, std::min(384000u, model));
  EXPECT_EQ(p->optionBits, 0x1001u);
  m.SetBitrateLimit(100);
  ASSERT_TRUE(m.GetEncodeParam(&p));
  EXPECT_EQ(p->bitrate, 100u);
  // A source of another size gets nothing.
  m.SetSource(640, 480, 30);
  EXPECT_FALSE(m.GetEncodeParam(&p));
}

TEST(H263ParamManager, CapabilityBitrateSaturates) {
  H263Capabilities caps;
  caps.mpi16Cif = 1;
  caps.maxBitrate = 0xffffffffu;
  H263ParamManager m;
  ASSERT_TRUE(m.Init(0));
  m.SetCapability(&caps);
  m.SetSource(1408, 1152, 30);
  m.SetFrameRate(30);
  H263EncodeParam* p = nullptr;
  ASSERT_TRUE(m.GetEncodeParam(&p));
  // The model's rate is the smaller: the capability's must not wrap below it.
  EXPECT_EQ(p->bitrate, 2 * EstimateBitrate(1408, 1152, 29.97f, 1.0f));
}

}  // namespace
}  // namespace Morvia
