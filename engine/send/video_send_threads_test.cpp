// The video send channels under setters on three threads while pictures come at 60 a second:
// run under the thread sanitizer, nothing races; every call keeps its answer and the pictures
// keep being processed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/core/testing/video_session_fakes.h"
#include "engine/send/testing/encode_levels.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_send_channel.h"
#include "engine/send/video_send_channel2.h"

namespace Morvia {
namespace {

// Session for the second-generation channel that keeps the channel pointer it is given and counts
// packets. Both fields are atomic because the channel's threads and the test's setter threads may
// touch them at the same time.
class CountingVideoSession2 final : public IVideoSession2Obj {
 public:
  void SetSendChannel(IVideoSendChannel2Obj* c) override { send.store(c); }
  void AddRecvEntry(uint32_t, IVideoRecvChannel2Obj*) override {}
  void ClearSendChannel() override { send.store(nullptr); }
  void RemoveRecvEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override { ++packets; }
  void SendReports() override {
    // The pointer is loaded once into a local, so the null check and the call see the same channel
    // even if ClearSendChannel runs in between.
    VideoSenderInfo info;
    if (IVideoSendChannel2Obj* c = send.load()) c->GetSenderReport(&info);
  }
  // A bare pointer without a reference: it is good only while the test still holds ch2.
  std::atomic<IVideoSendChannel2Obj*> send{nullptr};
  std::atomic<int> packets{0};
};

TEST(VideoSendThreads, SettersOnThreeThreadsDuringDelivery) {
  test::ReconEncoderFactory factory(false);
  test::FakeVideoSession session;
  CountingVideoSession2 session2;
  IVideoSendChannel* first = nullptr;
  ASSERT_EQ(CreateVideoSendChannel(1, 0, nullptr, &session, &first, &factory), kOk);
  IVideoSendChannel2* ch2 = nullptr;
  ASSERT_EQ(CreateVideoSendChannel2(2, 96, 0, &session2, &ch2, &factory), kOk);
  // Steps down through the ops interface to the concrete class, whose setters the threads call. It
  // adds no reference, so `second` is good only as long as ch2.
  auto* second = static_cast<CVideoSendChannel2*>(static_cast<IVideoSendChannel2Ops*>(ch2));
  VideoSendProfile profile;
  profile.w[0] = 0x40;
  profile.w[1] = 43;
  profile.w[2] = 800000;
  ASSERT_EQ(second->SetProfile(&profile), kOk);
  const EncodeLevel level = test::OneLayerLevel(176, 144, 300000);
  const EncodeLevelOptions options;
  ASSERT_EQ(first->SetEncodeLevels(&level, 1, &options), kOk);
  ASSERT_EQ(first->SetMaxLevel(0), kOk);
  ASSERT_EQ(first->SetNetworkStatus(1000000, 0), kOk);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // The setter threads only count a wrong answer here; the main thread checks the total once,
  // after joining them.
  const auto expect = [&](int32_t got, int32_t want) {
    if (got != want) ++wrong;
  };
  std::vector<std::thread> setters;
  setters.emplace_back([&] {
    const uint8_t loss[6] = {0, 0, 3, 0, 4, 1};
    for (uint32_t i = 0; !stop; ++i) {
      // Cycles through 600000 to 1300000 in steps of 100000, with a second argument of 0, 1 or 2,
      // so successive calls differ.
      expect(first->SetNetworkStatus(600000 + (i % 8) * 100000, i % 3), kOk);
      expect(first->ReportLoss(loss, 6), kOk);
      expect(first->RequestKeyFrameForSize(176, 144), kOk);
      expect(second->SetBandwidth(500000 + (i % 5) * 100000), kOk);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  setters.emplace_back([&] {
    ReceiverRequest requests[2] = {{176, 144, 30, 0}, {88, 72, 15, 0}};
    for (uint32_t i = 0; !stop; ++i) {
      expect(first->SetEncodeLevels(&level, 1, &options), kOk);
      // The count alternates between 1 and 2, so the second request comes and goes on every other
      // pass.
      expect(first->SetReceiverRequests(requests, 1 + i % 2), kOk);
      expect(first->SetFec(i & 1, 110), kOk);
      uint8_t on = 1, pt = 1;
      expect(first->GetFec(&on, &pt), kOk);
      uint32_t processed = 0;
      expect(first->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, nullptr, &processed,
                                     nullptr, nullptr),
             kOk);
      expect(second->SetProfileOption(i & 1), kOk);
      PerformanceReport report;
      report.level = i % 3;
      expect(second->ReportPerformance(&report), kOk);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  setters.emplace_back([&] {
    for (uint32_t i = 0; !stop; ++i) {
      expect(first->RequestKeyFrame(), kOk);
      expect(first->SetNtpReference(i, 3900000000u), kOk);
      expect(second->RequestKeyFrame(), kOk);
      expect(second->SetNtpReference(NtpNow()), kOk);
      VideoSenderInfo info;
      if (IVideoSendChannel2Obj* c = session2.send.load()) c->GetSenderReport(&info);
      uint64_t sent = 0;
      expect(first->GetByteCounters(&sent, nullptr), kOk);
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
  });

  IVideoFrameAllocator* allocator = nullptr;
  ASSERT_EQ(CreateVideoFrameAllocator(&allocator), kOk);
  // Ninety pictures, 16 ms apart, keep delivery going for about a second and a half. Even f goes
  // to the first channel at 176x144, odd f to the second at 352x288, 45 pictures each.
  for (int f = 0; f < 90; ++f) {
    const bool big = f % 2 == 1;
    IVideoFrame* pic = test::MakeEnginePicture(allocator, 1, big ? 352 : 176, big ? 288 : 144,
                                               [&](uint32_t i) { return uint8_t(i * 3 + f); });
    ASSERT_NE(pic, nullptr);
    // f % 10 == 9 holds only for odd f (9, 19, up to 89), so the screen flag reaches the second
    // channel alone, on nine pictures.
    const DeliveryRecord rec{60.0f, f % 10 == 9 ? kSendFlagScreen : 0u};
    expect(big ? ch2->Deliver(pic, uint32_t(f) * 16, &rec) : first->Deliver(pic, uint32_t(f) * 16, &rec),
           kOk);
    // The test gives up its own reference at once; a parked picture lives on through the reference
    // that Park takes.
    pic->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  stop = true;
  // The setters use bare channel pointers, so they must have ended before the channels are
  // released below.
  for (std::thread& t : setters) t.join();
  EXPECT_EQ(wrong.load(), 0);
  uint32_t delivered = 0, processed = 0;
  first->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, &delivered, &processed, nullptr,
                          nullptr);
  // Delivered counts the 45 even values of f. Processed may be lower, because a newer picture
  // replaces one still parked, so the next check asks only for more than zero.
  EXPECT_EQ(delivered, 45u);
  EXPECT_GT(processed, 0u);
  EXPECT_LE(static_cast<CVideoSendChannel*>(first)->QueuedCommands(),
            CVideoSendChannel::kMaxCommands);
  EXPECT_GT(session.rtp_packets.load(), 0);
  EXPECT_GT(session2.packets.load(), 0);
  first->Release();
  ch2->Release();
  allocator->Release();
}

}  // namespace
}  // namespace Morvia
