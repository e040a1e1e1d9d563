// The DS send channel's packets looped into the DS receive channel: the stream it makes is one
// the receiver reassembles, decodes and shows at the sender's size (with each coded layer
// compressed too, undone by the receiver's decompressor for the method the packets name), and
// its pointer messages give the receiver the pointer shape that was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"
#include "engine/send/ds_send_channel.h"
#include "engine/send/testing/ds_compression.h"
#include "engine/send/testing/video_send_rig.h"

namespace Morvia {
namespace {

// The receiving side's session; the sending side's hands every datagram to `receiver`.
class DsLoopSession final : public IDSSessionObj, public IDSCursorSink {
 public:
  // The worker is lent out by address through GetTaskWorkerSlot, while the session keeps the
  // reference and gives it up in its destructor, which accepts a null worker.
  DsLoopSession() { CreateTaskWorker(&worker_); }
  ~DsLoopSession() {
    if (worker_) worker_->Release();
  }
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t, ISessionChannel*) override {}
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t) override {}
  // The datagram goes straight into the receive channel on the caller's thread, with no queue,
  // loss or reordering in between. The receiving side's own session leaves receiver null, so
  // whatever that side sends through here is dropped.
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    if (receiver) receiver->ReceiveRtpPacket(data, length, 0);
  }
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  // The receive channel's result is handed back, so the sender sees how its pointer message was
  // taken; with no receiver attached the message counts as delivered.
  int32_t OnCursorData(uint32_t kind, const uint8_t* data, uint32_t length) override {
    return receiver ? receiver->ReceiveCursorPacket(kind, data, length, 0) : kOk;
  }
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }

  // A borrowed pointer with no reference held. The test must therefore stop the sender, whose
  // thread calls through it, before it lets the receive channel go.
  IDSRecvChannel* receiver = nullptr;

 private:
  PoolHolder pool_{16};
  ITaskWorker* worker_ = nullptr;
};

// One object stands in for the receive channel's observer and for its output, and keeps what it is
// given for the test to read. It is reference counted, so it lives on the heap and not on the
// test's stack.
class DsLoopRecorder final : public CWdNUnknown,
                             public IASInput,
                             public IASInputGuard,
                             public IDSRecvChannelObserver_RealTime {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    // The static_cast picks the right base subobject: with several interface bases each has its
    // own address inside the object, so returning plain this would give the caller the wrong table
    // of methods.
    if (out && iid && *iid == IID_IASInput)
      return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (out && iid && *iid == IID_IASInputGuard)
      return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Lock() override { return kOk; }
  int32_t Unlock() override { return kOk; }
  int32_t SetCursor(uint32_t, const ASCursorRecord* cursor, const ASSize*,
                    const ASPoint* position, uint32_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    Pointer p;
    // A missing position is stored as -1, which keeps it apart from a real position at 0,0.
    p.x = position ? position->x : -1;
    p.y = position ? position->y : -1;
    if (cursor) {
      p.width = cursor->width;
      p.height = cursor->height;
      p.hot_x = cursor->hot_x;
      p.hot_y = cursor->hot_y;
      if (cursor->plane1 && cursor->plane1_length)
        p.pixels.assign(cursor->plane1, cursor->plane1 + cursor->plane1_length);
    }
    pointers.push_back(p);
    changed.notify_all();
    return kOk;
  }
  int32_t SetPicture(uint32_t, const uint8_t*, uint32_t length, const VideoFormat* format,
                     const VideoRect*, const VideoRect*, uint32_t, const ASSize*,
                     uint32_t) override {
    std::lock_guard<std::mutex> hold(mutex);
    // Just the dimensions and byte count are kept; the picture's contents are not compared in this
    // test.
    sizes.push_back({format->width, format->height, length});
    changed.notify_all();
    return kOk;
  }
  int32_t RequestRecovery(uint8_t, uint16_t, uint16_t, uint8_t) override { return kOk; }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return kOk; }

  struct Pointer {
    int32_t x = 0, y = 0, width = 0, height = 0, hot_x = 0, hot_y = 0;
    std::vector<uint8_t> pixels;
  };
  std::vector<Pointer> pointers;
  struct Shown {
    uint32_t width, height, length;
  };
  // Guards pointers and sizes, which the channel's callbacks fill while the test thread reads
  // them. Each addition is followed by a notify on changed, still under the lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Shown> sizes;
};

// The parameter tells whether the coded layers are also compressed on the way.
class DsSendLoop : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Compression, DsSendLoop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Compressed" : "Plain";
                         });

