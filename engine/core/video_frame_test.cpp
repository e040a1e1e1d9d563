#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

uint32_t g_now = 0;
uint32_t FakeClock() { return g_now; }

class FakeClockScope {
 public:
  explicit FakeClockScope(uint32_t start) {
    g_now = start;
    SetEngineClock(&FakeClock);
  }
  ~FakeClockScope() { SetEngineClock(nullptr); }
};

ComPtr<IVideoFrameAllocator> NewAllocator() {
  ComPtr<IVideoFrameAllocator> a;
  EXPECT_EQ(CreateVideoFrameAllocator(a.Receive()), kOk);
  return a;
}

ComPtr<IVideoFrame> Alloc(IVideoFrameAllocator* a, uint32_t size) {
  ComPtr<IVideoFrame> f;
  EXPECT_EQ(a->AllocFrame(size, f.Receive()), kOk);
  return f;
}

TEST(VideoFrameTest, FrameFieldsAndBounds) {
  auto a = NewAllocator();
  auto f = Alloc(a.Get(), 1000);
  uint32_t size = 0, align = 0;
  uint8_t* buf = nullptr;
  f->GetBufferSize(&size);
  f->GetBuffer(&buf);
  a->GetAlignment(&align);
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(align, 64u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 64, 0u);
  uint8_t* data = nullptr;
  f->GetDataPointer(&data);
  EXPECT_EQ(data, buf);
  std::memset(buf, 0xab, size);  // the whole reserved size is usable

  struct LengthCase {
    uint32_t length;
    int32_t result;
  } lengths[] = {{0, kOk}, {1000, kOk}, {1001, kErrInvalidArg}};
  for (auto c : lengths) {
    EXPECT_EQ(f->SetDataLength(c.length), c.result) << c.length;
  }
  uint32_t used = 0;
  f->GetDataLength(&used);
  EXPECT_EQ(used, 1000u);  // the failed call kept the old length

  struct PointerCase {
    ptrdiff_t offset;
    int32_t result;
  } pointers[] = {{0, kOk}, {1000, kOk}, {1001, kErrInvalidArg}, {-1, kErrInvalidArg}};
  for (auto c : pointers) {
    EXPECT_EQ(f->SetDataPointer(buf + c.offset), c.result) << c.offset;
  }
  EXPECT_EQ(f->SetFormat(nullptr), kErrInvalidArg);
  EXPECT_EQ(f->SetRect(nullptr), kErrInvalidArg);
  VideoFormat fmt{kFrameI420, 32, 16};
  EXPECT_EQ(f->SetFormat(&fmt), kOk);
  VideoFormat got;
  f->GetFormat(&got);
  EXPECT_EQ(got.width, 32u);
  EXPECT_EQ(a->AllocFrame(10, nullptr), kErrInvalidArg);

  // The frame answers its two identifiers with one pointer.
  void* p1 = nullptr;
  void* p2 = nullptr;
  ASSERT_EQ(f->QueryInterface(&IID_IVideoFrame, &p1), kOk);
  ASSERT_EQ(f->QueryInterface(&IID_IWdNUnknown, &p2), kOk);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1, static_cast<void*>(f.Get()));
  f->Release();
  f->Release();
}

TEST(VideoFrameTest, ReleasedFrameIsReusedReset) {
  auto a = NewAllocator();
  IVideoFrame* first = nullptr;
  {
    auto f = Alloc(a.Get(), 4096);
    first = f.Get();
    f->SetDataLength(100);
    f->SetUserValue(7);
    uint8_t* buf = nullptr;
    f->GetBuffer(&buf);
    f->SetDataPointer(buf + 10);
  }
  auto g = Alloc(a.Get(), 4000);
  EXPECT_EQ(g.Get(), first);
  uint32_t used = 1, user = 1;
  uint8_t *buf = nullptr, *data = nullptr;
  g->GetDataLength(&used);
  g->GetUserValue(&user);
  g->GetBuffer(&buf);
  g->GetDataPointer(&data);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(user, 0u);
  EXPECT_EQ(data, buf);
}

