// The video send channels' edges: picture checks, setter checks and the bounded command list,
// the one-picture slot of the send thread, key pictures at camera/screen switches, and a
// session that drops the channel from inside its callback on the send thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/engine_iids.h"
#include "engine/core/testing/video_session_fakes.h"
#include "engine/send/testing/encode_levels.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_picture_check.h"
#include "engine/send/video_send_channel.h"
#include "engine/send/video_send_channel2.h"

namespace Morvia {
namespace {

TEST(VideoPictureCheck, Table) {
  std::vector<uint8_t> buf(4 * 1920 * 1088);
  struct {
    const char* what;
    uint32_t code, w, h;
    VideoRect rect;
    uint32_t length;
    int32_t want;
  } cases[] = {
      {"4:2:0 whole", 1, 640, 480, {}, 640 * 480 * 3 / 2, kOk},
      {"4:2:0 one byte short", 1, 640, 480, {}, 640 * 480 * 3 / 2 - 1, kErrInvalidArg},
      {"641x480 format 1", 1, 641, 480, {}, 641 * 480 * 2, kErrInvalidArg},
      {"4:2:0 odd rectangle", 2, 640, 480, {1, 0, 320, 240}, 640 * 480 * 3 / 2, kErrInvalidArg},
      {"NV12 whole", 11, 64, 32, {}, 64 * 32 * 3 / 2, kOk},
      {"format 4 whole", 4, 100, 50, {}, 100 * 50 * 2, kOk},
      {"format 4 one byte short", 4, 100, 50, {}, 100 * 50 * 2 - 1, kErrInvalidArg},
      {"format 4 odd x", 4, 100, 50, {1, 0, 50, 50}, 100 * 50 * 2, kErrInvalidArg},
      {"format 4 odd height allowed", 3, 100, 51, {}, 100 * 51 * 2, kOk},
      {"24-bit rows padded to 4", 5, 101, 10, {}, 304 * 10, kOk},
      {"24-bit unpadded length", 7, 101, 10, {}, 303 * 10, kErrInvalidArg},
      {"32-bit whole", 10, 100, 50, {}, 100 * 50 * 4, kOk},
      {"32-bit sized as 4:2:0", 10, 100, 50, {}, 100 * 50 * 3 / 2, kErrInvalidArg},
      {"format 9", 9, 100, 50, {}, 100 * 50 * 4, kErrInvalidArg},
      {"width 0", 1, 0, 480, {}, 640 * 480 * 2, kErrInvalidArg},
      {"x 90 w 90 in 100", 10, 100, 50, {90, 0, 90, 50}, 100 * 50 * 4, kErrInvalidArg},
      {"x 10 w 90 in 100", 10, 100, 50, {10, 0, 90, 50}, 100 * 50 * 4, kOk},
      {"y 40 h 20 in 50", 10, 100, 50, {0, 40, 100, 20}, 100 * 50 * 4, kErrInvalidArg},
      {"offset and size wrap 32 bits", 10, 100, 50, {0xFFFFFFF0u, 0, 0x20, 50}, 100 * 50 * 4,
       kErrInvalidArg},
  };
  for (const auto& c : cases) {
    VideoFormat f{c.code, c.w, c.h};
    EXPECT_EQ(CheckVideoPicture(buf.data(), c.length, f, c.rect), c.want) << c.what;
  }
  const VideoFormat f{1, 16, 16};
  EXPECT_EQ(CheckVideoPicture(nullptr, 384, f, {}), kErrInvalidArg);
  EXPECT_EQ(CheckVideoPicture(buf.data(), 0, f, {}), kErrInvalidArg);
  // A picture whose size passes 32 bits is compared in 64.
  const VideoFormat huge{10, 65536, 65536};
  EXPECT_EQ(CheckVideoPicture(buf.data(), 0xFFFFFFFFu, huge, {}), kErrInvalidArg);
}

// Packets of the second-generation channel, grouped by RTP timestamp, and a hook that may drop
// the channel from inside the callback.
class RecordingSession2 final : public IVideoSession2Obj {
 public:
  void SetSendChannel(IVideoSendChannel2Obj* c) override { send = c; }
  void AddRecvEntry(uint32_t, IVideoRecvChannel2Obj*) override {}
  void ClearSendChannel() override {
    std::lock_guard<std::mutex> hold(mutex);
    send = nullptr;
    closed = true;
    changed.notify_all();
  }
  void RemoveRecvEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    const uint8_t* payload = rtp_get_payload(length, data);
    const int type = test::PayloadNalType(payload, rtp_payload_length(length, data));
    {
      std::lock_guard<std::mutex> hold(mutex);
      const uint32_t ts = rtp_get_timestamp(data);
      if (pictures.empty() || pictures.back().ts != ts) pictures.push_back({ts, false, processed});
      if (type == 5) pictures.back().idr = true;
      changed.notify_all();
    }
  }
  void SendReports() override {
    IVideoSendChannel2* drop = nullptr;
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++processed;
      std::swap(drop, release_in_callback);
      changed.notify_all();
    }
    if (drop) drop->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms.load()));
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30), pred);
  }
  struct Sent {
    uint32_t ts;
    bool idr;
    int picture;  // pictures processed before it
  };
  IVideoSendChannel2Obj* send = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Sent> pictures;
  int processed = 0;
  bool closed = false;
  IVideoSendChannel2* release_in_callback = nullptr;
  std::atomic<int> linger_ms{0};  // the send thread stays in the callback this long
};

