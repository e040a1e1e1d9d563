/*
 * Checks connection rules, tee fan-out, the adaptor's single frame slot and the wiring helpers
 * against recording inputs whose hooks run inside a delivery. Hooks and atomics force the
 * interleavings that matter, such as a blocked downstream or a last release on the delivery
 * thread. Several tests compare the global object count before and after, so a reference that is
 * not given back fails them even when the calls return the right codes.
 */
#include "engine/core/video_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/core/engine_test_support.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

using test::RecordingInput;
using test::WaitFor;

// A failed query is recorded but doesn't stop the test; the caller then gets whatever pointer the
// query left, normally null.
template <class T>
ComPtr<T> Query(IWdNUnknown* u, const WdNIID& iid) {
  ComPtr<T> p;
  EXPECT_EQ(QueryAs(u, iid, p), kOk);
  return p;
}

ComPtr<IWdNUnknown> NewTee() {
  ComPtr<IWdNUnknown> t;
  EXPECT_EQ(CreateVideoTee(t.Receive()), kOk);
  return t;
}

ComPtr<IWdNUnknown> NewAdaptor() {
  ComPtr<IWdNUnknown> a;
  EXPECT_EQ(CreateVideoDeliverAdaptor(a.Receive()), kOk);
  return a;
}

ComPtr<IVideoFrame> NewFrame(IVideoFrameAllocator* a) {
  ComPtr<IVideoFrame> f;
  EXPECT_EQ(a->AllocFrame(16, f.Receive()), kOk);
  return f;
}

// The steps share two outputs and run in order, each relying on the state left by those before:
// the kUnchanged and both kErrInputGuarded results need the successful connect in the second step.
TEST(VideoGraphTest, OutputConnectRules) {
  int base = GetWdNObjectCount();
  {
    auto in = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    auto other = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    CVideoOutput up1, up2;
    struct Step {
      CVideoOutput* out;
      IVideoInput* input;
      int32_t result;
    } steps[] = {
        {&up1, nullptr, kErrInvalidArg},       {&up1, in.Get(), kOk}, {&up1, in.Get(), kUnchanged},
        {&up2, in.Get(), kErrInputGuarded},     // the input is guarded by up1
        {&up1, other.Get(), kErrInputGuarded},  // up1 already has an input
    };
    for (const Step& s : steps) EXPECT_EQ(s.out->Connect(s.input), s.result);
    ComPtr<IVideoInput> got;
    // An unconnected output answers kOk with a null input; only a null out pointer is an error.
    EXPECT_EQ(up2.GetConnected(got.Receive()), kOk);
    EXPECT_EQ(got.Get(), nullptr);
    EXPECT_EQ(up1.GetConnected(nullptr), kErrInvalidArg);
    EXPECT_TRUE(in->Locked());
    // Giving back the guard is what lets up2 take the same input two lines below.
    up1.Disconnect();
    EXPECT_FALSE(in->Locked());
    EXPECT_EQ(up2.Connect(in.Get()), kOk);
    // Starts with values other than the defaults, so the check proves that the query overwrote
    // them.
    LimitPair limits{1, 2};
    up2.QueryConnectedLimits(&limits);  // the input states none
    EXPECT_EQ(limits.first, 0xFFFFFFFFu);
  }
  // up2 was still connected when the scope closed, so this also covers the disconnect in the
  // output's destructor.
  EXPECT_EQ(GetWdNObjectCount(), base);
}

