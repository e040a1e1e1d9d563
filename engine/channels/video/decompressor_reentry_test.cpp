// Every receive and parse channel reads a frame's decompressed bytes across call outs that may
// drop the decompressor: the decompressor itself, the decoder's event and the frame sink. Here
// each of them drops it (and sets it again) and then goes on reading what it was given, on the
// channel's own thread; the bytes stay whole until the frame is done and the stream goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/channels/as/as_parse_channel.h"
#include "engine/channels/as/as_recv_channel.h"
#include "engine/channels/as/as_video_parse_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/as/testing/as_channel_doubles.h"
#include "engine/channels/as/testing/as_stream.h"
#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/video/video_parse_channel.h"
#include "engine/channels/video/video_recv_channel.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/task_worker.h"
#include "engine/core/testing/video_session_fakes.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

using ReentryPackets = std::vector<std::vector<uint8_t>>;
constexpr uint32_t kReentryChannel = 0x1234;
// The one coding the double accepts; the packets built below must be marked with it, or both
// decompressor calls fail.
constexpr uint8_t kReentryCoding = 1;

// The decompressor (coding 1 is a plain copy), the frame sinks and the observers of all seven
// channels. The size query drops the decompressor; the decompression, a sink and a decoder event
// drop it and set it again, then the sink reads its bytes.
class Reentrant final : public IDSDecompressor,
                        public IVideoFrameInfoSink,
                        public IASFrameSink,
                        public IDSRecvChannelObserver_RealTime,
                        public IVideoRecvChannelObserver_RealTime,
                        public IASRecvChannelObserver,
                        public IASVideoChannelObserver {
 public:
  // Filled in by the case's open function. It has to be set before the first packet, because
  // nearly every call out goes through it.
  std::function<void(IDSDecompressor*)> set;  // the channel's SetDecompressor

  // Leaves the channel without a decompressor until Decompress sets it again, so the channel has
  // to carry on with the pointer it took before this call. The coding is a plain copy, hence the
  // size is the input length.
  int32_t GetDecompressedSize(uint8_t coding, const uint8_t*, uint32_t length,
                              uint32_t* out) override {
    set(nullptr);
    *out = length;
    return coding == kReentryCoding ? kOk : kErrFail;
  }
  int32_t Decompress(uint8_t coding, const uint8_t* data, uint32_t length, uint8_t* out,
                     uint32_t* in_out_length) override {
    // The swap comes before the copy, so both the input and the output buffer must outlive the
    // decompressor's removal.
    Replace();
    if (coding != kReentryCoding || *in_out_length < length) return kErrFail;
    std::memcpy(out, data, length);
    *in_out_length = length;
    // Counts successful calls only; the test compares it with the number of frames fed.
    ++decompressed;
    return kOk;
  }
  void OnFrameInfo(const uint8_t* data, uint32_t length, uint32_t, uint64_t, uint8_t, uint64_t,
                   const VideoFrameInfoRecord* record) override {
    // Both kinds of sink end in the same map, keyed by frame number, so one check serves the video
    // and the share channels.
    Sink(record->frame_number, data, length);
  }
  void OnFrame(const uint8_t* data, uint32_t length, uint32_t, uint64_t, uint8_t, uint64_t,
               const ASFrameSinkInfo* info) override {
    Sink(info->frame_number, data, length);
  }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return Event(); }
  int32_t OnDumpName(const char*, uint32_t) override { return Event(); }
  // The remaining observer calls play no part in the test: they accept and change nothing.
  int32_t RequestRecovery(uint8_t, uint16_t, uint16_t, uint8_t) override { return kOk; }
  int32_t RequestRecovery(const uint8_t*, uint32_t) override { return kOk; }
  int32_t SendRecoveryRequest(const uint8_t*, uint32_t) override { return kOk; }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnFrameTime(uint64_t, uint32_t) override { return kOk; }
  int32_t OnDelayLevel(uint32_t) override { return kOk; }

  // Returns a copy taken under the lock, since the test polls it while a channel may still be
  // adding frames on its own thread.
  std::map<uint16_t, std::vector<uint8_t>> Sunk() {
    std::lock_guard<std::mutex> l(m_);
    return sunk_;
  }
  std::atomic<int> decompressed{0};
  std::atomic<int> events{0};

 private:
  void Replace() {
    set(nullptr);
    set(this);
  }
  // The bytes are read only after the swap: if dropping the decompressor freed or reused the
  // channel's buffer, the copy would differ from the frame. The lock covers just the map, not the
  // call back into the channel.
  void Sink(uint16_t frame_number, const uint8_t* data, uint32_t length) {
    Replace();
    std::vector<uint8_t> bytes(data, data + length);
    std::lock_guard<std::mutex> l(m_);
    sunk_[frame_number] = std::move(bytes);
  }
  int32_t Event() {
    Replace();
    ++events;
    return kOk;
  }
  std::mutex m_;
  std::map<uint16_t, std::vector<uint8_t>> sunk_;
};