struct VideoChannelRig {
  VideoChannelRig() { EXPECT_EQ(CreateVideoFrameAllocator(&allocator), kOk); }
  ~VideoChannelRig() { allocator->Release(); }
  IVideoFrame* Picture(uint32_t code, uint32_t w, uint32_t h, int seed = 0) {
    // Flat bands that move a little: cheap to code, so the rate control keeps most pictures.
    return test::MakeEnginePicture(allocator, code, w, h, [&](uint32_t i) {
      return uint8_t(96 + (((i % w) + uint32_t(seed) * 4) / 32 % 4) * 16);
    });
  }
  IVideoFrameAllocator* allocator = nullptr;
};

TEST(VideoSendChannel, SetterChecksAndBoundedCommands) {
  test::FakeVideoSession session;
  IVideoSendChannel* ch = nullptr;
  EXPECT_EQ(CreateVideoSendChannel(1, 0, nullptr, &session, nullptr), kErrInvalidArg);
  EXPECT_EQ(CreateVideoSendChannel(1, 0, nullptr, nullptr, &ch), kErrFail);
  ASSERT_EQ(CreateVideoSendChannel(1, 0, nullptr, &session, &ch), kOk);
  auto* channel = static_cast<CVideoSendChannel*>(ch);
  VideoChannelRig rig;
  for (auto [code, w, h] : {std::tuple{1u, 0u, 480u}, {1u, 641u, 480u}}) {
    IVideoFrame* bad = rig.Picture(code, w ? w : 16, h);
    VideoFormat f{code, w, h};
    bad->SetFormat(&f);
    EXPECT_EQ(ch->Deliver(bad, 0, nullptr), kErrInvalidArg) << w << "x" << h;
    bad->Release();
  }
  EXPECT_EQ(ch->Deliver(nullptr, 0, nullptr), kErrInvalidArg);

  EXPECT_EQ(ch->SetFec(1, 128), kErrInvalidArg);
  uint8_t on = 0, pt = 0;
  EXPECT_EQ(ch->GetFec(&on, &pt), kOk);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(pt, 0);  // zero on entry: nothing written
  ASSERT_EQ(ch->SetFec(1, 111), kOk);
  on = pt = 1;
  EXPECT_EQ(ch->GetFec(&on, &pt), kOk);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(pt, 111);
  EXPECT_EQ(ch->SetEncryptionFilter(1, nullptr), kErrInvalidArg);

  const uint8_t loss[7] = {0, 0, 1, 0, 2, 1, 0};
  EXPECT_EQ(ch->ReportLoss(nullptr, 6), kErrInvalidArg);
  EXPECT_EQ(ch->ReportLoss(loss, 7), kErrFail);
  PerformanceReport bad_report;
  bad_report.reportKind = 0;
  EXPECT_EQ(ch->ReportPerformance(&bad_report), kErrInvalidArg);

  // Tables beyond the controller's limits and request counts outside 1..4 are refused.
  std::vector<EncodeLevel> table(CEncodeController::kMaxLevels + 1);
  for (EncodeLevel& l : table) l.layerCount = 1;
  const EncodeLevelOptions options;
  EXPECT_EQ(ch->SetEncodeLevels(table.data(), 0, &options), kErrInvalidArg);
  EXPECT_EQ(ch->SetEncodeLevels(table.data(), uint32_t(table.size()), &options), kErrInvalidArg);
  table[0].layerCount = 6;
  EXPECT_EQ(ch->SetEncodeLevels(table.data(), 1, &options), kErrInvalidArg);
  EXPECT_EQ(ch->SetEncodeLevels(nullptr, 1, &options), kErrInvalidArg);
  ReceiverRequest requests[5];
  EXPECT_EQ(ch->SetReceiverRequests(requests, 0), kErrInvalidArg);
  EXPECT_EQ(ch->SetReceiverRequests(requests, 5), kErrInvalidArg);
  EXPECT_EQ(channel->QueuedCommands(), 0u);
  EXPECT_EQ(ch->SetReceiverRequests(requests, 4), kOk);

  // Five size requests keep the first four; a newer command of a code replaces the older.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->RequestKeyFrameForSize(320, 180), kOk);
  EXPECT_EQ(channel->QueuedCommands(), 5u);
  for (int i = 0; i < 1000; ++i) {
    ch->SetNetworkStatus(100000 + i, 0);
    ch->SetDelay(i);
    ch->SetRecordEnabled(uint8_t(i & 1));
  }
  EXPECT_EQ(channel->QueuedCommands(), 8u);
  // Peer statistics are feedback: a congestion flag is not replaced by a later plain sample.
  EXPECT_EQ(ch->ReportPeerStatistics(1, 0, 0, 0, 0), kOk);
  EXPECT_EQ(ch->ReportPeerStatistics(0, 1000, 900, 0, 1000), kOk);
  EXPECT_EQ(channel->QueuedCommands(), 10u);
  // Loss reports keep their order but the list stays bounded while no picture comes.
  const uint8_t six[6] = {0, 0, 1, 0, 2, 1};
  for (int i = 0; i < 1000; ++i) ch->ReportLoss(six, 6);
  EXPECT_EQ(channel->QueuedCommands(), CVideoSendChannel::kMaxCommands);
  ch->Release();
  EXPECT_EQ(session.owner.load(), nullptr);
}