// Frees a buffer of each of the given sizes and returns which one a request of `want` takes.
TEST(VideoFrameTest, BestFitTake) {
  struct Case {
    std::vector<uint32_t> sizes;  // blocks on the free list
    uint32_t want;
    int taken;  // index into sizes
  } cases[] = {
      {{1000, 1100, 1050}, 1000, 0},  // exact fit wins
      {{1100, 1050}, 1000, 1},        // smallest positive spare
      {{900, 800}, 1000, 1},          // all too small: the smallest spare, reallocated
      {{1100, 1100}, 1000, 1},        // tie: the first met; the list is LIFO so the later free
  };
  for (const Case& c : cases) {
    auto a = NewAllocator();
    std::vector<ComPtr<IVideoFrame>> frames;
    std::vector<IVideoFrame*> ptrs;
    for (uint32_t s : c.sizes) {
      frames.push_back(Alloc(a.Get(), s));
      ptrs.push_back(frames.back().Get());
    }
    frames.clear();  // all back on the free list, last one at the head
    auto f = Alloc(a.Get(), c.want);
    EXPECT_EQ(f.Get(), ptrs[c.taken]) << "want " << c.want;
    uint32_t size = 0;
    f->GetBufferSize(&size);
    EXPECT_EQ(size, c.want);
  }
}

TEST(VideoFrameTest, IdleFramesSweptAfterTenSeconds) {
  FakeClockScope clock(0xFFFFF000u);  // the sweep works across the tick's wrap
  auto a = NewAllocator();
  auto* pool = dynamic_cast<CSimpleBufferPool*>(a.Get());
  ASSERT_NE(pool, nullptr);
  auto old_frame = Alloc(a.Get(), 100);
  auto recent = Alloc(a.Get(), 200);
  auto trigger = Alloc(a.Get(), 300);
  g_now += 10000;
  old_frame.Reset();  // sweep runs (interval reached), stamps this one
  EXPECT_EQ(pool->FreeCount(), 1u);
  g_now += 1000;
  recent.Reset();  // no sweep (1 s since the last)
  EXPECT_EQ(pool->FreeCount(), 2u);
  g_now += 9500;  // old: 10.5 s idle, recent: 9.5 s
  trigger.Reset();
  EXPECT_EQ(pool->FreeCount(), 2u);  // old deleted, recent kept, trigger pushed
  EXPECT_EQ(pool->Created(), 3);
}

TEST(VideoFrameTest, FramesKeepTheirAllocatorAlive) {
  int base = GetWdNObjectCount();
  ComPtr<IVideoFrame> survivor;
  {
    auto a = NewAllocator();
    survivor = Alloc(a.Get(), 64);
  }
  EXPECT_EQ(GetWdNObjectCount(), base + 1);  // the allocator lives while a frame is out
  survivor.Reset();
  EXPECT_EQ(GetWdNObjectCount(), base);

  // A plain pool too.
  CSimpleBufferPool* pool = CSimpleBufferPool::Create(0);
  CSimpleBuffer* b = pool->GetBuffer(10);
  ASSERT_NE(b, nullptr);
  pool->Drop();
  std::memset(b->Data(), 1, 10);
  b->ReleaseBuffer();  // the last reference: the pool goes with it (ASan checks)
}

