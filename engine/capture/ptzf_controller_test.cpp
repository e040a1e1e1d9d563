/*
 * Drives the pan, tilt, magnification and focus controllers against a recording camera, with a
 * clock and timers that the tests move by hand. The controller's worker thread stays real, so a
 * test advances the fake time, then polls until the expected camera calls have arrived. To show
 * that nothing more was sent, it sleeps briefly in real time and compares the exact count.
 * Time-outs, step periods and command spacing are thus checked in fake milliseconds, while queue
 * order is checked by blocking the worker inside the camera.
 */
#include "engine/capture/ptzf_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_test_support.h"

namespace Morvia {
namespace {

// Not reset between tests, so checks compare differences of times and not absolute values.
std::atomic<uint32_t> g_ptzf_now{1000};
uint32_t PtzfFakeNow() { return g_ptzf_now.load(); }
std::atomic<uint32_t> g_ptzf_slept{0};
// Runs in place of a real wait and moves the clock by the same amount, so a wait shows up in the
// times the camera records.
void PtzfFakeSleep(uint32_t ms) {
  g_ptzf_slept += ms;
  g_ptzf_now += ms;
}

// Timers that fire only when the test advances the fake clock.
class ManualSchedule final : public CWdNUnknown, public ITimeSchedule {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetTimer(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink,
                   TimerHandle* out) override {
    // The controller may arm or kill timers on its worker thread while the test thread is inside
    // Advance.
    std::lock_guard<std::mutex> l(m_);
    TimerHandle h = next_++;
    // The sink is kept as a plain pointer without a reference, so its owner must kill the timer
    // before the sink goes away.
    timers_[h] = {g_ptzf_now + due_ms, due_ms, periodic, sink};
    *out = h;
    return kOk;
  }
  int32_t KillTimer(TimerHandle handle) override {
    std::lock_guard<std::mutex> l(m_);
    // Erasing a handle that is absent does nothing, so killing a one-shot timer that has already
    // fired still returns kOk.
    timers_.erase(handle);
    return kOk;
  }
  // Moves the clock by ms, firing what falls due in order.
  void Advance(uint32_t ms) {
    const uint32_t end = g_ptzf_now + ms;
    for (;;) {
      ITimeScheduleSink* sink = nullptr;
      {
        std::lock_guard<std::mutex> l(m_);
        auto next = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          // The signed difference keeps the order right when the 32-bit clock wraps. With end at
          // 1400, a timer due at 1500 gives 100 and stays armed. On equal due times the strict
          // comparison keeps the lower handle, the one set first.
          if (int32_t(it->second.due - end) <= 0 &&
              (next == timers_.end() || int32_t(it->second.due - next->second.due) < 0)) {
            next = it;
          }
        }
        if (next == timers_.end()) break;
        // A fake sleep on the worker may already have pushed the clock past this due time; the
        // maximum keeps it from being set back.
        g_ptzf_now = std::max<uint32_t>(g_ptzf_now, next->second.due);
        sink = next->second.sink;
        if (next->second.periodic) {
          // Counts from the due time, not from the current clock, so a 20 ms timer just armed
          // fires five times in an advance of 100. The period must not be zero, or the timer would
          // stay due and this loop would not end unless the timer is killed.
          next->second.due += next->second.period;
        } else {
          timers_.erase(next);
        }
      }
      // Called after m_ is released, because a callback that sets or kills a timer takes the same
      // non-recursive mutex.
      sink->OnTimer();
    }
    g_ptzf_now = end;
  }
  // One-shot timers leave the map as they fire, so zero means that nothing is pending.
  size_t Armed() {
    std::lock_guard<std::mutex> l(m_);
    return timers_.size();
  }

