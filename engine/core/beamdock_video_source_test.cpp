/*
 * Drives a video source with a scripted plugin, a hand-set clock and timers that fire on demand,
 * so pacing can be checked to the millisecond without real waiting. A test pushes packets made of
 * an id and a timestamp, the source has the plugin turn them into frames, and recording renderers
 * count what comes out. Decoding and delivery run on the source's worker, so tests wait for a
 * count to change before asserting on it, and what the fakes share with that thread sits behind a
 * mutex or an atomic. Live objects are counted before and after, so a leaked reference fails the
 * test.
 */
#include "engine/core/beamdock_video_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "engine/core/engine_test_support.h"
#include "engine/core/task_worker.h"

namespace Morvia {
namespace {

using test::RecordingInput;
using test::WaitFor;

// Atomic because the worker reads the clock while the test thread moves it. The value outlives a
// test, so each one sets its own start time before it installs FakeNow.
std::atomic<uint32_t> g_now{0};
uint32_t FakeNow() { return g_now.load(); }

// Timers that fire only when the test says so.
class FakeSchedule final : public CWdNUnknown, public ITimeSchedule {
 public:
  struct Call {
    uint32_t due;
    ITimeScheduleSink* sink;
    TimerHandle handle;
  };
  // Hands out one reference, which the caller takes over with ComPtr::Adopt instead of adding
  // another.
  static FakeSchedule* Create() {
    auto* s = new FakeSchedule();
    s->CWdNUnknown::AddRef();
    return s;
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    // The object has two bases, so the cast picks the ITimeSchedule part before the address goes
    // out as void*. Other ids go to the base class.
    if (out && iid && *iid == IID_ITimeSchedule) {
      return WdNGetInterface(static_cast<ITimeSchedule*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetTimer(uint32_t due, bool, ITimeScheduleSink* sink, TimerHandle* out) override {
    // Nothing is armed here: the request is only written down for the test to read and fire. The
    // sink is kept as a plain pointer, so a timer may be fired only while its owner is alive.
    // Handles start at 1 because the counter moves first.
    std::lock_guard<std::mutex> l(m_);
    *out = ++next_;
    calls_.push_back({due, sink, *out});
    // live_ shrinks when a timer is killed but calls_ never does, so a test can still read the due
    // time of a timer that was replaced.
    live_.push_back(*out);
    return kOk;
  }
  int32_t KillTimer(TimerHandle h) override {
    std::lock_guard<std::mutex> l(m_);
    // A handle that is unknown or already killed removes nothing and still gives kOk.
    std::erase(live_, h);
    return kOk;
  }
  std::vector<Call> Calls() {
    // Returns a copy, so the test can walk it while the worker adds more calls.
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  // Fires the newest live timer.
  bool FireLast() {
    ITimeScheduleSink* sink = nullptr;
    {
      std::lock_guard<std::mutex> l(m_);
      if (live_.empty()) return false;
      for (auto& c : calls_) {
        if (c.handle == live_.back()) sink = c.sink;
      }
    }
    // Called with the lock released, because the sink may come back through SetTimer or KillTimer,
    // which take the same non-recursive mutex. Firing leaves the handle in live_ until someone
    // kills it.
    sink->OnTimer();
    return true;
  }

 private:
  std::mutex m_;
  std::vector<Call> calls_;
  std::vector<TimerHandle> live_;
  TimerHandle next_ = 0;
};

// Each packet is {id, timestamp}; a packet with id 0 yields no frame.
class ScriptedPlugin final : public IBeamDockVideoSourceTranscodePlugin {
 public:
  struct Packet {
    uint32_t id;
    uint32_t timestamp;
  };
  int32_t Initialize() override { return init_result; }
  int32_t Reset() override {
    ++resets;
    // A frame that was made but never taken still belongs to the plugin. Without this release it
    // would keep the object count above its base.
    if (pending_) pending_->Release();
    pending_ = nullptr;
    return 0;
  }
  int32_t Transcode(const uint8_t* data, uint32_t length, uint32_t, uint32_t,
                    IVideoFrameAllocator* allocator) override {
    if (length != sizeof(Packet)) return kErrInvalidArg;
    Packet p;
    // Copied rather than cast, since the incoming bytes need not be aligned for a Packet.
    std::memcpy(&p, data, sizeof p);
    {
      // The id is noted before the id 0 check, so packets that yield no frame are listed too. The
      // lock is needed because the test thread reads the list while the worker fills it.
      std::lock_guard<std::mutex> l(m);
      transcoded.push_back(p.id);
    }
    if (p.id == 0) return kErrFail;
    if (allocator->AllocFrame(64, &pending_) != kOk) return kErrOutOfMemory;
    // The id travels in the frame's user value, which is how a renderer's record tells one frame
    // from another.
    pending_->SetUserValue(p.id);
    pending_ts_ = p.timestamp;
    return 0;
  }
  // Ownership moves to the caller: pending_ is cleared without a Release, so a later Reset does
  // not drop the same reference twice.
  int32_t TakeFrame(IVideoFrame** out, uint32_t* ts) override {
    *out = pending_;
    *ts = pending_ts_;
    pending_ = nullptr;
    return 0;
  }
  // Keeps the order in which packets come back. One of an unexpected size is noted as id 0.
  int32_t ReleasePacket(const uint8_t* data, uint32_t length) override {
    Packet p{};
    if (length == sizeof p) std::memcpy(&p, data, sizeof p);
    std::lock_guard<std::mutex> l(m);
    released.push_back(p.id);
    return 0;
  }
  int32_t init_result = 0;
  std::atomic<int> resets{0};
  std::vector<uint32_t> transcoded;  // guarded by m
  std::mutex m;
  std::vector<uint32_t> released;

 private:
  IVideoFrame* pending_ = nullptr;
  uint32_t pending_ts_ = 0;
};

class SourceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything is created, so TearDown can ask for exactly this number again.
    base_ = GetWdNObjectCount();
    g_now = 5000;
    SetEngineClock(&FakeNow);
    schedule_ = ComPtr<FakeSchedule>::Adopt(FakeSchedule::Create());
    ASSERT_EQ(CreateVideoFrameAllocator(allocator_.Receive()), kOk);
    ASSERT_EQ(CreateBeamDockVideoSource(&plugin_, nullptr, schedule_.Get(), allocator_.Get(),
                                        source_.Receive()),
              kOk);
    renderer_ = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    ASSERT_EQ(source_->AddOutput(renderer_.Get()), kOk);
  }
  void TearDown() override {
    // The source goes first, while the plugin, allocator and schedule it was given still exist.
    // The fake clock is taken away only after that, since the source may read it until it is gone.
    source_.Reset();
    renderer_.Reset();
    allocator_.Reset();
    schedule_.Reset();
    SetEngineClock(nullptr);
    EXPECT_EQ(test::SettledObjectCount(base_), base_);
  }
  // The packet is a local that ends with this call, so tests that check ids later depend on the
  // source having kept its own bytes. value0 is where the queue tests pass the key flag.
  void Push(uint32_t id, uint32_t ts, uint32_t value0 = 0) {
    ScriptedPlugin::Packet p{id, ts};
    ASSERT_EQ(source_->PushData(reinterpret_cast<uint8_t*>(&p), sizeof p, value0, 0), kOk);
  }
  // Counts the timers ever set, killed ones included, so the number never falls within a test.
  size_t TimerCalls() { return schedule_->Calls().size(); }

  int base_ = 0;
  ScriptedPlugin plugin_;
  ComPtr<FakeSchedule> schedule_;
  ComPtr<IVideoFrameAllocator> allocator_;
  ComPtr<IBeamDockVideoSource> source_;
  ComPtr<RecordingInput> renderer_;
};

TEST_F(SourceFixture, CreationAndArguments) {
  IBeamDockVideoSource* s = nullptr;
  EXPECT_EQ(
      CreateBeamDockVideoSource(&plugin_, nullptr, schedule_.Get(), allocator_.Get(), nullptr),
      kErrInvalidArg);
  EXPECT_EQ(CreateBeamDockVideoSource(nullptr, nullptr, schedule_.Get(), allocator_.Get(), &s),
            kErrFail);
  EXPECT_EQ(CreateBeamDockVideoSource(&plugin_, nullptr, nullptr, allocator_.Get(), &s), kErrFail);
  // A non-zero Initialize makes creation fail, and a plugin that never got going is not Reset
  // either.
  ScriptedPlugin refusing;
  refusing.init_result = 1;
  EXPECT_EQ(CreateBeamDockVideoSource(&refusing, nullptr, schedule_.Get(), allocator_.Get(), &s),
            kErrFail);
  EXPECT_EQ(refusing.resets.load(), 0);
  // Both halves of an empty packet are refused: a null pointer with a length, and a real pointer
  // with length 0.
  EXPECT_EQ(source_->PushData(nullptr, 4, 0, 0), kErrInvalidArg);
  uint8_t b = 0;
  EXPECT_EQ(source_->PushData(&b, 0, 0, 0), kErrInvalidArg);
  EXPECT_EQ(source_.Get()->Start(), kOk);
  // Starting a source that already runs is no error.
  EXPECT_EQ(source_.Get()->Start(), kOk);
  // Both identifiers give the same pointer.
  void* a = nullptr;
  void* t = nullptr;
  ASSERT_EQ(source_->QueryInterface(&IID_IBeamDockVideoSource, &a), kOk);
  ASSERT_EQ(source_->QueryInterface(&IID_IVideoTeeOutput, &t), kOk);
  EXPECT_EQ(a, t);
  // Each successful QueryInterface added a reference. If either stayed, the count in TearDown
  // would be off.
  static_cast<IWdNUnknown*>(a)->Release();
  static_cast<IWdNUnknown*>(t)->Release();
}

TEST_F(SourceFixture, WithoutAnchorFramesGoOutInOrderAndLateRendererGetsTheLast) {
  // No clock reference is set, so timestamps play no part: packet 2 is older than packet 1 and
  // packet 3 is far ahead, yet they go out in push order and no timer is set.
  source_->Start();
  Push(1, 100);
  Push(0, 0);  // decodes to nothing
  Push(2, 50);
  Push(3, 900000);
  // The adaptor may coalesce: the newest frame always arrives.
  auto last_id = [](RecordingInput* r) {
    auto d = r->Deliveries();
    // 0 means nothing has arrived; no frame carries it, because the plugin makes none for id 0.
    return d.empty() ? 0u : d.back().user_value;
  };
  ASSERT_TRUE(WaitFor([&] { return last_id(renderer_.Get()) == 3; }));
  EXPECT_EQ(TimerCalls(), 0u);
  auto late = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
  ASSERT_EQ(source_->AddOutput(late.Get()), kOk);
  ASSERT_EQ(late->count.load(), 1);  // at once, from AddOutput
  EXPECT_EQ(last_id(late.Get()), 3u);
  Push(4, 0);
  // Two deliveries: frame 3 from AddOutput and now frame 4.
  ASSERT_TRUE(WaitFor([&] { return late->count.load() == 2; }));
  source_->RemoveOutput(late.Get());
}

TEST_F(SourceFixture, PacingAgainstTheAnchor) {
  // The wait is the timestamp minus the source's clock, which is the anchor plus the local time
  // passed since it was set. For "ahead" that is 10500 - (10000 + 100) = 400. The subtraction is
  // modulo 2^32, so 0x100 - 0xFFFFFF00 gives 0x200, a short wait and not a huge one. A wait of
  // 1000 is still honoured while 5000 is treated as due now, so the bound lies between them.
  struct Case {
    const char* name;
    uint32_t anchor;
    uint32_t decode_after_ms;  // local time since the anchor when the frame is paced
    uint32_t timestamp;
    uint32_t want_timer;  // 0: delivered at once
  } cases[] = {
      {"ahead", 10000, 100, 10500, 400},
      {"not newer", 10000, 100, 10100, 0},
      {"behind", 10000, 100, 9000, 0},
      {"wrap at 2^32", 0xFFFFFF00u, 0, 0x100, 0x200},
      {"5 s ahead is due now", 10000, 0, 15000, 0},
      {"just inside the bound", 10000, 0, 11000, 1000},
  };
  source_->Start();
  // One renderer serves all cases, so the expected count runs on from case to case.
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting the reference anew restarts the elapsed time at the present g_now, which keeps the
    // cases independent of each other.
    source_->SetClockReference(c.anchor);
    // The clock moves before the push, so the worker already sees the final time when it paces the
    // frame.
    g_now += c.decode_after_ms;
    size_t timers = TimerCalls();
    Push(7, c.timestamp);
    if (c.want_timer) {
      ASSERT_TRUE(WaitFor([&] { return TimerCalls() == timers + 1; }));
      EXPECT_EQ(schedule_->Calls().back().due, c.want_timer);
      // The frame must still be held back here; only the timer may let it go.
      EXPECT_EQ(renderer_->count.load(), delivered);
      // Firing alone releases the frame although g_now has not moved, and the last check of the
      // loop shows that no second timer was set for it.
      ASSERT_TRUE(schedule_->FireLast());
    }
    ASSERT_TRUE(WaitFor([&] { return renderer_->count.load() == delivered + 1; }));
    ++delivered;
    EXPECT_EQ(TimerCalls(), timers + (c.want_timer ? 1 : 0));
  }
}

TEST_F(SourceFixture, MovedAnchorRetimesAndClearedAnchorReleases) {
  source_->Start();
  // g_now stays at 5000 throughout, so the source's clock equals the last reference and the first
  // wait is 1500 - 1000 = 500.
  source_->SetClockReference(1000);
  Push(1, 1500);
  ASSERT_TRUE(WaitFor([&] { return TimerCalls() == 1; }));
  EXPECT_EQ(schedule_->Calls()[0].due, 500u);
  source_->SetClockReference(1450);  // now 1450: 50 ms to go
  ASSERT_TRUE(WaitFor([&] { return TimerCalls() == 2; }));
  EXPECT_EQ(schedule_->Calls()[1].due, 50u);
  EXPECT_EQ(renderer_->count.load(), 0);
  // Without a reference the waiting frame is due immediately. It goes out although no timer fired,
  // and no third timer is set.
  source_->ClearClockReference();
  ASSERT_TRUE(WaitFor([&] { return renderer_->count.load() == 1; }));
  EXPECT_EQ(TimerCalls(), 2u);
}

TEST_F(SourceFixture, StopWhileWaitingDropsTheFrame) {
  source_->Start();
  source_->SetClockReference(0);
  Push(1, 800);
  ASSERT_TRUE(WaitFor([&] { return TimerCalls() == 1; }));
  // The worker is holding frame 1 for its timer at this point. Stop has to return without that
  // timer firing, and must not push the frame out on the way.
  EXPECT_EQ(source_->Stop(), kOk);
  EXPECT_EQ(renderer_->count.load(), 0);
  // A new worker carries on with what is queued.
  source_->ClearClockReference();
  // Pushed while no worker runs, so it stays queued until Start. With the reference cleared it
  // needs no timer.
  Push(2, 0);
  source_->Start();
  ASSERT_TRUE(WaitFor([&] { return renderer_->count.load() == 1; }));
}

TEST_F(SourceFixture, TeardownReleasesQueuedPacketsInOrder) {
  // The source is never started, so all five packets are still queued when its last reference
  // goes.
  for (uint32_t id = 1; id <= 5; ++id) Push(id, 0);
  source_.Reset();
  std::vector<uint32_t> want{1, 2, 3, 4, 5};
  // Read without the lock: no worker ever ran and the source is gone, so nothing else touches the
  // list.
  EXPECT_EQ(plugin_.released, want);
  EXPECT_EQ(plugin_.resets.load(), 1);
}

// The queue keeps its bound while nothing decodes, dropping to the newest key record.
TEST_F(SourceFixture, QueueBoundDropsToKeyRecords) {
  // The queue counters belong to the concrete class and not to the interface, hence the cast.
  auto* src = static_cast<CBeamDockVideoSource*>(source_.Get());
  const size_t cap = CBeamDockVideoSource::kMaxQueuedRecords;
  // Key records every 30, like a stream with a 30-frame GOP.
  for (uint32_t id = 1; id <= 10000; ++id) {
    // Key records are ids 1, 31, 61 and so on. The bound is checked after every push, so a passing
    // overshoot would be caught as well.
    Push(id, 0, (id - 1) % 30 == 0 ? kPacketKeyFlag : 0);
    ASSERT_LE(src->QueuedRecords(), cap);
  }
  // Each pushed record is either still queued or counted as dropped; none vanishes and none is
  // counted twice.
  EXPECT_EQ(src->DroppedRecords() + src->QueuedRecords(), 10000u);
  {
    std::lock_guard<std::mutex> l(plugin_.m);
    // A dropped record is handed back to the plugin exactly once, just as a decoded one has to be.
    EXPECT_EQ(plugin_.released.size(), src->DroppedRecords());
    // Dropped in order.
    for (size_t i = 1; i < plugin_.released.size(); ++i) {
      EXPECT_LT(plugin_.released[i - 1], plugin_.released[i]);
    }
  }
  // What is kept starts at a key record.
  source_->Start();
  ASSERT_TRUE(WaitFor([&] { return src->QueuedRecords() == 0; }));
  std::lock_guard<std::mutex> l(plugin_.m);
  ASSERT_FALSE(plugin_.transcoded.empty());
  // Ids count from 1, so a key record such as 61 gives (61 - 1) % 30 = 0.
  EXPECT_EQ((plugin_.transcoded.front() - 1) % 30, 0u);
}

TEST_F(SourceFixture, QueueWithoutKeyDropsUntilOne) {
  auto* src = static_cast<CBeamDockVideoSource*>(source_.Get());
  const uint32_t cap = CBeamDockVideoSource::kMaxQueuedRecords;
  Push(1, 0, kPacketKeyFlag);
  // One key record and cap - 1 others fill the queue exactly to its limit, and nothing is dropped
  // yet.
  for (uint32_t id = 2; id <= cap; ++id) Push(id, 0);
  EXPECT_EQ(src->DroppedRecords(), 0u);
  Push(cap + 1, 0);  // over the cap with only the head as key: dropped
  Push(cap + 2, 0);  // still waiting for a key record
  EXPECT_EQ(src->DroppedRecords(), 2u);
  EXPECT_EQ(src->QueuedRecords(), size_t(cap));
  Push(cap + 3, 0, kPacketKeyFlag);  // a key record supersedes the queue
  EXPECT_EQ(src->QueuedRecords(), 1u);
  // The two refused records plus the cap records that the new key record pushed out.
  EXPECT_EQ(src->DroppedRecords(), 2u + cap);
}

}  // namespace
}  // namespace Morvia

namespace Morvia {
namespace {

// The observer hears the anchored clock before each delivery, and nothing without an anchor.
TEST(SourceObserverTest, OnClockOnlyWhileAnchored) {
  struct Observer : IBeamDockVideoSourceObserver_RealTime {
    int32_t OnClock(uint32_t clock) override {
      // OnClock runs on the worker while the test reads the list, so both sides take the lock.
      std::lock_guard<std::mutex> l(m);
      clocks.push_back(clock);
      return 0;
    }
    std::mutex m;
    std::vector<uint32_t> clocks;
  } observer;
  int base = GetWdNObjectCount();
  g_now = 2000;
  SetEngineClock(&FakeNow);
  {
    // The order of these locals matters: they are destroyed in reverse, so the source goes before
    // the allocator, the schedule and the plugin it was given. The observer stands outside the
    // block and outlives them all.
    ScriptedPlugin plugin;
    auto schedule = ComPtr<FakeSchedule>::Adopt(FakeSchedule::Create());
    ComPtr<IVideoFrameAllocator> allocator;
    ASSERT_EQ(CreateVideoFrameAllocator(allocator.Receive()), kOk);
    ComPtr<IBeamDockVideoSource> source;
    ASSERT_EQ(CreateBeamDockVideoSource(&plugin, &observer, schedule.Get(), allocator.Get(),
                                        source.Receive()),
              kOk);
    auto r = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    source->AddOutput(r.Get());
    source->Start();
    // Sent before there is a reference, so this delivery must leave the observer's list empty.
    ScriptedPlugin::Packet p{1, 0};
    source->PushData(reinterpret_cast<uint8_t*>(&p), sizeof p, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return r->count.load() == 1; }));
    source->SetClockReference(500);
    g_now += 40;
    p = {2, 100};  // behind the clock: due at once
    source->PushData(reinterpret_cast<uint8_t*>(&p), sizeof p, 0, 0);
    ASSERT_TRUE(WaitFor([&] { return r->count.load() == 2; }));
    std::lock_guard<std::mutex> l(observer.m);
    ASSERT_EQ(observer.clocks.size(), 1u);
    // The reference of 500 plus the 40 ms that g_now moved since. The frame's own timestamp of 100
    // does not enter.
    EXPECT_EQ(observer.clocks[0], 540u);
  }
  SetEngineClock(nullptr);
  EXPECT_EQ(GetWdNObjectCount(), base);
}

// Calls back into the source from inside its callbacks. From the observer, on the worker: Stop
// ends the worker after that frame (which is not delivered) and a later Start runs it again; the
// last Release lets the source go there. A renderer answering the frame that AddOutput hands it
// at once (under the output lock) with RemoveOutput and AddOutput.
TEST(SourceObserverTest, CallsFromInsideTheSourceReturn) {
  struct Observer : IBeamDockVideoSourceObserver_RealTime {
    int32_t OnClock(uint32_t) override {
      if (on_clock) on_clock();
      return 0;
    }
    std::function<void()> on_clock;
  };
  enum Call { kStop, kLastRelease, kOutputsFromInsideAddOutput };
  for (Call call : {kStop, kLastRelease, kOutputsFromInsideAddOutput}) {
    SCOPED_TRACE(int(call));
    const int base = GetWdNObjectCount();
    g_now = 2000;
    SetEngineClock(&FakeNow);
    Observer observer;
    ScriptedPlugin plugin;
    auto schedule = ComPtr<FakeSchedule>::Adopt(FakeSchedule::Create());
    ComPtr<IVideoFrameAllocator> allocator;
    ASSERT_EQ(CreateVideoFrameAllocator(allocator.Receive()), kOk);
    // A plain pointer, because one case hands its only reference to the observer and a smart
    // pointer would release it again.
    IBeamDockVideoSource* source = nullptr;
    ASSERT_EQ(CreateBeamDockVideoSource(&plugin, &observer, schedule.Get(), allocator.Get(),
                                        &source),
              kOk);
    auto r = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
    ASSERT_EQ(source->AddOutput(r.Get()), kOk);
    source->SetClockReference(500);  // every frame is behind the clock: due at once
    std::atomic<int> clocks{0};
    // Carries the last reference from the test thread to the worker. The exchange takes it out in
    // one step, so it is released once however often the observer is called.
    std::atomic<IBeamDockVideoSource*> given{nullptr};
    observer.on_clock = [&] {
      ++clocks;
      // Only the first call stops the source; otherwise the frame sent after the restart would be
      // stopped as well.
      if (call == kStop && clocks == 1) {
        EXPECT_EQ(source->Stop(), kOk);
      }
      if (call == kLastRelease) {
        if (IBeamDockVideoSource* mine = given.exchange(nullptr)) mine->Release();
      }
    };
    // Takes the target as a parameter because source is already null when the last-release case
    // pushes its second packet.
    auto push = [&](uint32_t id, IBeamDockVideoSource* to) {
      ScriptedPlugin::Packet p{id, 0};
      to->PushData(reinterpret_cast<uint8_t*>(&p), sizeof p, 0, 0);
    };
    test::RunBounded("source", [&] {
      ASSERT_EQ(source->Start(), kOk);
      push(1, source);
      switch (call) {
        case kStop:
          ASSERT_TRUE(WaitFor([&] { return clocks.load() == 1; }));
          // The observer is called before the delivery, so a short wait gives a wrongly delivered
          // frame time to show up.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          EXPECT_EQ(r->count.load(), 0) << "the stopped frame is not delivered";
          ASSERT_EQ(source->Start(), kOk);
          push(2, source);
          EXPECT_TRUE(WaitFor([&] { return r->count.load() == 1; }));
          break;
        case kLastRelease: {
          // given is still null for frame 1, so its observer call releases nothing and the source
          // lives on.
          ASSERT_TRUE(WaitFor([&] { return r->count.load() == 1; }));
          IBeamDockVideoSource* held = source;
          given = source;
          // Cleared before the push, since the reference now belongs to the worker and the cleanup
          // below must not release it again.
          source = nullptr;
          push(2, held);  // its frame is the one whose observer call lets the source go
          EXPECT_TRUE(WaitFor([&] { return given.load() == nullptr; }));
          break;
        }
        case kOutputsFromInsideAddOutput: {
          ASSERT_TRUE(WaitFor([&] { return r->count.load() == 1; }));
          auto late = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
          auto other = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
          late->hook = [&](IVideoFrame*) {
            // The renderer takes itself off while AddOutput is still handing it the frame. Both
            // calls have to return from inside that delivery.
            EXPECT_EQ(source->RemoveOutput(late.Get()), kOk);
            EXPECT_EQ(source->AddOutput(other.Get()), kOk);
          };
          ASSERT_EQ(source->AddOutput(late.Get()), kOk);
          EXPECT_EQ(late->count.load(), 1);
          EXPECT_EQ(other->count.load(), 1) << "added inside, it is shown the picture too";
          push(2, source);
          EXPECT_TRUE(WaitFor([&] { return other->count.load() == 2; }));
          // late was removed within its own first delivery, so frame 2 reaches only the renderer
          // it added.
          EXPECT_EQ(late->count.load(), 1);
          source->RemoveOutput(other.Get());
          break;
        }
      }
    });
    // Null after the last-release case, where the worker has already dropped the reference.
    if (source) source->Release();
    r.Reset();
    schedule.Reset();
    allocator.Reset();
    SetEngineClock(nullptr);
    EXPECT_EQ(test::SettledObjectCount(base), base);
  }
}

}  // namespace
}  // namespace Morvia