// Passes the unit through (xor 0x5A) under key 2; `claim` is the size it announces.
class XorEncryptionFilter final : public IBitstreamEncryptionFilter {
 public:
  int32_t GetEncryptedSize(uint8_t* key, const uint8_t*, uint32_t size, uint32_t* out) override {
    *key = 2;
    *out = claim_double ? 2 * (size + 1) + 1025 : size;  // past twice the unit and a KiB
    return kOk;
  }
  int32_t Encrypt(uint8_t* key, const uint8_t* data, uint32_t size, uint8_t* out,
                  uint32_t* out_size) override {
    *key = 2;
    for (uint32_t i = 0; i < size; ++i) out[i] = data[i] ^ 0x5A;
    *out_size = size;
    return kOk;
  }
  bool claim_double = true;
};

// A filter that announces more than twice the unit (and a KiB) is refused, not trusted with
// a buffer that size; a sane one gets its units sent.
TEST(VideoSendChannel, EncryptionSizeIsBounded) {
  test::FakeVideoSession session;
  test::ReconEncoderFactory frame_clock;
  IVideoSendChannel* ch = nullptr;
  ASSERT_EQ(CreateVideoSendChannel(1, 0, nullptr, &session, &ch, &frame_clock), kOk);
  auto* channel = static_cast<CVideoSendChannel*>(ch);
  const EncodeLevel level = test::OneLayerLevel(176, 144, 300000);
  const EncodeLevelOptions options;
  ASSERT_EQ(ch->SetEncodeLevels(&level, 1, &options), kOk);
  ASSERT_EQ(ch->SetMaxLevel(0), kOk);
  ASSERT_EQ(ch->SetNetworkStatus(1000000, 0), kOk);
  XorEncryptionFilter filter;
  ASSERT_EQ(ch->SetEncryptionFilter(1, &filter), kOk);
  VideoChannelRig rig;
  uint32_t delivered = 0;
  const auto process = [&](int seed) {
    IVideoFrame* pic = rig.Picture(1, 176, 144, seed);
    EXPECT_EQ(ch->Deliver(pic, 100 + 33 * uint32_t(seed), nullptr), kOk);
    pic->Release();
    ++delivered;
    uint32_t processed = 0;
    for (int i = 0; i < 3000 && processed < delivered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ch->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, nullptr, &processed, nullptr,
                           nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the codec's pace
    return channel->LastResult();
  };
  EXPECT_EQ(process(0), kErrFail);  // the first picture is always coded
  EXPECT_EQ(session.rtp_packets.load(), 0);
  filter.claim_double = false;
  for (int seed = 1; seed < 6 && session.rtp_packets.load() == 0; ++seed)
    EXPECT_EQ(process(seed), kOk);
  EXPECT_GT(session.rtp_packets.load(), 0);
  ch->Release();
}

// The media and FEC packets of the first picture a first-generation channel sends.
class FirstPictureSession final : public IVideoSessionObj {
 public:
  FirstPictureSession() { CreateTaskWorker(&worker_); }
  ~FirstPictureSession() {
    if (worker_) worker_->Release();
  }
  void SetSendOwner(void*) override {}
  void ClearSendOwner() override {}
  void SetRecvChannelEntry(uint32_t, IVideoSessionChannel*) override {}
  void RemoveRecvChannelEntry(uint32_t) override {}
  void SetParseChannelEntry(uint32_t, IVideoSessionChannel*) override {}
  void RemoveParseChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    if (length < 12) return;
    std::lock_guard<std::mutex> hold(mutex);
    if (rtp_get_payload_type(data) != 98) {
      ++fec;
      return;
    }
    const uint32_t ts = rtp_get_timestamp(data);
    if (media == 0) first_ts = ts;
    if (ts == first_ts) ++media;
  }
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }
  std::mutex mutex;
  uint32_t first_ts = 0;
  int media = 0, fec = 0;

 private:
  PoolHolder pool_{16};
  ITaskWorker* worker_ = nullptr;
};

