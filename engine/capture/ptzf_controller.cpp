/*
 * Turns held directions into camera motor commands. StartMove, KeepMoving and StopMove only queue
 * a command, and one worker thread carries them out in order, so a slow camera does not hold up
 * the caller. Timer callbacks do as little: they queue a time-out or set tick_. Relative axes are
 * given a direction once and run until they are sent 0, while absolute axes move one step per
 * tick. lock_ guards what the threads share, such as the queue and the flags; dirs_, sequence_ and
 * the timers belong to the worker. The creation functions at the end choose the class for the
 * camera.
 */
#include "engine/capture/ptzf_controller.h"

#include <algorithm>
#include <new>
#include <thread>

#include "engine/core/engine_iids.h"
#include "engine/core/shared_registry.h"

namespace Morvia {
namespace {

// Compares signs only: {5, 0, 0, 0} equals {1, 0, 0, 0} but not {-1, 0, 0, 0}.
bool SameDirs(const int8_t a[4], const int8_t b[4]) {
  for (int i = 0; i < 4; ++i) {
    if ((a[i] > 0) != (b[i] > 0) || (a[i] < 0) != (b[i] < 0)) return false;
  }
  return true;
}

int Sign(int8_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

void SleepReal(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// ---- CPTZFControllor ----

bool CPTZFControllor::Init(IVideoCameraPTZF* camera, const PtzfEnvironment& env) {
  // The controller holds its own reference to the camera until its destructor. The sinks must be
  // set before a timer can be armed, which first happens on the worker.
  camera_ = camera;
  camera_->AddRef();
  env_ = env;
  if (!env_.sleep_ms) env_.sleep_ms = &SleepReal;
  timeout_sink_.Set(&CPTZFControllor::OnTimeout, this);
  step_sink_.Set(&CPTZFControllor::OnStepTick, this);
  return ProbeAxes();
}

CPTZFControllor::~CPTZFControllor() {
  if (camera_) camera_->Release();
}

// The order matters. The join happens outside lock_, because the worker needs that lock to see
// stop_. The schedule is given back only after the join, because the worker cancels its timers
// through it on the way out.
void CPTZFControllor::FinalRelease() {
  {
    CAutoLock<CCritSec> l(lock_);
    stop_ = true;
    wake_.Broadcast();
  }
  worker_.Join();
  if (schedule_slot_) SharedResourceRegistry::Instance().ReleaseTimeSchedule(schedule_slot_);
  schedule_slot_ = nullptr;
  schedule_ = nullptr;
}

int32_t CPTZFControllor::QueryInterface(const WdNIID* iid, void** out) {
  if (iid && out && *iid == IID_IPTZFControllor) {
    return WdNGetInterface(static_cast<IPTZFControllor*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// The worker and the schedule are set up by the first StartMove, so a controller that never moves
// costs no thread.
bool CPTZFControllor::EnsureWorker() {
  CAutoLock<CCritSec> l(lock_);
  if (running_) return true;
  if (!schedule_) {
    // A schedule passed in through the environment stays its owner's: schedule_slot_ remains null,
    // so FinalRelease does not release it.
    if (env_.schedule) {
      schedule_ = env_.schedule;
    } else {
      schedule_slot_ = SharedResourceRegistry::Instance().AcquireTimeSchedule();
      if (!schedule_slot_ || !*schedule_slot_) {
        if (schedule_slot_) SharedResourceRegistry::Instance().ReleaseTimeSchedule(schedule_slot_);
        schedule_slot_ = nullptr;
        return false;
      }
      schedule_ = *schedule_slot_;
    }
  }
  stop_ = false;
  if (!worker_.Start(&CPTZFControllor::WorkerMain, this)) return false;
  running_ = true;
  return true;
}

int32_t CPTZFControllor::Queue(const Command& c) {
  CAutoLock<CCritSec> l(lock_);
  if (c.type == kCmdRenew) {
    // A renew only re-arms the time-out: a newer one makes a queued one pointless.
    for (auto& q : queue_) {
      if (q.type == kCmdRenew) {
        q = c;
        return kOk;
      }
    }
  }
  // Callers may press faster than a slow camera answers: the queue stays bounded. Time-outs come
  // one per start from our own timer and always get in, so a motion always ends.
  if (c.type != kCmdTimeout && queue_.size() >= kMaxQueued) return kErrFail;
  queue_.push_back(c);
  wake_.Signal();
  return kOk;
}

int32_t CPTZFControllor::StartMove(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus,
                                   int timeout_ms) {
  if (!EnsureWorker()) return kErrFail;
  // The sequence stays 0 here; the worker numbers a start when it processes it.
  Command c{kCmdStart, {pan, tilt, zoom, focus}, 0, timeout_ms};
  return Queue(c);
}

int32_t CPTZFControllor::KeepMoving(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus) {
  {
    CAutoLock<CCritSec> l(lock_);
    // Without a worker nothing has been started, so there is nothing to renew.
    if (!running_) return kUnchanged;
  }
  return Queue(Command{kCmdRenew, {pan, tilt, zoom, focus}, 0, 0});
}

int32_t CPTZFControllor::StopMove(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus) {
  {
    CAutoLock<CCritSec> l(lock_);
    if (!running_) return kUnchanged;
  }
  return Queue(Command{kCmdStop, {pan, tilt, zoom, focus}, 0, 0});
}

int32_t CPTZFControllor::GetSupportedAxes(bool* pan, bool* tilt, bool* zoom, bool* focus) {
  int modes[4];
  GetAxisModes(modes);
  bool* outs[4] = {pan, tilt, zoom, focus};
  for (int i = 0; i < 4; ++i) {
    // A caller may pass null for axes it does not care about.
    if (outs[i]) *outs[i] = modes[i] != kAxisUnsupported;
  }
  return kOk;
}

void CPTZFControllor::WorkerMain(void* self) { static_cast<CPTZFControllor*>(self)->WorkerLoop(); }

// Commands go before ticks: tick_ stays set while the queue has entries and is used once the queue
// is empty. Being a flag, it merges ticks that arrive during a slow camera call into one step.
// Camera calls run outside lock_, so callers can queue meanwhile.
void CPTZFControllor::WorkerLoop() {
  for (;;) {
    Command c{};
    bool have_command = false;
    {
      CAutoLock<CCritSec> l(lock_);
      while (!stop_ && queue_.empty() && !tick_) wake_.Wait(lock_);
      // Commands still queued at this point are dropped.
      if (stop_) break;
      if (!queue_.empty()) {
        c = queue_.front();
        queue_.pop_front();
        have_command = true;
      } else {
        tick_ = false;
      }
    }
    if (have_command) {
      Process(c);
    } else if (AnyAbsoluteMoving()) {
      StepAbsoluteAxes(dirs_);
    }
  }
  CancelTimer(&timeout_timer_);
  CancelTimer(&step_timer_);
}

bool CPTZFControllor::AnyAbsoluteMoving() {
  int modes[4];
  GetAxisModes(modes);
  for (int i = 0; i < 4; ++i) {
    if (modes[i] == kAxisAbsolute && dirs_[i] != 0) return true;
  }
  return false;
}

void CPTZFControllor::CancelTimer(TimerHandle* handle) {
  // A handle of 0 means no timer, so cancelling twice does no harm.
  if (*handle && schedule_) schedule_->KillTimer(*handle);
  *handle = 0;
}

void CPTZFControllor::ArmTimeout(uint32_t ms) {
  // Replaces the running time-out, so at most one is pending; the new one fires once.
  CancelTimer(&timeout_timer_);
  schedule_->SetTimer(ms, false, &timeout_sink_, &timeout_timer_);
}

void CPTZFControllor::Process(const Command& c) {
  switch (c.type) {
    case kCmdStart: {
      CancelTimer(&timeout_timer_);
      // Separates this motion from earlier ones. If the time-out of start 1 is queued behind start
      // 2, it carries 1 while sequence_ is already 2, and it is ignored instead of stopping the
      // new motion.
      ++sequence_;
      {
        // OnTimeout reads this copy from outside the worker, hence the lock.
        CAutoLock<CCritSec> l(lock_);
        expected_sequence_ = sequence_;
      }
      // A negative time-out counts as 0.
      timeout_ms_ = uint32_t(std::max(c.value, 0));
      ArmTimeout(timeout_ms_);
      std::copy(c.dirs, c.dirs + 4, dirs_);
      ApplyRelative();
      if (AnyAbsoluteMoving()) {
        CancelTimer(&step_timer_);
        schedule_->SetTimer(GetStepPeriod(), true, &step_sink_, &step_timer_);
        CAutoLock<CCritSec> l(lock_);
        // Takes the first step at once instead of one period later.
        tick_ = true;
      }
      break;
    }
    case kCmdRenew:
      // A renew carries no duration of its own: the one given at the start is used again.
      if (SameDirs(c.dirs, dirs_)) ArmTimeout(timeout_ms_);
      break;
    case kCmdStop:
      // A stop for other directions is ignored, so a late release of one button does not end the
      // motion of the next.
      if (SameDirs(c.dirs, dirs_)) FullStop();
      break;
    case kCmdTimeout:
      if (c.sequence == sequence_) FullStop();
      break;
  }
}

// Relative axes need an explicit 0 to stop, which ApplyRelative sends now that dirs_ is cleared.
// Absolute axes stop simply because no further step is made.
void CPTZFControllor::FullStop() {
  CancelTimer(&timeout_timer_);
  CancelTimer(&step_timer_);
  std::fill(dirs_, dirs_ + 4, int8_t(0));
  ApplyRelative();
  CAutoLock<CCritSec> l(lock_);
  tick_ = false;
}

void CPTZFControllor::ApplyRelative() {
  int modes[4];
  GetAxisModes(modes);
  // A camera with absolute axes only must not wait for the relative interval.
  if (std::none_of(modes, modes + 4, [](int m) { return m == kAxisRelative; })) return;
  const uint32_t interval = GetRelativeInterval();
  if (interval != 0) {
    if (has_last_relative_) {
      // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives 32.
      // With an interval of 100 and 30 ms passed, the worker sleeps for 70.
      uint32_t since = timeGetTime() - last_relative_ms_;
      if (since < interval) env_.sleep_ms(interval - since);
    }
  }
  ApplyRelativeAxes(dirs_);
  has_last_relative_ = true;
  // Taken after the camera calls, so the interval counts from their end.
  last_relative_ms_ = timeGetTime();
}

void CPTZFControllor::OnTimeout(void* self) {
  auto* c = static_cast<CPTZFControllor*>(self);
  uint32_t expected;
  {
    CAutoLock<CCritSec> l(c->lock_);
    expected = c->expected_sequence_;
  }
  c->Queue(Command{kCmdTimeout, {}, expected, 0});
}

void CPTZFControllor::OnStepTick(void* self) {
  auto* c = static_cast<CPTZFControllor*>(self);
  CAutoLock<CCritSec> l(c->lock_);
  c->tick_ = true;
  c->wake_.Signal();
}

// ---- CPTZFControllorStandard ----

bool CPTZFControllorStandard::ProbeStandard() {
  // Relative control is preferred; absolute control is tried when the relative property is not
  // permitted or gives no range. Bit 2 of the permissions allows the first and bit 1 the second.
  // An axis with neither stays unsupported, and the probe succeeds if at least one axis works.
  bool any = false;
  for (int axis = 0; axis < 4; ++axis) {
    modes_[axis] = kAxisUnsupported;
    int perms = AxisPermissions(axis);
    PtzfAxisRange r;
    if ((perms & 2) &&
        camera_->GetRange(kPtzfPanRelative + axis, &r.min, &r.max, &r.step, &r.def) >= 0) {
      modes_[axis] = kAxisRelative;
    } else if ((perms & 1) &&
               camera_->GetRange(kPtzfPan + axis, &r.min, &r.max, &r.step, &r.def) >= 0 &&
               r.max >= r.min) {
      modes_[axis] = kAxisAbsolute;
    } else {
      continue;
    }
    // With a step of 0, StepAxis would write the same position again and again.
    if (r.step == 0) r.step = 1;
    ranges_[axis] = r;
    any = true;
  }
  return any;
}

bool CPTZFControllorStandard::ProbeAxes() { return ProbeStandard(); }

void CPTZFControllorStandard::GetAxisModes(int modes[4]) { std::copy(modes_, modes_ + 4, modes); }

// Goes through the per-axis methods, so that a camera class can replace the handling of a single
// axis.
void CPTZFControllorStandard::Step(int axis, int8_t d) {
  switch (axis) {
    case 0:
      StepPan(d);
      break;
    case 1:
      StepTilt(d);
      break;
    case 2:
      StepMagnification(d);
      break;
    default:
      StepFocus(d);
      break;
  }
}

void CPTZFControllorStandard::Move(int axis, int8_t d) {
  switch (axis) {
    case 0:
      MovePan(d);
      break;
    case 1:
      MoveTilt(d);
      break;
    case 2:
      MoveMagnification(d);
      break;
    default:
      MoveFocus(d);
      break;
  }
}

void CPTZFControllorStandard::StepAbsoluteAxes(const int8_t dirs[4]) {
  for (int axis = 0; axis < 4; ++axis) {
    if (modes_[axis] == kAxisAbsolute && dirs[axis] != 0) Step(axis, dirs[axis]);
  }
}

// Resting axes are written first. Where pan and tilt share one property, as on vid_04b4_pid_00fa,
// a tilt stop sent after the pan start would cancel the pan.
void CPTZFControllorStandard::ApplyRelativeAxes(const int8_t dirs[4]) {
  for (int axis = 0; axis < 4; ++axis) {
    if (modes_[axis] == kAxisRelative && dirs[axis] == 0) Move(axis, 0);
  }
  for (int axis = 0; axis < 4; ++axis) {
    if (modes_[axis] == kAxisRelative && dirs[axis] != 0) Move(axis, dirs[axis]);
  }
}

void CPTZFControllorStandard::StepAxis(int axis, int8_t d, bool reversed) {
  int value = 0;
  // A failed read skips this step only; the next tick tries again.
  if (camera_->Get(kPtzfPan + axis, &value) < 0) return;
  const PtzfAxisRange& r = ranges_[axis];
  int dir = reversed ? -Sign(d) : Sign(d);
  // Computed in 64 bits so that the sum cannot overflow before the clamp. At 95 with a step of 10
  // and a maximum of 100, the camera is sent 100.
  int64_t v = int64_t(value) + int64_t(dir) * r.step;
  v = std::clamp<int64_t>(v, r.min, r.max);
  camera_->Set(kPtzfPan + axis, int(v));
}

void CPTZFControllorStandard::MoveAxis(int axis, int8_t d) {
  camera_->Set(kPtzfPanRelative + axis, Sign(d));
}

// ---- KUBI ----

int32_t CPTZFControllorKUBI::QueryInterface(const WdNIID* iid, void** out) {
  if (iid && out && *iid == IID_IKUBIPTZFControllor) {
    return WdNGetInterface(static_cast<IKUBIPTZFControllor*>(this), out);
  }
  return CPTZFControllor::QueryInterface(iid, out);
}

int32_t CPTZFControllorKUBI::SetTiltInverted(int inverted) {
  CAutoLock<CCritSec> l(kubi_lock_);
  tilt_inverted_ = inverted != 0;
  return kOk;
}

// Succeeds even when no axis answers, so the controller can be created before the stand is ready.
// GetAxisModes probes again on each call and picks up axes that appear later.
bool CPTZFControllorKUBI::ProbeAxes() {
  CAutoLock<CCritSec> l(kubi_lock_);
  ProbeStandard();
  return true;
}

void CPTZFControllorKUBI::GetAxisModes(int modes[4]) {
  ProbeAxes();
  CAutoLock<CCritSec> l(kubi_lock_);
  std::copy(modes_, modes_ + 4, modes);
}

// Only tilt, at index 1, changes: {0, 1, 0, 0} becomes {0, -1, 0, 0}. Callers hold kubi_lock_,
// since SetTiltInverted may run on another thread.
void CPTZFControllorKUBI::Invert(const int8_t in[4], int8_t out[4]) {
  std::copy(in, in + 4, out);
  if (tilt_inverted_) out[1] = int8_t(-Sign(in[1]));
}

void CPTZFControllorKUBI::StepAbsoluteAxes(const int8_t dirs[4]) {
  CAutoLock<CCritSec> l(kubi_lock_);
  int8_t d[4];
  Invert(dirs, d);
  CPTZFControllorStandard::StepAbsoluteAxes(d);
}

void CPTZFControllorKUBI::ApplyRelativeAxes(const int8_t dirs[4]) {
  CAutoLock<CCritSec> l(kubi_lock_);
  int8_t d[4];
  Invert(dirs, d);
  CPTZFControllorStandard::ApplyRelativeAxes(d);
}

// ---- per-camera variants ----

bool CPTZFControllor_vid_046d_pid_0837::ProbeAxes() {
  bool any = ProbeStandard();
  // Only this exact reported range is cut, so StepAxis then stops the zoom at 270.
  if (modes_[2] == kAxisAbsolute && ranges_[2].min == 100 && ranges_[2].max == 500) {
    ranges_[2].max = 270;
  }
  return any;
}

void CPTZFControllor_vid_2574_pid_0900::StepMagnification(int8_t d) {
  const PtzfAxisRange& r = ranges_[2];
  // The larger step applies only to this exact range; others take the normal step. With a period
  // of 100 ms there are 50 steps in five seconds, so each moves 2496 / 50 = 49 units.
  if (!(r.min == 48 && r.max == 2544 && r.step == 1)) {
    StepAxis(2, d, false);
    return;
  }
  int value = 0;
  if (camera_->Get(kPtzfZoom, &value) < 0) return;
  // The whole range in about five seconds of steps.
  const uint32_t coarse = uint32_t(r.max - r.min) / (5000u / GetStepPeriod());
  int64_t v = int64_t(value) + int64_t(Sign(d)) * int64_t(coarse);
  camera_->Set(kPtzfZoom, int(std::clamp<int64_t>(v, r.min, r.max)));
}

void CPTZFControllor_vid_2574_pid_0900::MovePan(int8_t d) {
  // Pan runs the other way on this camera: a direction of 1 is sent as -1.
  camera_->Set(kPtzfPanRelative, -Sign(d));
}

// All or nothing: pan, tilt and zoom must all answer as relative properties, or creation fails.
// Focus stays unsupported. ranges_ is not filled, since relative moves here do not read it.
bool CPTZFControllor_vid_04b4_pid_00fa::ProbeAxes() {
  int r[4];
  bool all = true;
  for (int axis = 0; axis < 3; ++axis) {
    all = all && camera_->GetRange(kPtzfPanRelative + axis, &r[0], &r[1], &r[2], &r[3]) >= 0;
  }
  for (int axis = 0; axis < 4; ++axis) modes_[axis] = kAxisUnsupported;
  if (!all) return false;
  for (int axis = 0; axis < 3; ++axis) modes_[axis] = kAxisRelative;
  return true;
}

void CPTZFControllor_vid_04b4_pid_00fa::MovePan(int8_t d) {
  camera_->Set(kPtzfPanRelative, d < 0 ? 11 << 5 : d > 0 ? 12 << 5 : 13 << 5);
}

void CPTZFControllor_vid_04b4_pid_00fa::MoveTilt(int8_t d) {
  // Tilt is written to the pan property, with codes of its own for the two directions and the same
  // stop code as pan, 13 << 5 = 416.
  camera_->Set(kPtzfPanRelative, d < 0 ? 10 << 5 : d > 0 ? 9 << 5 : 13 << 5);
}

void CPTZFControllor_vid_04b4_pid_00fa::MoveMagnification(int8_t d) {
  camera_->Set(kPtzfZoomRelative, d < 0 ? 3 : d > 0 ? 2 : 0);
}

// ---- creation ----

namespace {

// The stand is asked for first and wins over the USB ids. If the source is no capturer, or its
// device gives no ids, the standard controller is used. Null means out of memory.
CPTZFControllor* NewControllerFor(IWdNUnknown* source) {
  ComPtr<IWdNUnknown> stand;
  if (source->QueryInterface(&IID_IKUBIStand, stand.ReceiveVoid()) >= 0 && stand) {
    return new (std::nothrow) CPTZFControllorKUBI();
  }
  ComPtr<IVideoCapturer> capturer;
  ComPtr<IVideoCapDevice> device;
  int vid = -1, pid = -1;
  if (QueryAs(source, IID_IVideoCapturer, capturer) >= 0 && capturer &&
      capturer->GetCaptureDevice(device.Receive()) >= 0 && device &&
      device->GetUsbIds(&vid, &pid) >= 0) {
    if (vid == 0x046D && pid == 0x0837) return new (std::nothrow) CPTZFControllor_vid_046d_pid_0837();
    if ((vid == 0x046D || vid == 0x0AC8) && pid == 0x3530) {
      return new (std::nothrow) CPTZFControllor_vid_046d_pid_3530();
    }
    if (vid == 0x04B4 && pid == 0x00FA) return new (std::nothrow) CPTZFControllor_vid_04b4_pid_00fa();
    if (vid == 0x2574 && pid == 0x0900) return new (std::nothrow) CPTZFControllor_vid_2574_pid_0900();
    if (vid == 0x25C1) return new (std::nothrow) CPTZFControllor_vid_25c1();
  }
  return new (std::nothrow) CPTZFControllorStandard();
}

}  // namespace

int32_t CreatePTZFControllorWith(IWdNUnknown* source, const PtzfEnvironment& env,
                                 IPTZFControllor** out) {
  if (!source || !out) return kErrInvalidArg;
  *out = nullptr;
  ComPtr<IVideoCameraPTZF> camera;
  if (QueryAs(source, IID_IVideoCameraPTZF, camera) < 0 || !camera) return kErrFail;
  CPTZFControllor* c = NewControllerFor(source);
  if (!c) return kErrOutOfMemory;
  // Taken before Init, so that a failed Init can drop the object with Release; on success this
  // reference passes to the caller.
  c->CWdNUnknown::AddRef();
  if (!c->Init(camera.Get(), env)) {
    c->CWdNUnknown::Release();
    return kErrFail;
  }
  *out = static_cast<IPTZFControllor*>(c);
  return kOk;
}

int32_t CreatePTZFControllor(IWdNUnknown* source, IPTZFControllor** out) {
  // With an empty environment, Init falls back to a real sleep and EnsureWorker to the shared
  // schedule.
  return CreatePTZFControllorWith(source, PtzfEnvironment{}, out);
}

}  // namespace Morvia