 private:
  // due is a point on the fake clock, while period is a length and is read for periodic timers
  // only.
  struct Timer {
    uint32_t due, period;
    bool periodic;
    ITimeScheduleSink* sink;
  };
  std::mutex m_;
  std::map<TimerHandle, Timer> timers_;
  // Starts at 1 so that 0 is not handed out as the first handle; the controller's own handle
  // fields start at 0.
  TimerHandle next_ = 1;
};

// A camera that records every Set and may hold the caller until released.
class RecordingCamera final : public CWdNUnknown, public IVideoCameraPTZF {
 public:
  struct Call {
    int property, value;
    uint32_t time;
  };
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (iid && out && *iid == IID_IVideoCameraPTZF) {
      return WdNGetInterface(static_cast<IVideoCameraPTZF*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Get(int property, int* value) override {
    std::lock_guard<std::mutex> l(m_);
    auto it = values_.find(property);
    // Relative properties have no stored value, so reading one fails even when its range is
    // offered.
    if (it == values_.end()) return kErrFail;
    *value = it->second;
    return kOk;
  }
  int32_t Set(int property, int value) override {
    std::unique_lock<std::mutex> l(m_);
    // Waiting gives up m_, so the test can still read the calls and lift the hold. The call is
    // recorded after the wait, with the clock value at that moment.
    cv_.wait(l, [&] { return !hold_; });
    calls_.push_back({property, value, g_ptzf_now.load()});
    if (values_.count(property)) values_[property] = value;
    return kOk;
  }
  int32_t GetRange(int property, int* min, int* max, int* step, int* def) override {
    std::lock_guard<std::mutex> l(m_);
    auto it = ranges_.find(property);
    if (it == ranges_.end()) return kErrFail;
    if (min) *min = it->second[0];
    if (max) *max = it->second[1];
    if (step) *step = it->second[2];
    // The default reported is simply the minimum; Offer has no parameter for another one.
    if (def) *def = it->second[0];
    return kOk;
  }
  // Takes no lock, so offer the properties before a controller starts using the camera.
  void Offer(int property, int min, int max, int step, int value = 0) {
    ranges_[property] = {min, max, step};
    // Depends on the absolute properties being numbered up to kPtzfFocus and the relative ones
    // above it.
    if (property <= kPtzfFocus) values_[property] = value;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  size_t CallCount() { return Calls().size(); }
  int Value(int property) {
    std::lock_guard<std::mutex> l(m_);
    // Ask only for an offered absolute property: the lookup would insert a missing one as 0, and
    // Get would then succeed for it.
    return values_[property];
  }
  void Hold(bool hold) {
    std::lock_guard<std::mutex> l(m_);
    hold_ = hold;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::map<int, std::array<int, 3>> ranges_;
  std::map<int, int> values_;
  std::vector<Call> calls_;
};

// Holds one reference each to the schedule and the camera, and gives both to the controller
// through Create.
class PtzfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEngineClock(&PtzfFakeNow);
    schedule_ = new ManualSchedule();
    schedule_->AddRef();
    camera_ = new RecordingCamera();
    camera_->AddRef();
    g_ptzf_slept = 0;
  }
  void TearDown() override {
    // The controller goes first, because its final release joins the worker, which may still use
    // the camera, the schedule and the fake clock.
    controller_.Reset();
    camera_->Release();
    schedule_->Release();
    SetEngineClock(nullptr);
  }
  int32_t Create() {
    PtzfEnvironment env{schedule_, &PtzfFakeSleep};
    return CreatePTZFControllorWith(camera_->PrimaryUnknown(), env, controller_.Receive());
  }
  // Checks a lower bound only; a test that must rule out extra calls settles and then compares the
  // count.
  bool CallsReach(size_t n) {
    return test::WaitFor([&] { return camera_->CallCount() >= n; });
  }
  // Waits until the worker is idle: queue drained and no pending tick.
  void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  ManualSchedule* schedule_ = nullptr;
  RecordingCamera* camera_ = nullptr;
  ComPtr<IPTZFControllor> controller_;
};

TEST_F(PtzfTest, RelativeMotionStopsWhenNotRenewed) {
  camera_->Offer(kPtzfPanRelative, -1, 1, 1);
  ASSERT_EQ(Create(), kOk);
  // The three axes that are not offered start as true, so the check also proves that the call
  // writes them.
  bool pan = false, tilt = true, zoom = true, focus = true;
  controller_->GetSupportedAxes(&pan, &tilt, &zoom, &focus);
  EXPECT_TRUE(pan);
  EXPECT_FALSE(tilt || zoom || focus);
  EXPECT_EQ(controller_->KeepMoving(-1, 0, 0, 0), kUnchanged);  // nothing started yet
  ASSERT_EQ(controller_->StartMove(-1, 0, 0, 0, 500), kOk);
  ASSERT_TRUE(CallsReach(1));
  EXPECT_EQ(camera_->Calls()[0].property, kPtzfPanRelative);
  EXPECT_EQ(camera_->Calls()[0].value, -1);
  schedule_->Advance(400);
  ASSERT_EQ(controller_->KeepMoving(-1, 0, 0, 0), kOk);
  // The worker must take the renewal before the clock moves on, or the original deadline at 500 ms
  // would fire in the next advance.
  Settle();
  schedule_->Advance(400);  // 800 ms after the start, 400 after the renewal
  Settle();
  // A renewal moves the deadline without sending anything to the camera.
  EXPECT_EQ(camera_->CallCount(), 1u);
  // The renewal at 400 ms set the deadline to 900 ms, which this advance reaches; the stop arrives
  // as a relative value of 0.
  schedule_->Advance(100);
  ASSERT_TRUE(CallsReach(2));
  EXPECT_EQ(camera_->Calls()[1].value, 0);
  // A stop with other directions than the current ones does nothing.
  ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 1000), kOk);
  ASSERT_TRUE(CallsReach(3));
  ASSERT_EQ(controller_->StopMove(-1, 0, 0, 0), kOk);
  Settle();
  EXPECT_EQ(camera_->CallCount(), 3u);
  ASSERT_EQ(controller_->StopMove(1, 0, 0, 0), kOk);
  ASSERT_TRUE(CallsReach(4));
  EXPECT_EQ(camera_->Calls()[3].value, 0);
}

TEST_F(PtzfTest, RelativeCommandsKeepFiftyMillisecondsApart) {
  camera_->Offer(kPtzfPanRelative, -1, 1, 1);
  ASSERT_EQ(Create(), kOk);
  ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 1000), kOk);
  ASSERT_TRUE(CallsReach(1));
  schedule_->Advance(10);
  ASSERT_EQ(controller_->StopMove(1, 0, 0, 0), kOk);
  ASSERT_TRUE(CallsReach(2));
  // The stop comes 10 ms after the start, so the worker waits out the other 40 of the 50 ms
  // interval.
  EXPECT_EQ(g_ptzf_slept.load(), 40u);
  const auto calls = camera_->Calls();
  EXPECT_EQ(calls[1].time - calls[0].time, 50u);
}