// A small base picture goes in up to five small packets only when FEC packets protect them:
// without them (no loss reported) more packets would only make the picture likelier to be lost.
TEST(VideoSendChannel, SmallBasePictureSplitOnlyUnderFec) {
  struct Case {
    uint16_t loss;  // as the receiver reports it, 0-255
    bool split;
  };
  for (const Case c : {Case{0, false}, Case{60, true}}) {
    SCOPED_TRACE(c.loss);
    FirstPictureSession session;
    test::ReconEncoderFactory frame_clock;
    IVideoSendChannel* ch = nullptr;
    ASSERT_EQ(CreateVideoSendChannel(1, 0, nullptr, &session, &ch, &frame_clock), kOk);
    const EncodeLevel level = test::OneLayerLevel(176, 144, 300000);
    const EncodeLevelOptions options;
    ASSERT_EQ(ch->SetEncodeLevels(&level, 1, &options), kOk);
    ASSERT_EQ(ch->SetMaxLevel(0), kOk);
    ASSERT_EQ(ch->SetNetworkStatus(1000000, c.loss), kOk);
    ASSERT_EQ(ch->SetFec(1, 110), kOk);
    VideoChannelRig rig;
    // Ramps: a key picture of two to three kilobytes.
    IVideoFrame* pic = test::MakeEnginePicture(rig.allocator, 1, 176, 144, [](uint32_t i) {
      return uint8_t((i % 176 * 3 + i / 176 * 2) & 0xFF);
    });
    ASSERT_EQ(ch->Deliver(pic, 100, nullptr), kOk);
    pic->Release();
    uint32_t processed = 0;
    for (int i = 0; i < 3000 && processed < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ch->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, nullptr, &processed, nullptr,
                           nullptr);
    }
    ch->Release();
    std::lock_guard<std::mutex> hold(session.mutex);
    ASSERT_GT(session.media, 0);
    EXPECT_EQ(session.fec > 0, c.split);
    // Five packets when split; 1200-byte packets (fewer than five here) when not.
    if (c.split) {
      EXPECT_EQ(session.media, 5);
    } else {
      EXPECT_LT(session.media, 5);
    }
  }
}

