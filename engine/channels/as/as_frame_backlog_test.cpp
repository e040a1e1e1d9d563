#include "engine/channels/as/as_frame_backlog.h"

#include <gtest/gtest.h>

#include <vector>

namespace Morvia {
namespace {

struct Spec {
  uint8_t layer;
  uint8_t is_reference;
  uint32_t bytes;
};

class ASFrameBacklogTest : public ::testing::Test {
 protected:
  void Fill(ASFrameBacklog& backlog, const std::vector<Spec>& specs) {
    uint16_t n = 0;
    for (const Spec& s : specs) {
      ASQueuedFrame f;
      f.frame_no = n++;
      f.layer = s.layer;
      f.is_reference = s.is_reference;
      f.buffer = pool_.Get()->GetBuffer(s.bytes);
      ASSERT_NE(f.buffer, nullptr);
      f.buffer->SetUsedLength(s.bytes);
      backlog.Push(f);
    }
  }
  static std::vector<Spec> Repeat(size_t n, Spec s) { return std::vector<Spec>(n, s); }
  PoolHolder pool_{16};
};

TEST_F(ASFrameBacklogTest, ShedsLayersAndSkipsFramesWhenBehind) {
  std::vector<Spec> layered;
  for (int i = 0; i < 42; ++i) layered.push_back({uint8_t(i % 3), 1, 13000});
  struct Case {
    const char* name;
    std::vector<Spec> queue;
    uint16_t want_frame;  // the frame Pop hands out
    uint32_t want_depth;
    uint8_t want_level;
  } cases[] = {
      // 41 left behind the popped one with more than 512 KiB: layer 0 only, so the level falls
      // to 0 and the non-reference frame is skipped; the next one is no longer behind.
      {"non-reference skipped", Repeat(42, {0, 0, 13000}), 1, 40, 0},
      {"not behind by count", Repeat(41, {0, 0, 13000}), 0, 40, 255},
      {"not behind by bytes", Repeat(42, {0, 0, 12000}), 0, 41, 255},
      // Layers 0-2: layer 2 goes for good, the popped layer-0 frame stays.
      {"enhancement layer shed", layered, 0, 27, 1},
      // Past 60 frames and 1 MiB even reference frames are skipped.
      {"far behind", Repeat(62, {0, 1, 20000}), 1, 60, 0},
  };
  for (const Case& c : cases) {
    ASFrameBacklog backlog(300);
    Fill(backlog, c.queue);
    ASQueuedFrame f;
    uint32_t depth = 0;
    ASSERT_TRUE(backlog.Pop(&f, &depth)) << c.name;
    EXPECT_EQ(f.frame_no, c.want_frame) << c.name;
    EXPECT_EQ(depth, c.want_depth) << c.name;
    EXPECT_EQ(backlog.drop_level(), c.want_level) << c.name;
    f.Release();
  }
}

TEST_F(ASFrameBacklogTest, DroppedLayersStayDroppedUntilCleared) {
  ASFrameBacklog backlog(300);
  Fill(backlog, Repeat(42, {0, 0, 13000}));
  ASQueuedFrame f;
  uint32_t depth = 0;
  ASSERT_TRUE(backlog.Pop(&f, &depth));
  f.Release();
  ASSERT_EQ(backlog.drop_level(), 0);
  const size_t before = backlog.size();
  Fill(backlog, {{1, 1, 10}, {2, 1, 10}, {0, 1, 10}});
  EXPECT_EQ(backlog.size(), before + 1);
  backlog.Clear();
  EXPECT_EQ(backlog.drop_level(), ASFrameBacklog::kAllLayers);
  EXPECT_EQ(backlog.bytes(), 0u);
  Fill(backlog, {{2, 1, 10}});
  EXPECT_EQ(backlog.size(), 1u);
}

TEST_F(ASFrameBacklogTest, CapacityAndLostFrames) {
  ASFrameBacklog backlog(2);
  Fill(backlog, Repeat(3, {0, 1, 100}));
  EXPECT_EQ(backlog.size(), 2u);
  EXPECT_EQ(backlog.bytes(), 200u);
  ASQueuedFrame lost;  // a frame without data counts no bytes
  backlog.Clear();
  EXPECT_TRUE(backlog.Push(lost));
  EXPECT_EQ(backlog.bytes(), 0u);
  ASQueuedFrame f;
  uint32_t depth = 9;
  EXPECT_TRUE(backlog.Pop(&f, &depth));
  EXPECT_EQ(f.buffer, nullptr);
  EXPECT_EQ(depth, 0u);
  EXPECT_FALSE(backlog.Pop(&f, &depth));
}

}  // namespace
}  // namespace Morvia
