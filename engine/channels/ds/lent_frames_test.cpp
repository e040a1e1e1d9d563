#include "engine/channels/ds/lent_frames.h"

#include <gtest/gtest.h>

#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

// Every buffer the codec borrows goes back to the allocator exactly once: at the end of its
// count, or when the table is emptied; unknown pointers change nothing.
TEST(LentFramesTest, EachFrameGoesBackOnce) {
  IVideoFrameAllocator* allocator = nullptr;
  ASSERT_EQ(CreateVideoFrameAllocator(&allocator), 0);
  auto* pool = static_cast<CVideoFrameAllocator*>(allocator);
  {
    CLentFrames lent;
    uint8_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(lent.Acquire(allocator, &a, 4096), 0);
    ASSERT_EQ(lent.Acquire(allocator, &b, 100), 0);
    ASSERT_NE(a, b);
    EXPECT_EQ(pool->HandedOut(), 2);
    lent.AddRef(a);
    lent.Release(a);
    EXPECT_EQ(pool->HandedOut(), 2);
    IVideoFrame* kept = lent.TakeReference(a);
    ASSERT_NE(kept, nullptr);
    lent.Release(a);  // the codec's last count: the table lets go, the caller still holds it
    EXPECT_EQ(lent.size(), 1u);
    lent.Release(a);  // a second release of a buffer no longer lent is ignored
    uint8_t unknown = 0;
    lent.AddRef(&unknown);
    lent.Release(&unknown);
    EXPECT_EQ(pool->HandedOut(), 2);
    kept->Release();
    EXPECT_EQ(pool->HandedOut(), 1);

    uint8_t* none = &unknown;
    EXPECT_EQ(lent.Acquire(allocator, &none, 0), -16);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(lent.Acquire(nullptr, &none, 64), -16);
  }  // b is still lent: the table's end gives it back
  EXPECT_EQ(pool->HandedOut(), 0);
  allocator->Release();
}

}  // namespace
}  // namespace Morvia