TEST(VideoGraphTest, TeeOutputsAndLimits) {
  int base = GetWdNObjectCount();
  {
    auto tee_u = NewTee();
    auto tee = Query<IVideoTeeOutput>(tee_u.Get(), IID_IVideoTeeOutput);
    auto a = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    auto b = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    EXPECT_EQ(tee->AddOutput(nullptr), kOk);
    EXPECT_EQ(tee->AddOutput(a.Get()), kOk);
    EXPECT_EQ(tee->AddOutput(a.Get()), kUnchanged);
    EXPECT_EQ(tee->AddOutput(b.Get()), kOk);
    ComPtr<IVideoInput> got;
    EXPECT_EQ(tee->GetOutput(1, got.Receive()), kOk);
    EXPECT_EQ(got.Get(), static_cast<IVideoInput*>(b.Get()));
    // Two outputs are listed, so index 2 is the first one past the end.
    EXPECT_EQ(tee->GetOutput(2, got.Receive()), kUnchanged);
    EXPECT_EQ(tee->GetOutput(0, nullptr), kErrInvalidArg);

    auto query = Query<IVideoInputQuery>(tee_u.Get(), IID_IVideoInputQuery);
    // A side that doesn't answer must have no effect, which is why the {1, 1} pairs are there: if
    // they were read, the result would drop to 1. In the last case the two halves come from
    // different inputs, 800 from a and 300 from b.
    struct Case {
      bool a_answers, b_answers;
      LimitPair la, lb, want;
    } cases[] = {
        {true, true, {1280, 0}, {640, 720}, {640, 720}},
        {false, false, {1, 1}, {1, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
        {true, false, {0, 0}, {1, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}},
        {true, true, {800, 600}, {1920, 300}, {800, 300}},
    };
    for (const Case& c : cases) {
      a->has_limits = c.a_answers;
      b->has_limits = c.b_answers;
      a->limits = c.la;
      b->limits = c.lb;
      LimitPair got_limits;
      EXPECT_EQ(query->QueryLimits(&got_limits), kOk);
      EXPECT_EQ(got_limits.first, c.want.first);
      EXPECT_EQ(got_limits.second, c.want.second);
    }

    ComPtr<IVideoFrameAllocator> alloc;
    ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
    auto in = Query<IVideoInput>(tee_u.Get(), IID_IVideoInput);
    auto f = NewFrame(alloc.Get());
    EXPECT_EQ(in->Deliver(f.Get(), 5, nullptr), kOk);
    // Refused before the outputs are called, so both counts below stay at 1.
    EXPECT_EQ(in->Deliver(nullptr, 5, nullptr), kErrInvalidArg);
    EXPECT_EQ(a->count.load(), 1);
    EXPECT_EQ(b->count.load(), 1);
    // Only the removed input loses its guard; b stays listed and locked.
    EXPECT_EQ(tee->RemoveOutput(a.Get()), kOk);
    EXPECT_FALSE(a->Locked());
    EXPECT_TRUE(b->Locked());
  }
  EXPECT_EQ(GetWdNObjectCount(), base);
}

// The adaptor keeps the newest frame only while its thread is blocked downstream.
TEST(VideoGraphTest, AdaptorCoalescesAndKeepsRepeatOnlyOverRepeats) {
  // Each case gives the flags of the three queued frames in order. One plain frame anywhere among
  // them clears the repeat flag of the survivor, while other bits of the newest record, such as
  // the 1 in the fourth case, pass through.
  struct Case {
    uint32_t flags[3];  // three frames queued behind a blocked delivery
    uint32_t want_flags;
  } cases[] = {
      {{0, 0, 0}, 0},
      {{kDeliverRepeat, kDeliverRepeat, kDeliverRepeat}, kDeliverRepeat},
      {{0, 0, kDeliverRepeat}, 0},  // replaced a plain frame
      {{kDeliverRepeat, kDeliverRepeat, kDeliverRepeat | 1}, kDeliverRepeat | 1},
      {{kDeliverRepeat, 0, kDeliverRepeat}, 0},
  };
  ComPtr<IVideoFrameAllocator> alloc;
  ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
  // The concrete pool is needed for HandedOut, which shows how many frames are still referenced.
  auto* pool = dynamic_cast<CSimpleBufferPool*>(alloc.Get());
  for (const Case& c : cases) {
    auto adaptor = NewAdaptor();
    auto sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    std::atomic<bool> blocked{false}, release{false};
    // Blocks in the first delivery only: the count is still 0 when the hook runs for that frame
    // and is higher by the next one.
    sink->hook = [&](IVideoFrame*) {
      if (sink->count.load() == 0) {
        blocked = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    auto out = Query<IVideoOutput>(adaptor.Get(), IID_IVideoOutput);
    auto in = Query<IVideoInput>(adaptor.Get(), IID_IVideoInput);
    ASSERT_EQ(out->Connect(sink.Get()), kOk);
    {
      // The inner scope drops the test's reference, leaving only the adaptor's to count in
      // HandedOut.
      auto first = NewFrame(alloc.Get());
      in->Deliver(first.Get(), 1, nullptr);
    }
    // The first frame must have left the slot before more are queued; otherwise the next one could
    // replace it and the expected counts would be off.
    ASSERT_TRUE(WaitFor([&] { return blocked.load(); }));
    IVideoFrame* last = nullptr;
    for (int i = 0; i < 3; ++i) {
      auto f = NewFrame(alloc.Get());
      DeliveryRecord rec{25.0f, c.flags[i]};
      in->Deliver(f.Get(), 10 + i, &rec);
      // Kept for comparing addresses only. The adaptor's slot holds the reference once f goes out
      // of scope.
      last = f.Get();
    }
    EXPECT_EQ(pool->HandedOut(), 2);  // the blocked one and the newest; the others went back
    release = true;
    ASSERT_TRUE(WaitFor([&] { return sink->count.load() == 2; }));
    auto d = sink->Deliveries();
    EXPECT_EQ(d[1].frame, last);
    EXPECT_EQ(d[1].record.flags, c.want_flags);
    EXPECT_EQ(d[1].record.rate, 25.0f);
    EXPECT_TRUE(d[1].had_record);
    EXPECT_EQ(sink->null_frames.load(), 0);
    // The sink counts a frame before the adaptor's thread has released it, so the return to the
    // pool needs a wait of its own.
    ASSERT_TRUE(WaitFor([&] { return pool->HandedOut() == 0; }));
    // No delivery can reach the hook after this, and the hook refers to locals that are destroyed
    // before the sink and the adaptor.
    out->Disconnect();
  }
}

// A renderer removed from the tee gets nothing once RemoveOutput returns, while a producer
// delivers on another thread.
TEST(VideoGraphTest, NoDeliveryAfterRemoveOutput) {
  ComPtr<IVideoFrameAllocator> alloc;
  ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
  // Repeated because the removal has to hit the producer at different points of its loop.
  for (int round = 0; round < 20; ++round) {
    auto tee_u = NewTee();
    auto tee = Query<IVideoTeeOutput>(tee_u.Get(), IID_IVideoTeeOutput);
    auto in = Query<IVideoInput>(tee_u.Get(), IID_IVideoInput);
    auto r = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    tee->AddOutput(r.Get());
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      auto f = NewFrame(alloc.Get());
      while (!stop) in->Deliver(f.Get(), 0, nullptr);
    });
    // Ensures that the producer is delivering at full pace when the output is removed, so the test
    // can't pass just because nothing was running.
    ASSERT_TRUE(WaitFor([&] { return r->count.load() > 10; }));
    tee->RemoveOutput(r.Get());
    // Read after RemoveOutput has returned, so an increase during the sleep would be a late
    // delivery. The producer keeps calling the tee all that time and is stopped only after the
    // check.
    int after = r->count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(r->count.load(), after);
    stop = true;
    producer.join();
  }
}

// The delivery thread may drop the adaptor's last reference from downstream.
TEST(VideoGraphTest, AdaptorReleasedOnItsOwnThread) {
  int base = GetWdNObjectCount();
  {
    ComPtr<IVideoFrameAllocator> alloc;
    ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
    IWdNUnknown* adaptor = nullptr;
    ASSERT_EQ(CreateVideoDeliverAdaptor(&adaptor), kOk);
    auto sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    // The reference from creation passes to the hook. The exchange makes sure that it is released
    // once, however often the hook runs.
    std::atomic<IWdNUnknown*> to_release{adaptor};
    std::atomic<bool> only_hook_left{false};
    // Holds the delivery until the test has dropped its own references. The adaptor's count is
    // then 2, the hook's and the one DeliverOne took; the hook brings it to 1 and DeliverOne's
    // release to 0, on the delivery thread.
    sink->hook = [&](IVideoFrame*) {
      while (!only_hook_left) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (IWdNUnknown* a = to_release.exchange(nullptr)) a->Release();
    };
    auto out = Query<IVideoOutput>(adaptor, IID_IVideoOutput);
    auto in = Query<IVideoInput>(adaptor, IID_IVideoInput);
    out->Connect(sink.Get());
    out.Reset();
    auto f = NewFrame(alloc.Get());
    in->Deliver(f.Get(), 0, nullptr);
    in.Reset();  // now the hook holds the only reference
    only_hook_left = true;
    ASSERT_TRUE(WaitFor([&] { return GetWdNObjectCount() == base + 2; }));  // allocator, sink
    // The sink was never disconnected explicitly; the output's destructor gave back the guard.
    EXPECT_FALSE(sink->Locked());
  }
  EXPECT_EQ(GetWdNObjectCount(), base);
}

// Calls back from inside a delivery take the output's and the tee's locks again: an input that
// disconnects its only holder, and a tee output that removes the next one, adds another and
// drops the tee's last reference, all return; the removed output gets nothing more, the added one
// waits for the next frame, and nothing is used after it is gone.
TEST(VideoGraphTest, CallsFromInsideADeliveryReturn) {
  ComPtr<IVideoFrameAllocator> alloc;
  ASSERT_EQ(CreateVideoFrameAllocator(alloc.Receive()), kOk);
  auto frame = NewFrame(alloc.Get());
  // Taken after the allocator and the frame were made, as both outlive the blocks below.
  const int base = GetWdNObjectCount();
  test::RunBounded("output", [&] {
    // A deliver adaptor's output, delivering on the caller's thread here.
    auto adaptor = NewAdaptor();
    auto out = Query<IVideoOutput>(adaptor.Get(), IID_IVideoOutput);
    auto* only = RecordingInput::Create();
    only->hook = [&](IVideoFrame*) {
      ComPtr<IVideoInput> connected;
      EXPECT_EQ(out->GetConnected(connected.Receive()), kOk);
      // Dropped before Disconnect, so that this extra reference isn't what keeps the input alive
      // through the rest of its hook.
      connected.Reset();
      EXPECT_EQ(out->Disconnect(), kOk);  // releases the input inside its own delivery
    };
    ASSERT_EQ(out->Connect(only), kOk);
    // Leaves the output's reference as the only lasting one; the delivery's temporary reference
    // must then carry the input to the end of the call.
    only->Release();
    auto in = Query<IVideoInput>(adaptor.Get(), IID_IVideoInput);
    in->Deliver(frame.Get(), 0, nullptr);
    // Deliver only queues the frame and the hook runs on the adaptor's thread, so the test polls
    // until the output is empty.
    ASSERT_TRUE(WaitFor([&] {
      ComPtr<IVideoInput> connected;
      out->GetConnected(connected.Receive());
      return !connected;
    }));
  });
  test::RunBounded("tee", [&] {
    IWdNUnknown* tee_u = NewTee().Detach();
    auto tee = Query<IVideoTeeOutput>(tee_u, IID_IVideoTeeOutput);
    auto in = Query<IVideoInput>(tee_u, IID_IVideoInput);
    auto first = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    auto second = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    auto third = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    // The first frame finds first and second listed. Removing second skips its turn, and third is
    // not in the copied list, so both stay at 0. The second frame goes to first and third, which
    // gives the counts 2 and 1.
    first->hook = [&](IVideoFrame*) {
      if (first->count.load() == 0) {
        EXPECT_EQ(tee->RemoveOutput(second.Get()), kOk);
        EXPECT_EQ(tee->AddOutput(third.Get()), kOk);
        LimitPair limits;
        // Runs a second loop over the outputs inside the one that is delivering, taking the tee's
        // lock again on this thread.
        EXPECT_EQ(Query<IVideoInputQuery>(tee_u, IID_IVideoInputQuery)->QueryLimits(&limits), kOk);
      } else {
        tee.Reset();
        in.Reset();
        tee_u->Release();  // the last reference, inside the tee's delivery
      }
    };
    ASSERT_EQ(tee->AddOutput(first.Get()), kOk);
    ASSERT_EQ(tee->AddOutput(second.Get()), kOk);
    // The hook resets in, so the calls go through a copy. Its reference remains after the hook has
    // dropped the others, and the tee is destroyed when hold_in is reset below.
    auto hold_in = in;
    hold_in->Deliver(frame.Get(), 0, nullptr);
    EXPECT_EQ(second->count.load(), 0);
    EXPECT_EQ(third->count.load(), 0);
    hold_in->Deliver(frame.Get(), 0, nullptr);
    EXPECT_EQ(first->count.load(), 2);
    EXPECT_EQ(third->count.load(), 1);
    hold_in.Reset();
    // Neither input was removed by hand; the tee's destructor unlocked both.
    EXPECT_FALSE(first->Locked());
    EXPECT_FALSE(third->Locked());
  });
  EXPECT_EQ(test::SettledObjectCount(base), base);
}

TEST(VideoGraphTest, WiringInsertFindRemove) {
  int base = GetWdNObjectCount();
  {
    auto a1 = NewAdaptor();
    auto a2 = NewAdaptor();
    auto tee = NewTee();
    EXPECT_TRUE(ConnectVideoNodes(a1.Get(), tee.Get()));
    EXPECT_TRUE(InsertVideoNode(a1.Get(), a2.Get()));  // a1 -> a2 -> tee
    ComPtr<IWdNUnknown> up;
    // The walk starts at a1, finds a2 behind it, which is no match, moves on to a2 and finds the
    // tee there, so a2 is the answer.
    ASSERT_TRUE(FindVideoUpstream(a1.Get(), tee.Get(), up.Receive()));
    EXPECT_TRUE(IsSameEngineObject(up.Get(), a2.Get()));
    // Fails at the first query, before any link is touched, which is why the removal below still
    // finds a1 -> a2 -> tee.
    EXPECT_FALSE(InsertVideoNode(a1.Get(), tee.Get()));  // the tee has no video output
    EXPECT_TRUE(RemoveVideoNode(a1.Get(), a2.Get()));    // a1 -> tee
    ComPtr<IVideoInput> down;
    ASSERT_TRUE(GetVideoDownstream(a1.Get(), down.Receive()));
    EXPECT_TRUE(IsSameEngineObject(down.Get(), tee.Get()));
    // The removed node must have let go of the tee as well: the call succeeds and reports nothing
    // connected.
    ASSERT_TRUE(GetVideoDownstream(a2.Get(), down.Receive()));
    EXPECT_EQ(down.Get(), nullptr);
    EXPECT_TRUE(DisconnectVideoNode(a1.Get()));
  }
  EXPECT_EQ(GetWdNObjectCount(), base);
}

}  // namespace
}  // namespace Morvia
