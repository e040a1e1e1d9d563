#pragma once
// Turns start / keep / stop gestures into camera commands on pan, tilt, magnification and focus.
// Axes move by relative motion when the camera offers it, else by absolute steps on a timer;
// every motion stops by itself when it is not renewed in time.
//
// Threads: callers queue commands from any thread; every camera call runs on the worker thread;
// timer callbacks only queue or flag. lock_ guards the queue, the flags and the timer state.

#include <cstdint>
#include <deque>

#include "engine/capture/capture_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/task_worker.h"

namespace Morvia {

enum PtzfAxisMode { kAxisUnsupported = 0, kAxisAbsolute = 1, kAxisRelative = 2 };

struct PtzfAxisRange {
  int min = 0, max = 0, step = 1, def = 0;
};

// Where the controller takes its timers and waits; tests give a fake clock.
struct PtzfEnvironment {
  ITimeSchedule* schedule = nullptr;  // null: the engine's shared time schedule
  void (*sleep_ms)(uint32_t ms) = nullptr;
};

class CPTZFControllor : public CWdNUnknown, public IPTZFControllor {
 public:
  static constexpr size_t kMaxQueued = 64;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t StartMove(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus, int timeout_ms) override;
  int32_t KeepMoving(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus) override;
  int32_t StopMove(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus) override;
  int32_t GetSupportedAxes(bool* pan, bool* tilt, bool* zoom, bool* focus) override;

  virtual bool ProbeAxes() = 0;
  virtual void StepAbsoluteAxes(const int8_t dirs[4]) = 0;
  virtual void ApplyRelativeAxes(const int8_t dirs[4]) = 0;
  virtual uint32_t GetStepPeriod() = 0;
  virtual uint32_t GetRelativeInterval() { return 50; }
  virtual void GetAxisModes(int modes[4]) = 0;

  bool Init(IVideoCameraPTZF* camera, const PtzfEnvironment& env);

 protected:
  CPTZFControllor() = default;
  ~CPTZFControllor() override;
  void FinalRelease() override;

  IVideoCameraPTZF* camera_ = nullptr;  // one reference

 private:
  struct Command {
    int type;  // 0 start, 1 renew, 2 stop, 3 time-out
    int8_t dirs[4];
    uint32_t sequence;
    int value;
  };
  enum { kCmdStart = 0, kCmdRenew = 1, kCmdStop = 2, kCmdTimeout = 3 };

  bool EnsureWorker();
  int32_t Queue(const Command& c);
  static void WorkerMain(void* self);
  void WorkerLoop();
  void Process(const Command& c);
  void FullStop();
  void ApplyRelative();
  bool AnyAbsoluteMoving();
  void ArmTimeout(uint32_t ms);
  void CancelTimer(TimerHandle* handle);
  static void OnTimeout(void* self);
  static void OnStepTick(void* self);
  void Sleep(uint32_t ms);

  PtzfEnvironment env_;
  bool shared_schedule_ = false;
  ITimeSchedule** schedule_slot_ = nullptr;
  ITimeSchedule* schedule_ = nullptr;

  CThread worker_;
  CCritSec lock_;
  CCondition wake_;
  bool stop_ = false;             // guarded by lock_
  bool running_ = false;          // guarded by lock_
  std::deque<Command> queue_;     // guarded by lock_
  bool tick_ = false;             // guarded by lock_
  uint32_t expected_sequence_ = 0;  // guarded by lock_

  // Worker thread only (the handles are also read by the final release after the join).
  CTimeScheduleSink timeout_sink_;
  CTimeScheduleSink step_sink_;
  TimerHandle timeout_timer_ = 0;
  TimerHandle step_timer_ = 0;
  uint32_t sequence_ = 0;
  int8_t dirs_[4] = {};
  uint32_t timeout_ms_ = 0;
  bool has_last_relative_ = false;
  uint32_t last_relative_ms_ = 0;
};

class CPTZFControllorStandard : public CPTZFControllor {
 public:
  bool ProbeAxes() override;
  void StepAbsoluteAxes(const int8_t dirs[4]) override;
  void ApplyRelativeAxes(const int8_t dirs[4]) override;
  uint32_t GetStepPeriod() override { return 20; }
  void GetAxisModes(int modes[4]) override;

  virtual void StepPan(int8_t d) { StepAxis(0, d, false); }
  virtual void StepTilt(int8_t d) { StepAxis(1, d, true); }
  virtual void StepMagnification(int8_t d) { StepAxis(2, d, false); }
  virtual void StepFocus(int8_t d) { StepAxis(3, d, false); }
  virtual void MovePan(int8_t d) { MoveAxis(0, d); }
  virtual void MoveTilt(int8_t d) { MoveAxis(1, d); }
  virtual void MoveMagnification(int8_t d) { MoveAxis(2, d); }
  virtual void MoveFocus(int8_t d) { MoveAxis(3, d); }

  const PtzfAxisRange& range(int axis) const { return ranges_[axis]; }

 protected:
  // Bit 1 allows relative motion, bit 0 absolute steps, per axis.
  virtual int AxisPermissions(int /*axis*/) { return 3; }
  bool ProbeStandard();
  void StepAxis(int axis, int8_t d, bool reversed);
  void MoveAxis(int axis, int8_t d);
  void Step(int axis, int8_t d);
  void Move(int axis, int8_t d);

  int modes_[4] = {};
  PtzfAxisRange ranges_[4];
};

class CPTZFControllorKUBI final : public CPTZFControllorStandard, public IKUBIPTZFControllor {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  int32_t AddRef() override { return CWdNUnknown::AddRef(); }
  int32_t Release() override { return CWdNUnknown::Release(); }
  int32_t SetTiltInverted(int inverted) override;
  bool ProbeAxes() override;
  void StepAbsoluteAxes(const int8_t dirs[4]) override;
  void ApplyRelativeAxes(const int8_t dirs[4]) override;
  uint32_t GetStepPeriod() override { return 125; }
  void GetAxisModes(int modes[4]) override;

 protected:
  int AxisPermissions(int) override { return 2; }

 private:
  void Invert(const int8_t in[4], int8_t out[4]);
  CCritSec kubi_lock_;
  bool tilt_inverted_ = false;  // guarded by kubi_lock_
};

class CPTZFControllor_vid_046d_pid_0837 final : public CPTZFControllorStandard {
 public:
  bool ProbeAxes() override;
};

class CPTZFControllor_vid_046d_pid_3530 final : public CPTZFControllorStandard {
 public:
  uint32_t GetStepPeriod() override { return 300; }
};

class CPTZFControllor_vid_25c1 final : public CPTZFControllorStandard {
 public:
  uint32_t GetStepPeriod() override { return 80; }
};

class CPTZFControllor_vid_2574_pid_0900 final : public CPTZFControllorStandard {
 public:
  void StepMagnification(int8_t d) override;
  void MovePan(int8_t d) override;

 protected:
  int AxisPermissions(int axis) override { return axis == 2 ? 1 : 3; }
};

class CPTZFControllor_vid_04b4_pid_00fa final : public CPTZFControllorStandard {
 public:
  bool ProbeAxes() override;
  void MovePan(int8_t d) override;
  void MoveTilt(int8_t d) override;
  void MoveMagnification(int8_t d) override;
  void MoveFocus(int8_t) override {}
  void StepFocus(int8_t) override {}
};

int32_t CreatePTZFControllor(IWdNUnknown* source, IPTZFControllor** out);
// The same with the timers and waits of env.
int32_t CreatePTZFControllorWith(IWdNUnknown* source, const PtzfEnvironment& env,
                                 IPTZFControllor** out);

}  // namespace Morvia
