/*
 * Checks the receive queue, the FEC input and the window counters without a real worker thread. A
 * stub worker counts posts instead of running the task, so the test itself plays the draining side
 * by calling Pop, and the pool's count of buffers handed out shows whether references were
 * released.
 */
#include "engine/channels/rtp/rtp_receive_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/core/engine_utils.h"

namespace Morvia {
namespace {

struct CountingWorker final : ITaskWorker {
  int posts = 0;
  int32_t QueryInterface(const WdNIID*, void**) override { return kErrNotImpl; }
  // Constant counts: the stub lives on the test's stack and is not freed through its references.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t PostTask(ITaskSink*) override { return ++posts, kOk; }
  int32_t CancelTask(ITaskSink*) override { return kOk; }
};

struct NullTask final : ITaskSink {
  void Run() override {}
  void Cancelled() override {}
};

TEST(RtpPacketTaskQueue, PostsOncePerDrainKeepsOrderAndDropsPastItsBound) {
  PoolHolder pool(16);
  CountingWorker worker;
  NullTask task;
  RtpPacketTaskQueue queue(3);
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // Lengths 1 to 3 and ticks 100 to 102 differ per packet, so the Pop loop can prove the order.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(queue.Push(bytes, i + 1, 100 + i, pool.Get(), 64, &worker, &task), kOk);
  }
  EXPECT_EQ(worker.posts, 1);  // only the packet into an empty queue posts the task
  EXPECT_EQ(queue.Push(bytes, 4, 103, pool.Get(), 64, &worker, &task), 1);
  EXPECT_EQ(queue.Push(bytes, 4, 103, nullptr, 64, &worker, &task), kOk);  // nothing to keep
  for (uint32_t i = 0; i < 3; ++i) {
    TimedBuffer t;
    ASSERT_TRUE(queue.Pop(&t));
    EXPECT_EQ(t.tick, 100 + i);
    EXPECT_EQ(t.buffer->UsedLength(), i + 1);
    t.buffer->ReleaseBuffer();
  }
  TimedBuffer t;
  EXPECT_FALSE(queue.Pop(&t));
  EXPECT_EQ(queue.Push(bytes, 2, 104, pool.Get(), 64, &worker, &task), kOk);
  EXPECT_EQ(worker.posts, 2);
  queue.Clear();
  // Zero covers three release paths: the packet refused at the bound, the three popped and
  // released here, and the one dropped by Clear.
  EXPECT_EQ(pool.Get()->HandedOut(), 0);
}

TEST(RtpFecInput, ParametersAndWhatIsLetIn) {
  RtpFecInput fec;
  EXPECT_TRUE(fec.AdmitsNonMedia(13));  // FEC off: any other payload type
  EXPECT_EQ(fec.SetParam(1, 128), kErrInvalidArg);
  EXPECT_EQ(fec.SetParam(1, 101), kOk);
  int32_t mode = 0;
  uint8_t pt = 0;
  fec.GetParam(&mode, &pt);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(pt, 101);
  EXPECT_TRUE(fec.AdmitsNonMedia(101));
  EXPECT_FALSE(fec.AdmitsNonMedia(13));
  fec.Reset();
  EXPECT_TRUE(fec.AdmitsNonMedia(13));
}

TEST(RtpSecondCounters, WindowRestartsAfterASecondWithMedia) {
  RtpSecondCounters c;
  c.Add(1000, true, false, 100);
  c.Add(1500, false, true, 50);
  c.Add(1900, false, false, 50);  // neither: not counted
  EXPECT_EQ(c.MediaPackets(), 1u);
  EXPECT_EQ(c.FecPackets(), 1u);
  c.Add(2001, true, false, 100);  // past a second: a new window from this packet
  EXPECT_EQ(c.MediaPackets(), 0u);
  EXPECT_EQ(c.FecPackets(), 0u);
  // The window began at 2001, so far more than 1000 ticks have passed, yet the media count of zero
  // blocks the restart and the FEC packet stays counted.
  c.Add(0xFFFFFFF0u, false, true, 1);  // no media in the window: it stays open
  EXPECT_EQ(c.FecPackets(), 1u);
}

}  // namespace
}  // namespace Morvia