// The receiving side is built first, then the sender is pointed at it, then pictures and one
// pointer shape are pushed through. Teardown runs the other way round.
TEST_P(DsSendLoop, SentPicturesDecodeInTheReceiveChannel) {
  constexpr uint32_t W = 96, H = 64;
  constexpr int kPictures = 8;
  auto* recorder = new DsLoopRecorder();
  // The test's own reference, which keeps the recorder readable whatever the channel does with its
  // references; the matching Release is the last statement.
  recorder->AddRef();
  ITimeSchedule* schedule = nullptr;
  ASSERT_EQ(CreateTimeSchedule(&schedule), kOk);
  DsLoopSession recv_session;
  ComPtr<IDSRecvChannel> receiver;
  ASSERT_EQ(CreateDSRecvChannel(0x1234, 0, recorder, schedule, &recv_session, receiver.Receive()),
            kOk);
  ASSERT_EQ(receiver->Connect(recorder), kOk);
  receiver->SetFreeRunPlayout(1);

  DsLoopSession send_session;
  send_session.receiver = receiver.Get();
  test::ReconEncoderFactory factory{false};
  IDSSendChannel* sender = nullptr;
  ASSERT_EQ(CreateDSSendChannel(0x1234, 0, &send_session, &send_session, &sender, &factory),
            kOk);
  sender->SetNetworkState(2000000, 0);
  // The same object compresses for the sender and decompresses for the receiver. It is a local, so
  // both channels are released explicitly before it goes out of scope.
  test::XorDsCompression compression(3, 0xFF);
  if (GetParam()) {
    ASSERT_EQ(sender->SetCompressor(1, &compression), kOk);
    ASSERT_EQ(receiver->SetDecompressor(static_cast<IDSDecompressor*>(&compression)), kOk);
  }
  // I420 takes one and a half bytes per pixel, here 96 * 64 * 3 / 2 = 9216.
  std::vector<uint8_t> pic(W * H * 3 / 2);
  // The receiver keeps the newest frames until later ones arrive and may skip a late one on a
  // slow machine, so pictures go on (one at a time, each given a moment to show) until enough
  // were shown; 200 is far beyond what any run needs.
  auto shown = [&] {
    std::lock_guard<std::mutex> hold(recorder->mutex);
    return recorder->sizes.size();
  };
  for (int f = 0; f < 200 && shown() < size_t(kPictures); ++f) {
    // Each value covers eight bytes and every picture shifts the pattern by 5, so successive
    // pictures differ: byte 16 is 2 in picture 0 and 7 in picture 1.
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t((i / 8 + size_t(f) * 5) & 0xFF);
    VideoFormat format{kFrameI420, W, H};
    VideoRect visible{0, 0, W, H};
    // Read before the picture is sent. Taken afterwards, it could already include this picture,
    // and the wait below would then run to its timeout.
    const size_t before = shown();
    ASSERT_EQ(sender->SetPicture(f, pic.data(), uint32_t(pic.size()), &format, &visible, nullptr,
                                 0, nullptr, 1000 + 100 * f),
              kOk);
    std::unique_lock<std::mutex> hold(recorder->mutex);
    // Running into the timeout is no failure, since the loop simply sends the next picture. With
    // 200 pictures at 300 ms the waits add up to 60 seconds at worst.
    recorder->changed.wait_for(hold, std::chrono::milliseconds(300),
                               [&] { return recorder->sizes.size() > before; });
  }
  {
    std::lock_guard<std::mutex> hold(recorder->mutex);
    EXPECT_GE(recorder->sizes.size(), size_t(kPictures));
    for (const auto& s : recorder->sizes) {
      EXPECT_EQ(s.width, W);
      EXPECT_EQ(s.height, H);
      EXPECT_EQ(s.length, W * H * 3 / 2);
    }
  }

  // A 32-bit pointer shape and its position arrive as sent.
  constexpr int kSide = 16;
  std::vector<uint8_t> pixels(kSide * kSide * 4);
  // 31 is odd, so any 256 neighbouring bytes all differ (7, 38, 69 and so on), and a shifted row
  // or swapped channel shows up in the comparison.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 31 + 7);
  ASCursorRecord shape;
  shape.hot_x = 3;
  shape.hot_y = 5;
  shape.width = shape.height = kSide;
  shape.stride = kSide * 4;
  shape.bits_per_pixel = 32;
  shape.plane1 = pixels.data();
  shape.plane1_length = uint32_t(pixels.size());
  const ASSize display{W, H};
  const ASPoint where{40, 30};
  EXPECT_EQ(sender->SetCursor(1, &shape, &display, &where, 2000), kOk);
  {
    std::unique_lock<std::mutex> hold(recorder->mutex);
    // An ASSERT and not an EXPECT, because back() below must not run on an empty list.
    ASSERT_TRUE(recorder->changed.wait_for(hold, std::chrono::seconds(30),
                                           [&] { return !recorder->pointers.empty(); }));
    // The reference points into the vector, so it is used only while the lock is held.
    const auto& got = recorder->pointers.back();
    EXPECT_EQ(got.x, 40);
    EXPECT_EQ(got.y, 30);
    EXPECT_EQ(got.width, kSide);
    EXPECT_EQ(got.height, kSide);
    EXPECT_EQ(got.hot_x, 3);
    EXPECT_EQ(got.hot_y, 5);
    EXPECT_EQ(got.pixels, pixels);
  }
  sender->Release();  // joins the send thread before the receiver goes
  receiver.Reset();
  schedule->Release();
  recorder->Release();
}

}  // namespace
}  // namespace Morvia