TEST_F(PtzfTest, SecondStartOutlivesTheFirstTimeout) {
  camera_->Offer(kPtzfPanRelative, -1, 1, 1);
  ASSERT_EQ(Create(), kOk);
  ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 500), kOk);
  ASSERT_TRUE(CallsReach(1));
  schedule_->Advance(300);
  ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 1000), kOk);
  ASSERT_TRUE(CallsReach(2));
  // Now at 600 ms. The first deadline was 500, the second is 300 + 1000 = 1300, reached by the 700
  // ms advance below.
  schedule_->Advance(300);  // past the first time-out
  Settle();
  for (const auto& c : camera_->Calls()) EXPECT_EQ(c.value, 1);
  schedule_->Advance(700);
  ASSERT_TRUE(CallsReach(3));
  EXPECT_EQ(camera_->Calls().back().value, 0);
}

// The first motion's time-out fires while the second start waits in the queue: by the time it
// is taken, it belongs to a motion that is gone, and stops nothing.
TEST_F(PtzfTest, StaleTimeoutStopsNothing) {
  camera_->Offer(kPtzfPanRelative, -1, 1, 1);
  ASSERT_EQ(Create(), kOk);
  camera_->Hold(true);
  ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 500), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker waits in the camera
  ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 1000), kOk);
  schedule_->Advance(500);  // the first time-out fires and queues behind the second start
  camera_->Hold(false);
  ASSERT_TRUE(CallsReach(2));
  Settle();
  for (const auto& c : camera_->Calls()) EXPECT_EQ(c.value, 1);
  // The discarded time-out must not disarm the second motion, whose own deadline still ends it.
  schedule_->Advance(1000);
  ASSERT_TRUE(CallsReach(3));
  EXPECT_EQ(camera_->Calls().back().value, 0);
}