// What a case needs: the doubles, and what it makes of the channel.
struct ReentryRig {
  // The channel is declared after the doubles it points to. Members are destroyed in reverse
  // order, so it would go first even if a case ended early on a failed ASSERT.
  Reentrant reentrant;
  test::ASTestSession share_session;
  test::FakeVideoSession video_session;
  ComPtr<ITimeSchedule> schedule;
  ComPtr<IVideoFrameAllocator> allocator;
  ComPtr<test::RecordingInput> video_output;
  ComPtr<test::ASRecorder> share_output;
  ComPtr<IWdNUnknown> channel;
  std::function<void(const std::vector<uint8_t>&)> feed;
  // Adds up both outputs. A case connects at most one of them, so the sum is that one's count, and
  // it stays 0 for the parse channels, which connect none.
  int Pictures() {
    std::lock_guard<std::mutex> l(share_output->m_);
    return video_output->count.load() + int(share_output->pictures.size());
  }
};

struct ReentryCase {
  const char* name;
  bool share_packets;  // element 4 instead of element 3
  bool video_payload;  // payload type 98 instead of 99
  bool events;         // its decoder reports the failed picture
  // 6 is the second group's IDR and five P pictures; parse channels deliver no pictures and have
  // 0.
  int pictures;        // delivered downstream
  // 8 for parse channels, which also pass on SPS and PPS; 6 for receive channels with a sink; 0
  // where the case sets no sink.
  size_t sunk;         // frames whose decompressed bytes a sink sees
  std::function<void(ReentryRig&)> open;
};

// Lets a single field of the rig hold any of the seven channel types. The cases keep the typed
// pointer in their lambdas, which is valid only as long as the rig holds the channel.
template <class T>
ComPtr<IWdNUnknown> KeepChannel(T* channel) {
  return ComPtr<IWdNUnknown>::Adopt(channel);
}