// The thread's slot holds one picture: a newer one replaces it, and a replaced new picture
// passes its newness to a repeat that replaces it.
class GatedOwner final : public IVideoSendThreadOwner {
 public:
  bool HoldForPicture() override { return true; }
  void ProcessPicture(const PendingPicture& p) override {
    std::unique_lock<std::mutex> hold(mutex);
    seen.push_back(p);
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
  }
  void DropHold() override {}
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PendingPicture> seen;
  bool open = false;
};

TEST(VideoSendThread, OnePendingPictureNewestWins) {
  VideoChannelRig rig;
  GatedOwner owner;
  IVideoFrame* frames[3];
  for (IVideoFrame*& f : frames) f = rig.Picture(1, 16, 16);
  {
    VideoSendThread thread;
    ASSERT_TRUE(thread.Start(&owner));
    thread.Park(frames[0], 1, 30.0f, 0, true);
    {
      std::unique_lock<std::mutex> hold(owner.mutex);
      ASSERT_TRUE(owner.changed.wait_for(hold, std::chrono::seconds(30),
                                         [&] { return owner.seen.size() == 1; }));
    }
    // Two pictures before the thread wakes: the second replaces the first, which is let go;
    // being a new picture, it makes the repeat that replaced it count as new.
    thread.Park(frames[1], 2, 30.0f, 0, true);
    thread.Park(frames[2], 3, 30.0f, kSendFlagRepeat, true);
    EXPECT_EQ(frames[1]->AddRef(), 2);  // only ours again
    frames[1]->Release();
    {
      std::unique_lock<std::mutex> hold(owner.mutex);
      owner.open = true;
      owner.changed.notify_all();
      ASSERT_TRUE(owner.changed.wait_for(hold, std::chrono::seconds(30),
                                         [&] { return owner.seen.size() == 2; }));
      EXPECT_EQ(owner.seen[1].frame, frames[2]);
      EXPECT_EQ(owner.seen[1].time, 3u);
      EXPECT_EQ(owner.seen[1].flags & kSendFlagRepeat, 0u);
    }
  }
  for (IVideoFrame* f : frames) EXPECT_EQ(f->Release(), 0);
}

VideoSendProfile CifProfile() {
  VideoSendProfile p;
  p.w[0] = 0x40;
  p.w[1] = 43;  // CIF at 30 pictures a second
  p.w[2] = 1000000;
  return p;
}

