#pragma once
// Shared by the node tests: frames from plain bytes, gradient pictures and a recording AS input.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/video_frame.h"
#include "engine/nodes/node_frames.h"

namespace Morvia::test {

// The tick threads of the nodes on a clock of the test's: a wait ends once the clock reaches its
// tick's end, or when the node signals it. Step moves the clock on, straight to the next end of a
// wait and only once every thread under the clock waits for a later time, so what a node sends
// depends on the clock alone. After a call that signals a node (a new rate), Settle waits until
// its thread waits again. One at a time; installed for its lifetime.
class FakeTickClock {
 public:
  explicit FakeTickClock(size_t threads = 1) : threads_(threads) {
    instance_ = this;
    SetNodeTickWait(&Wait);
  }
  ~FakeTickClock() {
    SetNodeTickWait(nullptr);
    instance_ = nullptr;
  }
  void Step(uint32_t ms) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> l(m_);
      target = now_ + ms;
    }
    for (;;) {
      std::vector<Waiter> waiters;
      uint64_t next = target;
      EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> l(m_);
        if (waiters_.size() != threads_) return false;
        for (const Waiter& w : waiters_) {
          if (w.end <= now_ || taken_[w.cond] != wakes_[w.cond]) return false;
          next = std::min(next, w.end);
        }
        waiters = waiters_;
        return true;
      }));
      {
        std::lock_guard<std::mutex> l(m_);
        if (now_ >= target) return;
        now_ = next;  // straight to the next end of a wait
      }
      // Under each node's lock, so the wake cannot pass a waiter between its check and its wait.
      for (const Waiter& w : waiters) {
        CAutoLock hold(*w.cs);
        {
          std::lock_guard<std::mutex> l(m_);
          ++wakes_[w.cond];
        }
        w.cond->Broadcast();
      }
    }
  }
  void Settle(uint64_t waits_before) {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> l(m_);
      return waits_ > waits_before && waiters_.size() == threads_;
    }));
  }
  uint64_t Waits() {
    std::lock_guard<std::mutex> l(m_);
    return waits_;
  }

 private:
  struct Waiter {
    uint64_t end;
    CCondition* cond;
    CCritSec* cs;
  };
  static void Wait(CCondition& cond, CCritSec& cs, uint32_t tick) {
    FakeTickClock* c = instance_;
    uint64_t end;
    {
      std::lock_guard<std::mutex> l(c->m_);
      end = tick == kWaitForever ? UINT64_MAX : c->now_ + tick;
      c->waiters_.push_back({end, &cond, &cs});
      ++c->waits_;
    }
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> l(c->m_);
        if (c->now_ >= end) break;
        seen = c->wakes_[&cond];
      }
      cond.Wait(cs);
      std::lock_guard<std::mutex> l(c->m_);
      c->taken_[&cond] = c->wakes_[&cond];
      if (c->wakes_[&cond] == seen) break;  // not the clock: the node's own signal
    }
    std::lock_guard<std::mutex> l(c->m_);
    c->taken_[&cond] = c->wakes_[&cond];  // a wake that came while the clock was due is spent
    for (auto it = c->waiters_.begin(); it != c->waiters_.end(); ++it) {
      if (it->cond == &cond) {
        c->waiters_.erase(it);
        break;
      }
    }
  }

  static inline FakeTickClock* instance_ = nullptr;
  const size_t threads_;
  std::mutex m_;
  uint64_t now_ = 0;              // guarded by m_
  uint64_t waits_ = 0;            // waits begun; guarded by m_
  std::vector<Waiter> waiters_;   // guarded by m_
  std::map<CCondition*, uint64_t> wakes_;  // the clock's wakes of each; guarded by m_
  std::map<CCondition*, uint64_t> taken_;  // of those, the ones its thread has seen
};

inline ComPtr<IVideoFrameAllocator> MakeAllocator() {
  ComPtr<IVideoFrameAllocator> a;
  CreateVideoFrameAllocator(a.Receive());
  return a;
}

// A frame holding a copy of bytes with the given format, rectangle and flags.
inline ComPtr<IVideoFrame> MakeFrame(IVideoFrameAllocator* alloc, const std::vector<uint8_t>& bytes,
                                     VideoFormat format, VideoRect rect = {}, uint32_t flags = 0) {
  ComPtr<IVideoFrame> f;
  alloc->AllocFrame(uint32_t(bytes.size()), f.Receive());
  uint8_t* p = nullptr;
  f->GetDataPointer(&p);
  std::memcpy(p, bytes.data(), bytes.size());
  f->SetDataLength(uint32_t(bytes.size()));
  f->SetFormat(&format);
  f->SetRect(&rect);
  f->SetFlags(flags);
  return f;
}

// A smooth I420 picture (diagonal luma ramp, flat-ish chroma) so scalers agree closely.
inline std::vector<uint8_t> GradientI420(int w, int h, int seed = 0) {
  std::vector<uint8_t> v(size_t(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) v[size_t(y) * w + x] = uint8_t((x * 200 / w + y * 50 / h + seed) & 255);
  uint8_t* u = v.data() + size_t(w) * h;
  uint8_t* vv = u + size_t(w / 2) * (h / 2);
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      u[size_t(y) * (w / 2) + x] = uint8_t(64 + x * 64 / w);
      vv[size_t(y) * (w / 2) + x] = uint8_t(160 + y * 64 / h);
    }
  return v;
}

inline std::vector<uint8_t> FrameBytesOf(IVideoFrame* f) {
  uint8_t* p = nullptr;
  uint32_t n = 0;
  f->GetDataPointer(&p);
  f->GetDataLength(&n);
  return std::vector<uint8_t>(p, p + n);
}

class RecordingASInput final : public CWdNUnknown, public IASInput, public IASInputQuery {
 public:
  struct Picture {
    std::vector<uint8_t> data;
    VideoFormat format;
    VideoRect rect;
    VideoRect changed;
    uint32_t changed_flag;
    bool had_rects;
  };
  static RecordingASInput* Create() {
    auto* r = new RecordingASInput();
    r->CWdNUnknown::AddRef();
    return r;
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
      if (has_limits && *iid == IID_IASInputQuery) {
        return WdNGetInterface(static_cast<IASInputQuery*>(this), out);
      }
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetCursor(uint32_t, const ASCursorRecord*, const ASSize*, const ASPoint*,
                    uint32_t) override {
    std::lock_guard<std::mutex> l(m_);
    cursors++;
    return kOk;
  }
  int32_t SetPicture(uint32_t, const uint8_t* data, uint32_t length, const VideoFormat* format,
                     const VideoRect* rect, const VideoRect* changed, uint32_t changed_flag,
                     const ASSize*, uint32_t) override {
    if (hook) hook();
    std::lock_guard<std::mutex> l(m_);
    pictures.push_back({std::vector<uint8_t>(data, data + length), *format, *rect,
                        changed ? *changed : VideoRect{}, changed_flag, changed != nullptr});
    return kOk;
  }
  int32_t QueryLimits(LimitPair* out) override {
    *out = limits;
    return kOk;
  }
  size_t PictureCount() {
    std::lock_guard<std::mutex> l(m_);
    return pictures.size();
  }

  bool has_limits = false;
  LimitPair limits;
  int cursors = 0;
  std::vector<Picture> pictures;
  std::function<void()> hook;

 private:
  std::mutex m_;
};

}  // namespace Morvia::test