TEST(DecompressorReentry, DroppedFromInsideTheCallsThatReadItsBuffer) {
  const ReentryCase cases[] = {
      {"DS receive", false, false, true, 6, 0,
       [](ReentryRig& r) {
         IDSRecvChannel* c = nullptr;
         ASSERT_EQ(CreateDSRecvChannel(kReentryChannel, 0, &r.reentrant, r.schedule.Get(),
                                       &r.share_session, &c),
                   kOk);
         r.channel = KeepChannel(c);
         ASSERT_EQ(c->Connect(r.share_output.Get()), kOk);
         // Captures the raw pointer, not a counted one: the rig's channel field stays the only
         // holder, and resetting it is not held up by the double's own callback.
         r.reentrant.set = [c](IDSDecompressor* d) { c->SetDecompressor(d); };
         r.feed = [c](const std::vector<uint8_t>& p) {
           EXPECT_EQ(c->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
         };
       }},
      {"video receive", false, true, true, 6, 6,
       [](ReentryRig& r) {
         IVideoRecvChannel* c = nullptr;
         ASSERT_EQ(CreateVideoRecvChannel(kReentryChannel, 0, &r.reentrant, r.schedule.Get(),
                                          r.allocator.Get(), &r.video_session, &c),
                   kOk);
         r.channel = KeepChannel(c);
         ASSERT_EQ(c->Connect(r.video_output.Get()), kOk);
         // This channel has both an output and a sink, so its pictures and its decompressed bytes
         // are checked together.
         ASSERT_EQ(c->SetFrameInfoSink(&r.reentrant), kOk);
         r.reentrant.set = [c](IDSDecompressor* d) { c->SetDecompressor(d); };
         r.feed = [c](const std::vector<uint8_t>& p) {
           EXPECT_EQ(c->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
         };
       }},
      {"video parse", false, true, false, 0, 8,
       [](ReentryRig& r) {
         IVideoParseChannel* c = nullptr;
         // Parse channels take no schedule and have no output to connect; the sink is the only
         // place where their frames show.
         ASSERT_EQ(CreateVideoParseChannel(&r.video_session, kReentryChannel, &r.reentrant, &c),
                   kOk);
         r.channel = KeepChannel(c);
         ASSERT_EQ(c->SetFrameInfoSink(&r.reentrant), kOk);
         r.reentrant.set = [c](IDSDecompressor* d) { c->SetDecompressor(d); };
         r.feed = [c](const std::vector<uint8_t>& p) {
           EXPECT_EQ(c->ReceiveRtpPacket(p.data(), uint32_t(p.size())), kOk);
         };
       }},
      {"AS receive", true, false, true, 6, 6,
       [](ReentryRig& r) {
         IASRecvChannel* c = nullptr;
         ASSERT_EQ(CreateASRecvChannel(kReentryChannel, 0, false, &r.reentrant, r.schedule.Get(),
                                       &r.share_session, &c),
                   kOk);
         r.channel = KeepChannel(c);
         ASSERT_EQ(c->Connect(r.share_output.Get()), kOk);
         // Share channels report to a sink of another type than the video channels; the double
         // implements both and treats them alike.
         ASSERT_EQ(c->SetFrameSink(&r.reentrant), kOk);
         r.reentrant.set = [c](IDSDecompressor* d) { c->SetDecompressor(d); };
         r.feed = [c](const std::vector<uint8_t>& p) {
           EXPECT_EQ(c->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
         };
       }},
      {"AS parse", true, false, false, 0, 8,
       [](ReentryRig& r) {
         IASParseChannel* c = nullptr;
         ASSERT_EQ(CreateASParseChannel(&r.share_session, kReentryChannel, &r.reentrant, &c), kOk);
         r.channel = KeepChannel(c);
         ASSERT_EQ(c->SetFrameSink(&r.reentrant), kOk);
         r.reentrant.set = [c](IDSDecompressor* d) { c->SetDecompressor(d); };
         r.feed = [c](const std::vector<uint8_t>& p) {
           EXPECT_EQ(c->ReceiveRtpPacket(p.data(), uint32_t(p.size())), kOk);
         };
       }},
      {"AS video receive", false, false, true, 6, 0,
       [](ReentryRig& r) {
         IASVideoRecvChannel* c = nullptr;
         ASSERT_EQ(CreateASVideoRecvChannel(kReentryChannel, 0, &r.reentrant, r.schedule.Get(),
                                            &r.share_session, &c),
                   kOk);
         r.channel = KeepChannel(c);
         ASSERT_EQ(c->Connect(r.share_output.Get()), kOk);
         ASSERT_EQ(c->SetAudioReference(0, 1000), kOk);  // playout starts at once
         r.reentrant.set = [c](IDSDecompressor* d) { c->SetDecompressor(d); };
         r.feed = [c](const std::vector<uint8_t>& p) {
           EXPECT_EQ(c->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
         };
       }},
      {"AS video parse", false, false, false, 0, 8,
       [](ReentryRig& r) {
         IASVideoParseChannel* c = nullptr;
         ASSERT_EQ(CreateASVideoParseChannel(&r.share_session, kReentryChannel, &r.reentrant, &c),
                   kOk);
         r.channel = KeepChannel(c);
         ASSERT_EQ(c->SetFrameSink(&r.reentrant), kOk);
         r.reentrant.set = [c](IDSDecompressor* d) { c->SetDecompressor(d); };
         r.feed = [c](const std::vector<uint8_t>& p) {
           EXPECT_EQ(c->ReceiveRtpPacket(p.data(), uint32_t(p.size())), kOk);
         };
       }},
  };
  // The 96x64 clip of 12 pictures as 16 frames (SPS PPS IDR P P P P P, twice), each frame's
  // payload under coding 1. The first two frames stay away: the first IDR picture fails without
  // its parameter sets and the second group plays.
  const std::vector<uint8_t> clip = test::ReadAll(DS_TESTDATA "/ds_small.264");
  // Serves twice: as the source of the share packets and as the expected bytes for every case.
  const std::vector<test::ASTestFrame> frames = test::ASFramesOfClip(clip);
  ASSERT_EQ(frames.size(), 16u);
  DSSendOptions options;
  options.ssrc = kReentryChannel;
  options.payload_coding = kReentryCoding;
  // One list of packets per frame, in clip order, so that element3[i] and frames[i] are the same
  // frame. The size check that follows guards this pairing.
  const std::vector<ReentryPackets> element3 =
      ds_packetize_clip(clip.data(), clip.size(), options, 90000);
  ASSERT_EQ(element3.size(), frames.size());

  for (const ReentryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, so counters, sunk frames and the channel start from nothing.
    ReentryRig r;
    ASSERT_EQ(CreateTimeSchedule(r.schedule.Receive()), kOk);
    ASSERT_EQ(CreateVideoFrameAllocator(r.allocator.Receive()), kOk);
    r.video_output = ComPtr<test::RecordingInput>::Adopt(test::RecordingInput::Create(false));
    r.share_output = ComPtr<test::ASRecorder>::Share(new test::ASRecorder());
    c.open(r);
    ASSERT_TRUE(r.channel);
    // Comes after open, which fills in the function. From here on the double removes and restores
    // itself through that same function.
    r.reentrant.set(&r.reentrant);
    test::RunBounded(c.name, [&] {
      // Lives outside the frame loop so that the share packets' sequence numbers run on from one
      // frame to the next.
      uint16_t seq = 1;
      // Starts behind the first SPS and PPS, which leaves frames 2 to 15.
      for (size_t i = 2; i < frames.size(); ++i) {
        ReentryPackets packets;
        if (c.share_packets) {
          // A copy, because changing the coding in frames[i] would also alter the data that later
          // cases use.
          test::ASTestFrame f = frames[i];
          f.info.payload_coding = kReentryCoding;
          packets = test::ASPacketsOfFrame(f, &seq, 300);
        } else {
          packets = element3[i];
        }
        for (std::vector<uint8_t>& p : packets) {
          // The second RTP header byte holds the marker in its top bit and the payload type in the
          // other seven. The marker must survive the change of type; 0xE3, marker plus 99, becomes
          // 0xE2 for type 98. Only this case's copy of the packets is edited.
          if (c.video_payload) p[1] = uint8_t((p[1] & 0x80) | kVideoMediaPayloadType);
          r.feed(p);
        }
      }
      // The last picture reaches the output and the sink.
      EXPECT_TRUE(test::WaitFor([&] {
        // Frames are finished on the channel's own thread, so feeding the last packet is not the
        // end. Frame 15 is the clip's last, and cases without a sink wait for the picture count
        // alone.
        return r.Pictures() >= c.pictures && (c.sunk == 0 || r.reentrant.Sunk().count(15));
      }));
    });
    // The wait stops at "at least"; this also rules out extra pictures, for example from the first
    // group.
    EXPECT_EQ(r.Pictures(), c.pictures);
    // 16 frames less the two held back: each fed frame is decompressed once, including those whose
    // picture then fails to decode.
    EXPECT_EQ(r.reentrant.decompressed.load(), 14);
    if (c.events) {
      EXPECT_GE(r.reentrant.events.load(), 1);
    }
    // Parse channels see the second group's parameter sets too.
    const auto sunk = r.reentrant.Sunk();
    EXPECT_EQ(sunk.size(), c.sunk);
    for (const auto& [number, bytes] : sunk) {
      ASSERT_LT(number, frames.size());
      // With 6 sunk frames the lowest number allowed is 16 - 6 = 10, the second IDR; with 8 it is
      // 8, the second SPS.
      EXPECT_GE(number, 16u - c.sunk) << "a frame of the second group";
      // The coding is a plain copy, so the sink must have seen the frame's original bytes, even
      // though it read them after the swap.
      EXPECT_EQ(bytes, frames[number].nal) << "frame " << number;
    }
    // Lets go of the channel while the double, the sessions and the outputs it uses are still
    // alive.
    r.channel.Reset();
  }
}

}  // namespace
}  // namespace Morvia