TEST(VideoSendChannel2, SwitchesGiveKeyPicturesAndChecks) {
  RecordingSession2 session;
  test::ReconEncoderFactory frame_clock;  // every picture at its nominal time
  IVideoSendChannel2* ch = nullptr;
  ASSERT_EQ(CreateVideoSendChannel2(9, 97, 0, &session, &ch, &frame_clock), kOk);
  auto* channel = static_cast<CVideoSendChannel2*>(static_cast<IVideoSendChannel2Ops*>(ch));
  const VideoSendProfile profile = CifProfile();
  ASSERT_EQ(channel->SetProfile(&profile), kOk);
  VideoSendProfile bad_mode = profile;
  bad_mode.w[9] = 2;
  EXPECT_EQ(channel->SetProfile(&bad_mode), kErrFail);
  PerformanceReport bad_report;
  bad_report.measure = -1;
  EXPECT_EQ(channel->ReportPerformance(&bad_report), kErrInvalidArg);
  ch->SetNtpReference(NtpNow());
  const uint32_t pacer_rate = channel->CameraPacerRate();
  EXPECT_NE(pacer_rate, 512000u);  // the profile's bandwidth, not the start value

  VideoChannelRig rig;
  IVideoFrame* screen32 = rig.Picture(2, 64, 64);
  const DeliveryRecord screen{5.0f, kSendFlagScreen};
  EXPECT_EQ(ch->Deliver(screen32, 0, &screen), kErrInvalidArg);  // screen needs format 1
  screen32->Release();

  // Runs of camera and screen pictures: the first coded picture of each run is a key picture;
  // later ones of a run are not (the encoder may leave some out for its rate).
  const bool kinds[] = {false, false, false, false, false, false, true,
                        true,  false, false, false, false, false, false};
  std::vector<int> modes;
  for (size_t i = 0; i < std::size(kinds); ++i) {
    IVideoFrame* pic = rig.Picture(1, 352, 288, int(i));
    const DeliveryRecord rec{30.0f, kinds[i] ? kSendFlagScreen : 0u};
    int before = 0;
    {
      std::lock_guard<std::mutex> hold(session.mutex);
      before = session.processed;
    }
    // Both screen pictures carry one capture time, and the camera ones after them earlier ones.
    ASSERT_EQ(ch->Deliver(pic, kinds[i] ? 5000 : 1000 + 100 * uint32_t(i), &rec), kOk);
    pic->Release();
    ASSERT_TRUE(session.WaitFor([&] { return session.processed > before; }));
    EXPECT_EQ(channel->LastResult(), kOk) << i;
    modes.push_back(channel->Mode());
    std::this_thread::sleep_for(std::chrono::milliseconds(33));  // the codec's pace
  }
  EXPECT_EQ(modes, (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(channel->CameraPacerRate(), pacer_rate);  // a switch restarts the pacer, not its rate
  {
    std::lock_guard<std::mutex> hold(session.mutex);
    int runs = 0, later = 0;
    for (size_t i = 0; i < session.pictures.size(); ++i) {
      const RecordingSession2::Sent& p = session.pictures[i];
      const bool first_of_run = i == 0 || kinds[session.pictures[i - 1].picture] != kinds[p.picture];
      if (first_of_run) {
        ++runs;
        EXPECT_TRUE(p.idr) << "picture " << p.picture;
      } else {
        ++later;
        EXPECT_FALSE(p.idr) << "picture " << p.picture;
      }
      if (i > 0) {
        EXPECT_GT(int32_t(p.ts - session.pictures[i - 1].ts), 0);
      }
    }
    EXPECT_EQ(runs, 3);
    EXPECT_GE(later, 1);
    // Equal capture times still give RTP timestamps 90 (one millisecond) apart.
    bool both_screen_pictures = false;
    for (size_t i = 1; i < session.pictures.size(); ++i) {
      if (session.pictures[i].picture == 7 && session.pictures[i - 1].picture == 6) {
        both_screen_pictures = true;
        EXPECT_EQ(session.pictures[i].ts - session.pictures[i - 1].ts, 90u);
      }
    }
    EXPECT_TRUE(both_screen_pictures);
  }
  // Two key-picture requests within 500 ms ask the encoder once.
  const uint32_t asked = channel->KeyPictureRequests();
  channel->RequestKeyFrame();
  channel->RequestKeyFrame();
  EXPECT_EQ(channel->KeyPictureRequests(), asked + 1);

  // A session that lets the channel go from inside its callback on the send thread: the
  // channel ends there without waiting for itself.
  {
    std::lock_guard<std::mutex> hold(session.mutex);
    session.release_in_callback = ch;
  }
  IVideoFrame* pic = rig.Picture(1, 352, 288, 7);
  ASSERT_EQ(ch->Deliver(pic, 2000, nullptr), kOk);
  pic->Release();
  EXPECT_TRUE(session.WaitFor([&] { return session.closed; }));
  // The encoders go last; the factory must outlive them.
  for (int i = 0; i < 3000 && frame_clock.Live() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(frame_clock.Live(), 0);
}

TEST(VideoSendChannel2, H263ChannelOnlyMeasures) {
  RecordingSession2 session;
  IVideoSendChannel2* ch = nullptr;
  ASSERT_EQ(CreateVideoSendChannel2_H263(3, 34, 0, &session, &ch), kOk);
  IWdNUnknown* profile = nullptr;
  EXPECT_EQ(ch->QueryInterface(&IID_IVideoSendChannel2_H264Profile,
                               reinterpret_cast<void**>(&profile)),
            kErrNoInterface);
  ASSERT_EQ(ch->QueryInterface(&IID_IVideoSendChannel2_H263Profile,
                               reinterpret_cast<void**>(&profile)),
            kOk);
  profile->Release();
  ch->SetNtpReference(NtpNow());
  VideoChannelRig rig;
  IVideoFrame* pic = rig.Picture(1, 176, 144);
  const DeliveryRecord rec{15.0f, 0};
  ASSERT_EQ(ch->Deliver(pic, 10, &rec), kOk);
  pic->Release();
  ASSERT_TRUE(session.WaitFor([&] { return session.processed == 1; }));
  auto* channel =
      static_cast<CVideoSendChannel2_H263*>(static_cast<IVideoSendChannel2Ops*>(ch));
  EXPECT_EQ(channel->MeasuredWidth(), 176u);
  EXPECT_FLOAT_EQ(channel->MeasuredRate(), 15.0f);
  VideoSenderInfo info;
  ASSERT_NE(session.send, nullptr);
  EXPECT_FALSE(session.send->GetSenderReport(&info));
  {
    std::lock_guard<std::mutex> hold(session.mutex);
    EXPECT_TRUE(session.pictures.empty());
  }
  // The last release, while the send thread still works on a picture, returns with the
  // channel gone (its session may go right after).
  session.linger_ms = 200;
  pic = rig.Picture(1, 176, 144, 1);
  ASSERT_EQ(ch->Deliver(pic, 50, &rec), kOk);
  pic->Release();
  ASSERT_TRUE(session.WaitFor([&] { return session.processed == 2; }));
  ch->Release();
  EXPECT_TRUE(session.closed);
}

// The sessions reach the channels through the installed factories.
TEST(VideoSendChannel2, SessionsCreateTheChannels) {
  const VideoChannelFactories saved = GetVideoChannelFactories();
  SetVideoChannelFactories(nullptr);
  InstallVideoSendChannelFactories();
  IVideoSession2* session = nullptr;
  ASSERT_EQ(CreateVideoSession2(nullptr, &session), kOk);
  IVideoSendChannel2* ch = nullptr;
  EXPECT_EQ(session->CreateSendChannel2(5, 96, 2, 0, &ch), kErrFail);  // unknown kind
  ASSERT_EQ(session->CreateSendChannel2(5, 96, kVideoSend2H264, 0, &ch), kOk);
  ASSERT_NE(ch, nullptr);
  IVideoSendChannel2* second = nullptr;
  EXPECT_EQ(session->CreateSendChannel2(6, 96, kVideoSend2H263, 0, &second), kErrFail);
  ch->Release();
  ASSERT_EQ(session->CreateSendChannel2(6, 96, kVideoSend2H263, 0, &second), kOk);
  second->Release();
  session->Release();

  IVideoSession* first = nullptr;
  ASSERT_EQ(CreateVideoSession(nullptr, &first), kOk);
  IWdNUnknown* send = nullptr;
  ASSERT_EQ(first->CreateSendChannel(7, 0, 0, &send), kOk);
  IWdNUnknown* again = nullptr;
  EXPECT_EQ(first->CreateSendChannel(8, 0, 0, &again), kErrFail);  // one send channel
  IVideoSendChannel* typed = nullptr;
  ASSERT_EQ(send->QueryInterface(&IID_IVideoSendChannel, reinterpret_cast<void**>(&typed)), kOk);
  typed->Release();
  send->Release();
  first->Release();
  SetVideoChannelFactories(&saved);
}

}  // namespace
}  // namespace Morvia
