#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/core/engine_test_support.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

using namespace std::chrono_literals;

// The quiet timer fires on the schedule's thread while frames are asked for, written and handed
// back on others, and the allocator goes with its timer waiting (a short quiet time, so the
// timer runs many times in a fraction of a second).
TEST(VideoFrameThreadsTest, QuietTimerAgainstFramesOnOtherThreads) {
  ComPtr<ITimeSchedule> schedule;
  ASSERT_EQ(CreateTimeSchedule(schedule.Receive()), kOk);
  const int base = GetWdNObjectCount();
  for (int round = 0; round < 3; ++round) {
    ComPtr<IVideoFrameAllocator> a;
    ASSERT_EQ(CreateVideoFrameAllocator(a.Receive()), kOk);
    auto* pool = dynamic_cast<CVideoFrameAllocator*>(a.Get());
    ASSERT_NE(pool, nullptr);
    pool->SetIdleSchedule(schedule.Get(), 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&a, t] {
        for (int i = 0; i < 40; ++i) {
          ComPtr<IVideoFrame> f;
          ASSERT_EQ(a->AllocFrame(uint32_t(300000 + 1000 * t), f.Receive()), kOk);
          uint8_t* data = nullptr;
          f->GetBuffer(&data);
          std::memset(data, i, 300000);
          if (i % 8 == 0) std::this_thread::sleep_for(4ms);  // long enough for the timer to free
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Every frame is back: the pool goes quiet and frees them all.
    EXPECT_TRUE(test::WaitFor([&] { return pool->FreeCount() == 0; }, 5000ms));
    if (round == 2) continue;
    ComPtr<IVideoFrame> last;
    ASSERT_EQ(a->AllocFrame(64, last.Receive()), kOk);  // back with the allocator's end ahead
  }
  EXPECT_EQ(test::SettledObjectCount(base), base);
}

}  // namespace
}  // namespace Morvia