TEST_F(PtzfTest, KubiInvertsTiltAndProbesRelativeOnly) {
  camera_->Offer(kPtzfTiltRelative, -1, 1, 1);
  camera_->Offer(kPtzfPan, 0, 100, 1, 50);  // absolute only: not used by the stand
  PtzfEnvironment env{schedule_, &PtzfFakeSleep};
  auto* c = new CPTZFControllorKUBI();
  c->CWdNUnknown::AddRef();
  ASSERT_TRUE(c->Init(camera_, env));
  int modes[4];
  c->GetAxisModes(modes);
  // The stand's permissions are 2, relative motion only, so the absolute pan range is ignored
  // although the camera offers it.
  EXPECT_EQ(modes[0], kAxisUnsupported);
  EXPECT_EQ(modes[1], kAxisRelative);
  EXPECT_EQ(c->GetStepPeriod(), 125u);
  ComPtr<IKUBIPTZFControllor> kubi;
  ASSERT_EQ(c->QueryInterface(&IID_IKUBIPTZFControllor, kubi.ReceiveVoid()), kOk);
  kubi->SetTiltInverted(1);
  ASSERT_EQ(c->StartMove(0, 1, 0, 0, 1000), kOk);
  ASSERT_TRUE(CallsReach(1));
  EXPECT_EQ(camera_->Calls()[0].property, kPtzfTiltRelative);
  EXPECT_EQ(camera_->Calls()[0].value, -1);
  // Drops the extra interface reference so that the Release below is the last one and ends the
  // controller inside the test.
  kubi.Reset();
  c->CWdNUnknown::Release();
}

TEST_F(PtzfTest, AbsoluteAxesStepEveryPeriodUntilTheTimeout) {
  camera_->Offer(kPtzfZoom, 0, 100, 10, 0);
  camera_->Offer(kPtzfTilt, 0, 100, 5, 50);
  ASSERT_EQ(Create(), kOk);
  ASSERT_EQ(controller_->StartMove(0, -1, 1, 0, 1000), kOk);
  ASSERT_TRUE(CallsReach(2));  // the first step runs at once
  EXPECT_EQ(camera_->Value(kPtzfZoom), 10);
  EXPECT_EQ(camera_->Value(kPtzfTilt), 55);  // tilt is reversed
  // Wait for the calls of one tick before advancing again: the timer callback only sets a flag, so
  // two quick ticks could merge into one step.
  for (int tick = 1; tick <= 12; ++tick) {
    schedule_->Advance(20);
    ASSERT_TRUE(CallsReach(size_t(2 + 2 * tick))) << tick;
  }
  // Steps of 10 reach 100 at tick 9, as do the tilt steps of 5 from 55. The later ticks still send
  // a call per axis, with the value held at the limit.
  EXPECT_EQ(camera_->Value(kPtzfZoom), 100);  // capped at the maximum
  EXPECT_EQ(camera_->Value(kPtzfTilt), 100);
  schedule_->Advance(1000);
  Settle();
  // Taken after settling and not compared with a fixed number, since ticks fired within one large
  // advance may merge.
  const size_t calls = camera_->CallCount();
  schedule_->Advance(100);
  Settle();
  EXPECT_EQ(camera_->CallCount(), calls);  // stopped by the time-out
  // Both the time-out and the periodic step timer must be gone.
  EXPECT_EQ(schedule_->Armed(), 0u);
}

TEST_F(PtzfTest, QueueIsBoundedAndRenewalsReplaceEachOther) {
  camera_->Offer(kPtzfPanRelative, -1, 1, 1);
  ASSERT_EQ(Create(), kOk);
  camera_->Hold(true);
  ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 100000), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker waits in the camera
  // Queues 63 starts behind the one the worker is blocked on. The 500 renewals then share the one
  // remaining slot, which makes 64, so the next start is refused.
  for (size_t i = 0; i + 1 < CPTZFControllor::kMaxQueued; ++i) {
    ASSERT_EQ(controller_->StartMove(1, 0, 0, 0, 100000), kOk) << i;
  }
  for (int i = 0; i < 500; ++i) ASSERT_EQ(controller_->KeepMoving(1, 0, 0, 0), kOk) << i;
  EXPECT_EQ(controller_->StartMove(1, 0, 0, 0, 100000), kErrFail);
  // The worker must get out of the camera call, or the join during TearDown would not finish.
  camera_->Hold(false);
}