// A schedule whose one-shot timers the test fires by hand.
class HandSchedule final : public CWdNUnknown, public ITimeSchedule {
 public:
  MORVIA_FORWARD_UNKNOWN
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_ITimeSchedule) {
      return WdNGetInterface(static_cast<ITimeSchedule*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  int32_t SetTimer(uint32_t due_ms, bool, ITimeScheduleSink* sink, TimerHandle* out) override {
    *out = ++next_;
    waiting_.push_back({*out, due_ms, sink});
    return kOk;
  }
  int32_t KillTimer(TimerHandle h) override {
    std::erase_if(waiting_, [h](const Timer& t) { return t.handle == h; });
    return kOk;
  }
  // The due time of the one waiting timer, 0 when none waits.
  uint32_t Due() const { return waiting_.empty() ? 0 : waiting_.front().due_ms; }
  size_t Waiting() const { return waiting_.size(); }
  void Fire() {
    ASSERT_EQ(waiting_.size(), 1u);
    ITimeScheduleSink* sink = waiting_.front().sink;
    waiting_.clear();
    sink->OnTimer();
  }

 private:
  struct Timer {
    TimerHandle handle;
    uint32_t due_ms;
    ITimeScheduleSink* sink;
  };
  TimerHandle next_ = 0;
  std::vector<Timer> waiting_;
};

// After a session nothing returns to the pool to run its sweep: the quiet timer frees the frames
// once none has been asked for in a second, and waits for nothing more while the pool is idle.
TEST(VideoFrameTest, QuietPoolGivesItsFramesBack) {
  FakeClockScope clock(0xFFFFFC00u);  // across the tick's wrap
  auto* schedule = new HandSchedule();
  schedule->CWdNUnknown::AddRef();
  int base = GetWdNObjectCount();
  {
    auto a = NewAllocator();
    auto* pool = dynamic_cast<CVideoFrameAllocator*>(a.Get());
    ASSERT_NE(pool, nullptr);
    pool->SetIdleSchedule(schedule);
    std::vector<ComPtr<IVideoFrame>> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(Alloc(a.Get(), 1 << 20));
    EXPECT_EQ(schedule->Waiting(), 0u);  // nothing free, nothing to wait for
    ComPtr<IVideoFrame> held = frames.back();
    frames.clear();
    EXPECT_EQ(schedule->Waiting(), 1u);  // one timer for every frame back
    EXPECT_EQ(schedule->Due(), CVideoFrameAllocator::kQuietLimitMs + 1);

    // Pictures keep coming: the frames are reused, and the timer waits for the next quiet second.
    g_now += 600;
    Alloc(a.Get(), 1 << 20);
    g_now += 401;
    schedule->Fire();
    EXPECT_EQ(pool->FreeCount(), 2u);
    EXPECT_EQ(pool->Created(), 3);
    ASSERT_EQ(schedule->Waiting(), 1u);
    EXPECT_EQ(schedule->Due(), 600u);

    // The session has ended: every free frame goes, and no timer is left while the pool idles.
    g_now += 600;
    schedule->Fire();
    EXPECT_EQ(pool->FreeCount(), 0u);
    EXPECT_EQ(schedule->Waiting(), 0u);

    // A frame held past the end is freed once it is back and the pool stays quiet.
    uint8_t* data = nullptr;
    held->GetBuffer(&data);
    std::memset(data, 1, 1 << 20);
    held.Reset();
    EXPECT_EQ(pool->FreeCount(), 1u);
    g_now += CVideoFrameAllocator::kQuietLimitMs + 1;
    schedule->Fire();
    EXPECT_EQ(pool->FreeCount(), 0u);
    EXPECT_EQ(schedule->Waiting(), 0u);

    // An allocator that goes with its timer waiting takes the timer with it.
    Alloc(a.Get(), 64);
    EXPECT_EQ(schedule->Waiting(), 1u);
  }
  EXPECT_EQ(schedule->Waiting(), 0u);
  EXPECT_EQ(GetWdNObjectCount(), base);            // the allocator has gone
  EXPECT_EQ(schedule->CWdNUnknown::Release(), 0);  // its reference on the schedule with it
}

// A picture much smaller than the free block it is given gets a block of its own size; one about
// the block's size keeps it.
TEST(VideoFrameTest, SmallPictureDoesNotKeepALargeBlock) {
  struct Case {
    uint32_t next;
    bool same_block;
  } cases[] = {
      {18000000, true},  // the same picture again
      {12000000, true},  // a photo of another shape, within twice the size
      {9000000, true},   // exactly half: still reused
      {1382400, false},  // a 720p picture after a 12-megapixel photo
  };
  for (const Case& c : cases) {
    auto a = NewAllocator();
    uint8_t* large = nullptr;
    Alloc(a.Get(), 18000000)->GetBuffer(&large);
    auto f = Alloc(a.Get(), c.next);
    const auto* frame = static_cast<const CVideoFrame*>(f.Get());
    EXPECT_EQ(frame->Capacity() >= 18000000, c.same_block) << c.next;
    EXPECT_GE(frame->Capacity(), c.next);
    uint8_t* data = nullptr;
    f->GetBuffer(&data);
    data[0] = data[c.next - 1] = 2;  // the block holds the picture (ASan checks)
  }
}

TEST(VideoFrameTest, AlignedMemNeededSizeAndHugeRequest) {
  CHeapMem m(64);
  EXPECT_TRUE(m.Reserve(10));
  EXPECT_EQ(m.Capacity(), 128u);  // 64 + 10 rounded up to 64
  EXPECT_EQ(m.GetSpare(64), 0);
  EXPECT_LT(m.GetSpare(65), 0);
  EXPECT_FALSE(m.Reserve(SIZE_MAX - 10));  // alignment + size overflows: refused
  EXPECT_EQ(m.Data(), nullptr);
  CHeapMem plain;
  EXPECT_TRUE(plain.Reserve(5));
  EXPECT_EQ(plain.Capacity(), 5u);
}

}  // namespace
}  // namespace Morvia
