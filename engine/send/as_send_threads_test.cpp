// The screen-share send channels under concurrent use: pictures and pointer shapes at 60 per
// second on one thread while three others set, request and read. Run under TSan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/send/as_send_channel.h"
#include "engine/send/as_video_send_channel.h"
#include "engine/send/testing/as_send_doubles.h"
#include "engine/send/testing/encode_levels.h"

namespace Morvia {
namespace {

constexpr uint32_t kThreadsW = 64, kThreadsH = 48;
constexpr int kThreadsPictures = 40;

// Counts pointer packets and accepts each one. The counter is atomic, so the callback may arrive
// on a different thread from the one that reads it.
class ThreadsCursorCounter final : public IASSendChannelObserver_RealTime {
 public:
  int32_t OnCursorData(uint32_t, const uint8_t*, uint32_t) override {
    ++packets;
    return kOk;
  }
  int32_t OnTrace(const char*, int32_t) override { return kOk; }
  std::atomic<int> packets{0};
};

// Delivers pictures and pointer shapes every 16 ms until done; returns how many pictures the
// channel accepted.
int DeliverAt60(IASInput* input) {
  std::vector<uint32_t> pixels(16 * 16, 0xFF336699u);
  ASCursorRecord shape;
  shape.width = shape.height = 16;
  // 16 pixels of 4 bytes make a row of 64 bytes, and 16 rows make the 1024 bytes given as the
  // plane's length.
  shape.stride = 64;
  shape.bits_per_pixel = 32;
  shape.plane1 = reinterpret_cast<const uint8_t*>(pixels.data());
  shape.plane1_length = uint32_t(pixels.size() * 4);
  int accepted = 0;
  for (int f = 0; f < kThreadsPictures; ++f) {
    const auto pic = test::AsSendTestPicture(kThreadsW, kThreadsH, f);
    VideoFormat format{kFrameI420, kThreadsW, kThreadsH};
    VideoRect visible{0, 0, kThreadsW, kThreadsH};
    // The comparison adds 1 for an accepted picture and 0 for a refused one.
    accepted += input->SetPicture(uint32_t(f + 1), pic.data(), uint32_t(pic.size()), &format,
                                  &visible, &visible, 1, nullptr, uint32_t(16 * f)) == kOk;
    const ASPoint where{f, 2 * f};
    // The id changes every ten pictures, running from 1 to 4 over the 40, while the position moves
    // on each pass. Both a new shape id and a bare move under a known id therefore occur during
    // the run.
    input->SetCursor(uint32_t(1 + f / 10), &shape, nullptr, &where, uint32_t(16 * f));
    // The sleep comes on top of the time the calls take, so 40 pictures last at least 640 ms and
    // the setters overlap the delivery for that long.
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  return accepted;
}

// Delivers on the calling thread while three others call the setter with their own index t (0 to
// 2) and a counter i that starts at 0. The threads share one setter object, so it must bear
// concurrent calls; the tests' lambdas do so by keeping their variables local. All threads are
// joined before the return, so the caller's later checks run without them.
template <class Setter>
void RunWithSetters(IASInput* input, Setter&& setter, int* accepted) {
  std::atomic<bool> done{false};
  std::vector<std::thread> setters;
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop goes on changing it; the rest can be captured by reference
    // since the threads end before this function does.
    setters.emplace_back([&, t] {
      for (uint32_t i = 0; !done.load(); ++i) {
        setter(t, i);
        // The loops have no sleep, so they hammer the channel far faster than pictures arrive; a
        // yield every 64 calls lets other threads run.
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  *accepted = DeliverAt60(input);
  // Must come before the joins, as the setter loops end on nothing else.
  done = true;
  for (auto& s : setters) s.join();
}

TEST(AsSendThreads, ScreenChannelSettersOnThreeThreadsDuringDelivery) {
  test::AsSendCodecFactory codec;
  test::AsSendSession session;
  ThreadsCursorCounter cursor;
  IASSendChannel* ch = nullptr;
  ASSERT_EQ(CASSendChannel::Create(1, 0, &cursor, &session, &ch, &codec), kOk);
  const uint8_t full_rate[4] = {0, 0, 1, 0};
  ch->SetTemporalLayers(full_rate);
  int accepted = 0;
  RunWithSetters(
      ch,
      [&](int t, uint32_t i) {
        // Laid out as AsRecoveryMessage: layer 0, then the low 16 bits of i as the lost id with
        // its flag set. For i = 258 the id bytes are 1 and 2. The received and key flags stay 0.
        const uint8_t message[10] = {0, uint8_t(i >> 8), uint8_t(i), 1, 0, 0, 0, 0, 0, 0};
        // The output variables belong to one call, so the threads do not share them and a race
        // reported here does not come from the lambda's own results.
        uint32_t w = 0;
        uint64_t bytes = 0;
        int32_t enabled = 1;
        uint8_t pt = 1;
        switch (t) {
          case 0:
            // The first value steps from 1000000 to 1600000 and the second from 0 to 2; as 7 and 3
            // have no common factor, 21 calls go through every pairing.
            ch->SetNetworkStatus(1000000 + (i % 7) * 100000, i % 3);
            ch->SetNtpReference(i, 0x12345678u);
            ch->SetTemporalLayers(full_rate);
            break;
          case 1:
            ch->RequestRecovery(message, 10);
            ch->ReportUsedIPicture(0, uint16_t(i));
            // True at i = 0 as well, so a key frame is requested from the first pass on.
            if (i % 50 == 0) ch->RequestKeyFrame();
            break;
          default:
            ch->GetFrameCounters(&w, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            ch->GetByteCounters(&bytes, nullptr);
            ch->GetEncodeInfo(nullptr, &w, nullptr, nullptr, nullptr);
            ch->SetFec(int32_t(i & 1), 110);
            ch->GetFec(&enabled, &pt);
            break;
        }
      },
      &accepted);
  EXPECT_EQ(accepted, kThreadsPictures);
  // Setters may still queue after the last picture, with no further picture to take those
  // commands, so what is left here shows whether the cap holds.
  EXPECT_LE(static_cast<CASSendChannel*>(ch)->QueuedCommands(), AsSendCommandList::kMaxCommands);
  EXPECT_GT(session.RtpCount(), 0u);
  EXPECT_GT(cursor.packets.load(), 0);
  // Released by hand while the codec, session and cursor observer it was created with still exist.
  ch->Release();
}

TEST(AsSendThreads, VideoChannelSettersOnThreeThreadsDuringDelivery) {
  test::AsSendCodecFactory codec;
  test::AsSendSession session;
  ThreadsCursorCounter cursor;
  IASVideoSendChannel* ch = nullptr;
  ASSERT_EQ(CASVideoSendChannel::Create(1, 0, &cursor, &session, &ch, &codec), kOk);
  const std::vector<EncodeLevel> table = test::OneLayerTable(kThreadsW, kThreadsH, 3, 150000);
  EncodeLevelOptions options;
  options.frameWidth = kThreadsW;
  options.frameHeight = kThreadsH;
  ASSERT_EQ(ch->SetParameterTable(table.data(), uint32_t(table.size()), &options), kOk);
  // The count passed below alternates between 1 and 2, so the second, smaller request keeps
  // appearing and disappearing.
  const ReceiverRequest requests[2] = {{kThreadsW, kThreadsH, 30, 0}, {32, 24, 15, 0}};
  int accepted = 0;
  RunWithSetters(
      ch,
      [&](int t, uint32_t i) {
        // Ten zero bytes have the length the parser requires and leave all three flags at 0.
        const uint8_t message[10] = {};
        uint32_t w = 0;
        uint64_t bytes = 0;
        int32_t enabled = 1;
        uint8_t pt = 1;
        switch (t) {
          case 0:
            // The first value runs from 500000 to 1300000 in nine steps, the second from 0 to 149.
            ch->SetNetworkStatus(500000 + (i % 9) * 100000, i % 150);
            ch->SetPeerNetworkStatus(800000, 0);
            ch->SetMaxLevel(i % 3);
            ch->SetBitrateCap(2000000);
            ch->SetReceiverRequests(requests, 1 + i % 2);
            break;
          case 1:
            // The two middle values are neighbours and wrap at 16 bits: i = 65535 gives 65535 and
            // 0.
            ch->ReportLoss(0, uint16_t(i), uint16_t(i + 1), 0);
            ch->RequestRecovery(message, 10);
            ch->RequestKeyFrameForSize(kThreadsW, kThreadsH);
            ch->ReportPeerStatistics(uint8_t(i % 2), 1000, 900, 0, 1000);
            break;
          default:
            ch->GetFrameCounters(&w, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            ch->GetByteCounters(&bytes, nullptr);
            ch->GetEncodeInfo(nullptr, &w, nullptr, nullptr, nullptr);
            ch->SetFec(int32_t(i & 1), 110);
            ch->GetFec(&enabled, &pt);
            // Sets the whole table again during delivery, at i = 0 and then every hundredth pass.
            // The table and options are shared by reference, which works because nothing writes to
            // them once the threads run.
            if (i % 100 == 0) ch->SetParameterTable(table.data(), uint32_t(table.size()), &options);
            break;
        }
      },
      &accepted);
  EXPECT_EQ(accepted, kThreadsPictures);
  EXPECT_LE(static_cast<CASVideoSendChannel*>(ch)->QueuedCommands(),
            AsSendCommandList::kMaxCommands);
  EXPECT_GT(session.RtpCount(), 0u);
  EXPECT_GT(cursor.packets.load(), 0);
  ch->Release();
}

}  // namespace
}  // namespace Morvia
