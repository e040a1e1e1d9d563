/*
 * Tests the counted-object base, the input guard and the creation functions of three shared
 * services. The object tests read the live-object count first and compare against that baseline,
 * since other objects in the process may be counted too. TwoFaced is the subject for interface
 * queries and reports its final release to the test. The guard test checks single ownership, first
 * on one thread and then under contention.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

// An object answering two interfaces, to check the query rules and the release hook.
class TwoFaced final : public CWdNUnknown, public IVideoInput, public IVideoInputGuard {
 public:
  explicit TwoFaced(int* final_calls) : final_calls_(final_calls) {}
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    // A null out or iid skips both matches and reaches the base, which supplies the error codes
    // the table below expects.
    if (out && iid && *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (out && iid && *iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame*, uint32_t, const DeliveryRecord*) override { return 0; }
  int32_t Lock() override { return guard_.Lock(); }
  int32_t Unlock() override { return guard_.Unlock(); }

 private:
  // Writes through a pointer to the test's own integer, so the count can still be read once the
  // object is gone.
  void FinalRelease() override { ++*final_calls_; }
  CInputGuard guard_;
  int* final_calls_;
};

TEST(ObjectModelTest, QueryRulesAndIdentity) {
  int base = GetWdNObjectCount();
  int final_calls = 0;
  auto* obj = new TwoFaced(&final_calls);
  // The object starts with no reference, so the test takes the first one itself; the last Release
  // below brings it back to 0.
  obj->CWdNUnknown::AddRef();
  EXPECT_EQ(GetWdNObjectCount(), base + 1);

  struct Case {
    const WdNIID* iid;
    bool null_out;
    int32_t result;
  } cases[] = {
      {&IID_IVideoInput, false, kOk},        {&IID_IVideoInputGuard, false, kOk},
      {&IID_IWdNUnknown, false, kOk},        {&IID_IVideoOutput, false, kErrNoInterface},
      {&IID_IVideoInput, true, kErrNullOut}, {&IID_IWdNUnknown, true, kErrNullOut},
      {nullptr, false, kErrInvalidArg},
  };
  for (const Case& c : cases) {
    // Starts from a non-null value so that a failed query shows whether it cleared the result.
    void* out = reinterpret_cast<void*>(0x1);
    int32_t r = obj->QueryInterface(c.iid, c.null_out ? nullptr : &out);
    EXPECT_EQ(r, c.result);
    if (c.null_out) continue;
    if (r == kOk) {
      // Gives back the reference the successful query took; otherwise the last Release below would
      // not reach 0.
      static_cast<IWdNUnknown*>(out)->Release();
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }

  // Every face gives the same IWdNUnknown.
  void* u1 = nullptr;
  void* u2 = nullptr;
  void* in = nullptr;
  void* guard = nullptr;
  ASSERT_EQ(obj->QueryInterface(&IID_IVideoInput, &in), kOk);
  ASSERT_EQ(obj->QueryInterface(&IID_IVideoInputGuard, &guard), kOk);
  ASSERT_EQ(static_cast<IVideoInput*>(in)->QueryInterface(&IID_IWdNUnknown, &u1), kOk);
  ASSERT_EQ(static_cast<IVideoInputGuard*>(guard)->QueryInterface(&IID_IWdNUnknown, &u2), kOk);
  EXPECT_EQ(u1, u2);
  for (void* p : {u1, u2}) static_cast<IWdNUnknown*>(p)->Release();
  static_cast<IVideoInput*>(in)->Release();
  static_cast<IVideoInputGuard*>(guard)->Release();

  EXPECT_EQ(final_calls, 0);
  EXPECT_EQ(obj->CWdNUnknown::Release(), 0);
  EXPECT_EQ(final_calls, 1);
  EXPECT_EQ(GetWdNObjectCount(), base);
}

TEST(ObjectModelTest, GuardLocksOnceAcrossThreads) {
  CInputGuard guard;
  EXPECT_EQ(guard.Lock(), kOk);
  EXPECT_EQ(guard.Lock(), kErrInputGuarded);
  EXPECT_EQ(guard.Unlock(), kOk);
  EXPECT_EQ(guard.Unlock(), kOk);  // also when not locked
  EXPECT_EQ(guard.Lock(), kOk);
  guard.Unlock();

  // Each round uses a fresh guard and nobody unlocks it, so of 4 attempts exactly 1 wins and 3 are
  // refused, whatever the thread order.
  for (int round = 0; round < 50; ++round) {
    CInputGuard g;
    std::atomic<int> winners{0}, losers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        int32_t r = g.Lock();
        (r == kOk ? winners : losers)++;
        EXPECT_TRUE(r == kOk || r == kErrInputGuarded);
      });
    }
    // The threads capture the guard and counters by reference, so they must end before the counts
    // are read and the locals go.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(losers.load(), 3);
  }
}

TEST(ObjectModelTest, CreatedObjectsHoldOneReferenceAndCountReturnsToBaseline) {
  int base = GetWdNObjectCount();
  {
    ComPtr<IVideoFrameAllocator> alloc;
    ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
    ComPtr<ITaskWorker> worker;
    ASSERT_EQ(CreateTaskWorker(worker.Receive()), kOk);
    ComPtr<ITimeSchedule> schedule;
    ASSERT_EQ(CreateTimeSchedule(schedule.Receive()), kOk);
    EXPECT_EQ(GetWdNObjectCount(), base + 3);
    // One reference each: AddRef returns 2.
    EXPECT_EQ(alloc->AddRef(), 2);
    alloc->Release();
    EXPECT_EQ(worker->AddRef(), 2);
    worker->Release();
    EXPECT_EQ(CreateVideoFrameAllocator(nullptr), kErrInvalidArg);
    EXPECT_EQ(CreateTaskWorker(nullptr), kErrInvalidArg);
    EXPECT_EQ(CreateTimeSchedule(nullptr), kErrInvalidArg);
  }
  // The three holders released their objects at the end of the block, and the refused null calls
  // left nothing behind.
  EXPECT_EQ(GetWdNObjectCount(), base);
}

}  // namespace
}  // namespace Morvia