TEST_F(PtzfTest, CameraSpecificVariants) {
  // Pan and tilt through the pan property with encoded values; focus is never used.
  camera_->Offer(kPtzfPanRelative, -1, 1, 1);
  camera_->Offer(kPtzfTiltRelative, -1, 1, 1);
  camera_->Offer(kPtzfZoomRelative, -1, 1, 1);
  camera_->Offer(kPtzfFocusRelative, -1, 1, 1);
  PtzfEnvironment env{schedule_, &PtzfFakeSleep};
  {
    // Built directly and not through the factory, to pick the variant and read its axis modes.
    auto* c = new CPTZFControllor_vid_04b4_pid_00fa();
    c->CWdNUnknown::AddRef();
    ASSERT_TRUE(c->Init(camera_, env));
    int modes[4];
    c->GetAxisModes(modes);
    EXPECT_EQ(modes[3], kAxisUnsupported);
    ASSERT_EQ(c->StartMove(0, -1, 0, 0, 1000), kOk);
    ASSERT_TRUE(CallsReach(3));
    const auto calls = camera_->Calls();
    EXPECT_EQ(calls[0].property, kPtzfPanRelative);
    EXPECT_EQ(calls[0].value, 416);  // pan: stop
    EXPECT_EQ(calls[1].property, kPtzfZoomRelative);
    EXPECT_EQ(calls[1].value, 0);
    EXPECT_EQ(calls[2].property, kPtzfPanRelative);
    EXPECT_EQ(calls[2].value, 320);  // tilt negative
    c->CWdNUnknown::Release();
  }
  // Coarse absolute magnification over 48..2544 and reversed relative pan.
  RecordingCamera* cam2 = new RecordingCamera();
  cam2->AddRef();
  cam2->Offer(kPtzfZoom, 48, 2544, 1, 100);
  // Relative magnification is offered too, but this variant permits only absolute steps on axis 2,
  // so the mode checked below must be absolute.
  cam2->Offer(kPtzfZoomRelative, -1, 1, 1);
  cam2->Offer(kPtzfPanRelative, -1, 1, 1);
  {
    auto* c = new CPTZFControllor_vid_2574_pid_0900();
    c->CWdNUnknown::AddRef();
    ASSERT_TRUE(c->Init(cam2, env));
    int modes[4];
    c->GetAxisModes(modes);
    EXPECT_EQ(modes[2], kAxisAbsolute);
    ASSERT_EQ(c->StartMove(1, 0, 1, 0, 1000), kOk);
    ASSERT_TRUE(test::WaitFor([&] { return cam2->CallCount() >= 2; }));
    // Reading the pan call at index 0 relies on relative axes being sent before the absolute step.
    EXPECT_EQ(cam2->Calls()[0].value, -1);  // pan positive goes as -1
    // The integer division 2496 / 250 gives 9, used in place of the step of 1 that the camera
    // reports.
    EXPECT_EQ(cam2->Value(kPtzfZoom), 109);  // 100 + (2544 - 48) / 250
    c->CWdNUnknown::Release();
  }
  cam2->Release();
  // A magnification range of exactly 100..500 is cut to 270.
  RecordingCamera* cam3 = new RecordingCamera();
  cam3->AddRef();
  cam3->Offer(kPtzfZoom, 100, 500, 1, 100);
  {
    auto* c = new CPTZFControllor_vid_046d_pid_0837();
    c->CWdNUnknown::AddRef();
    ASSERT_TRUE(c->Init(cam3, env));
    // No motion is needed, as the limit is already in place once Init has probed the camera.
    EXPECT_EQ(c->range(2).max, 270);
    c->CWdNUnknown::Release();
  }
  cam3->Release();
}

TEST_F(PtzfTest, CreationChecks) {
  ComPtr<IPTZFControllor> c;
  EXPECT_EQ(CreatePTZFControllor(nullptr, c.Receive()), kErrInvalidArg);
  // With nothing offered, GetRange fails for every property, so creation is refused.
  EXPECT_EQ(Create(), kErrFail);  // a camera that offers no axis
  auto* input = test::RecordingInput::Create();
  EXPECT_EQ(CreatePTZFControllor(input->PrimaryUnknown(), c.Receive()), kErrFail);  // no camera interface
  input->Release();
}

}  // namespace
}  // namespace Morvia
