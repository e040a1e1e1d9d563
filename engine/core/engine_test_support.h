#pragma once
// Test doubles shared by the room's tests: a recording video input and a bounded wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/wdn_unknown.h"

namespace Morvia::test {

template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs f on a thread of its own and waits up to limit for it to return. A call that hangs (a lock
// taken again, a thread waiting for itself) cannot be undone: the program ends naming the case,
// so the hang fails at once rather than at the run's time-out.
template <class F>
void RunBounded(const char* what, F f,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    f();
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> l(m);
  if (!cv.wait_for(l, limit, [&] { return done; })) {
    std::fprintf(stderr, "%s: no return within %lld ms\n", what, (long long)limit.count());
    std::fflush(stderr);
    std::_Exit(1);
  }
  l.unlock();
  t.join();
}

// The count of live engine objects once it is back to `base` (or after the bounded wait). A
// delivery thread that holds a graph's last reference lets it go on that thread, just after
// the test has let go of its own.
inline int SettledObjectCount(int base) {
  WaitFor([base] { return GetWdNObjectCount() == base; });
  return GetWdNObjectCount();
}

// Records what it is given; optionally guarded, optionally answering QueryLimits, optionally
// running a hook inside Deliver (to block or to release things on the delivering thread).
class RecordingInput final : public CWdNUnknown,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoInputQuery {
 public:
  struct Delivery {
    IVideoFrame* frame;  // identity only; the frame may be recycled since
    uint32_t time;
    DeliveryRecord record;
    bool had_record;
    uint32_t user_value;  // read at delivery
  };
  static RecordingInput* Create(bool guarded = true) {
    auto* r = new RecordingInput(guarded);
    r->CWdNUnknown::AddRef();
    return r;
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
      if (guarded_ && *iid == IID_IVideoInputGuard) {
        return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
      }
      if (has_limits && *iid == IID_IVideoInputQuery) {
        return WdNGetInterface(static_cast<IVideoInputQuery*>(this), out);
      }
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t time, const DeliveryRecord* extra) override {
    if (!frame) {
      null_frames++;
      return kErrInvalidArg;
    }
    if (hook) hook(frame);
    uint32_t user = 0;
    frame->GetUserValue(&user);
    {
      std::lock_guard<std::mutex> l(m_);
      deliveries_.push_back(
          {frame, time, extra ? *extra : DeliveryRecord{}, extra != nullptr, user});
    }
    count++;
    return kOk;
  }
  int32_t Lock() override { return guard_.Lock(); }
  int32_t Unlock() override { return guard_.Unlock(); }
  int32_t QueryLimits(LimitPair* out) override {
    *out = limits;
    return kOk;
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> l(m_);
    return deliveries_;
  }
  bool Locked() const { return guard_.IsLocked(); }

  std::atomic<int> count{0};
  std::atomic<int> null_frames{0};
  bool has_limits = false;
  LimitPair limits;
  std::function<void(IVideoFrame*)> hook;

 private:
  explicit RecordingInput(bool guarded) : guarded_(guarded) {}
  bool guarded_;
  CInputGuard guard_;
  std::mutex m_;
  std::vector<Delivery> deliveries_;
};

}  // namespace Morvia::test
