// The video send channels' packets looped into the video receive channels: every picture the
// receiver decodes equals the sender's reconstruction of one of the pictures sent, in order,
// and enough of them come through. The first-generation loop also loses packets on the way and
// carries the receiver's recovery requests back to the sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/video/video_recv_channel.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/core/engine_iids.h"
#include "engine/core/task_worker.h"
#include "engine/send/testing/encode_levels.h"
#include "engine/send/testing/video_send_rig.h"
#include "engine/send/video_send_channel.h"
#include "engine/send/video_send_channel2.h"

namespace Morvia {
namespace {

using Picture = std::vector<uint8_t>;

// The pictures a recorder was shown, as tight I420.
class VideoLoopRecorder final : public CWdNUnknown,
                                public IVideoInput,
                                public IVideoRecvChannelObserver_RealTime,
                                public IVideoRecvChannel2Observer_RealTime {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord*) override {
    Picture p = test::TightI420(frame);
    std::lock_guard<std::mutex> hold(mutex);
    shown.push_back(std::move(p));
    changed.notify_all();
    return kOk;
  }
  int32_t RequestRecovery(const uint8_t* message, uint32_t length) override {
    if (sender) sender->ReportLoss(message, length);
    return kOk;
  }
  int32_t RequestKeyFrame() override { return kOk; }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return kOk; }
  // Waits until nothing new was shown for 700 ms (at most 30 s).
  std::vector<Picture> Settle() {
    std::unique_lock<std::mutex> hold(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (size_t seen = size_t(-1); seen != shown.size();) {
      seen = shown.size();
      changed.wait_for(hold, std::chrono::milliseconds(700));
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    return shown;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Picture> shown;
  IVideoSendChannel* sender = nullptr;
};

// The reconstructions, in the order the pictures were sent, keyed by RTP timestamp.
struct SentPictures {
  void OnPacket(const uint8_t* data, uint32_t length, const test::ReconEncoderFactory& factory,
                uint32_t w, uint32_t h) {
    if (length < 12) return;
    const uint32_t ts = rtp_get_timestamp(data);
    std::lock_guard<std::mutex> hold(mutex);
    ++packets;
    if (!order.empty() && order.back() == ts) return;
    order.push_back(ts);
    recon.push_back(factory.Recon(w, h));
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex);
    return recon.size();
  }
  std::mutex mutex;
  std::vector<uint32_t> order;
  std::vector<Picture> recon;
  size_t packets = 0;
};

// Each shown picture is one of the sent ones, in sending order; returns how many matched and
// sets `last` to the place among the sent pictures of the last one shown.
size_t MatchInOrder(const std::vector<Picture>& shown, const std::vector<Picture>& sent,
                    size_t* last = nullptr) {
  size_t j = 0, matched = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    while (j < sent.size() && sent[j] != shown[i]) ++j;
    EXPECT_LT(j, sent.size()) << "shown picture " << i << " is no reconstruction sent";
    if (j == sent.size()) return matched;
    if (last) *last = j;
    ++matched;
    ++j;
  }
  return matched;
}

// A moving pattern, different in every picture.
uint8_t LoopPixel(uint32_t i, int f, uint32_t w) {
  const uint32_t x = i % w, y = i / w;
  return uint8_t((x * 3 + y * 2 + uint32_t(f) * 7) & 0xFF);
}

// Pictures at most 30 a second, each once the sender has taken up the previous one, until the
// receiver has shown `wanted` (at most `cap` pictures); returns how many were delivered.
// A slow machine (or a sanitizer) then sends more rather than showing fewer.
constexpr int kLoopCap = 200;
template <class DeliverFn, class ProcessedFn>
int FeedUntilShown(VideoLoopRecorder* recorder, size_t wanted, DeliverFn deliver,
                   ProcessedFn processed, int cap = kLoopCap) {
  int f = 0;
  for (; f < cap; ++f) {
    {
      std::lock_guard<std::mutex> hold(recorder->mutex);
      if (recorder->shown.size() >= wanted) break;
    }
    const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(33);
    if (!deliver(f)) return f;
    for (int i = 0; i < 2000 && processed() <= uint32_t(f); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_until(next);
  }
  return f;
}

// A number from the seed, the picture and the packet's place in it (splitmix64).
uint64_t Draw(uint64_t seed, uint64_t picture, uint64_t packet) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + picture * 0xBF58476D1CE4E5B9ull + packet;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class VideoLoopSession final : public IVideoSessionObj {
 public:
  VideoLoopSession() { CreateTaskWorker(&worker_); }
  ~VideoLoopSession() {
    if (worker_) worker_->Release();
  }
  void SetSendOwner(void* v) override { owner = v; }
  void ClearSendOwner() override { owner = nullptr; }
  void SetRecvChannelEntry(uint32_t, IVideoSessionChannel*) override {}
  void RemoveRecvChannelEntry(uint32_t) override {}
  void SetParseChannelEntry(uint32_t, IVideoSessionChannel*) override {}
  void RemoveParseChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    if (sent && factory) sent->OnPacket(data, length, *factory, w, h);
    // The first packets (the first key picture) always arrive.
    ++relayed;
    if (drop_one_in && relayed > 30 && relayed % drop_one_in == 0) return;
    if (loss_permille && length >= 12) {
      // The n-th packet of the k-th picture is lost or not whatever came before, so runs that
      // answer losses differently still meet the same losses.
      const uint32_t ts = rtp_get_timestamp(data);
      if (relayed == 1 || ts != picture_ts) picture_ts = ts, ++picture, in_picture = 0;
      ++in_picture;
      if (relayed > 30 && Draw(seed, picture, in_picture) % 1000 < uint64_t(loss_permille)) return;
    }
    std::lock_guard<std::mutex> hold(relay_mutex);
    if (receiver) receiver->ReceiveRtpPacket(data, length, 0);
  }
  // Nothing reaches the receiver after this returns.
  void CutRelay() {
    std::lock_guard<std::mutex> hold(relay_mutex);
    receiver = nullptr;
  }
  void SendRtcp(uint32_t, const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> hold(mutex);
    reports.emplace_back(data, data + length);
  }
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }
  // Waits (at most `limit`) until the worker has run what was posted to it before: a receiver
  // has then taken in every packet handed to it, and sent its recovery requests. True when it
  // has.
  bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    struct Mark final : ITaskSink {
      void Run() override { Done(); }
      void Cancelled() override { Done(); }
      void Done() {
        std::lock_guard<std::mutex> hold(m);
        done = true;
        cv.notify_all();
      }
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
    } mark;
    if (!worker_ || worker_->PostTask(&mark) != kOk) return false;
    bool done;
    {
      std::unique_lock<std::mutex> hold(mark.m);
      done = mark.cv.wait_for(hold, limit, [&] { return mark.done; });
    }
    worker_->CancelTask(&mark);  // never left queued behind this frame
    return done;
  }

  void* owner = nullptr;
  IVideoRecvChannel* receiver = nullptr;  // guarded by relay_mutex once packets flow
  std::mutex relay_mutex;
  SentPictures* sent = nullptr;
  test::ReconEncoderFactory* factory = nullptr;
  uint32_t w = 0, h = 0;
  int drop_one_in = 0;    // the relay loses every n-th packet
  int loss_permille = 0;  // or each packet by this chance in 1000, seeded
  uint64_t seed = 0;
  uint32_t picture_ts = 0;
  uint64_t picture = 0, in_picture = 0;
  int relayed = 0;
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> reports;

 private:
  PoolHolder pool_{16};
  ITaskWorker* worker_ = nullptr;
};

EncodeLevel LoopLevel(uint32_t w, uint32_t h, uint32_t rate) {
  return test::OneLayerLevel(w, h, rate);
}

struct LoopRun {
  int drop_one_in = 0;    // the relay loses every n-th packet
  int loss_permille = 0;  // or packets at random, seeded
  uint32_t seed = 1;
  bool feedback = false;  // the receiver's recovery requests choose the encoder's reference
  int pictures = kLoopCap;
  size_t wanted = 0;       // stop feeding once this many are shown; 0: feed every picture
  size_t sent_wanted = 0;  // or once this many were sent
};

struct LoopOutcome {
  size_t sent = 0, shown = 0;
  size_t last_shown = 0;  // the place among the sent pictures of the last one shown
};

// Without losses every picture the sender sent must be shown. With losses what is shown must be
// what the sender reconstructed, in order.
LoopOutcome RunFirstGenerationLoop(const LoopRun& run) {
  constexpr uint32_t W = 176, H = 144;
  const bool lossless = run.drop_one_in == 0 && run.loss_permille == 0;
  LoopOutcome outcome;
  auto* recorder = new VideoLoopRecorder();
  recorder->AddRef();
  ITimeSchedule* schedule = nullptr;
  IVideoFrameAllocator* allocator = nullptr;
  EXPECT_EQ(CreateTimeSchedule(&schedule), kOk);
  EXPECT_EQ(CreateVideoFrameAllocator(&allocator), kOk);
  if (!schedule || !allocator) return outcome;
  VideoLoopSession recv_session;
  IVideoRecvChannel* receiver = nullptr;
  EXPECT_EQ(
      CreateVideoRecvChannel(0x4321, 0, recorder, schedule, allocator, &recv_session, &receiver),
      kOk);
  if (!receiver) return outcome;
  EXPECT_EQ(receiver->Connect(recorder), kOk);

  test::ReconEncoderFactory factory;
  SentPictures sent;
  VideoLoopSession send_session;
  send_session.receiver = receiver;
  send_session.sent = &sent;
  send_session.factory = &factory;
  send_session.w = W;
  send_session.h = H;
  send_session.drop_one_in = run.drop_one_in;
  send_session.loss_permille = run.loss_permille;
  send_session.seed = run.seed;
  IVideoSendChannel* sender = nullptr;
  EXPECT_EQ(CreateVideoSendChannel(0x4321, 0, nullptr, &send_session, &sender, &factory), kOk);
  if (!sender) return outcome;
  EXPECT_NE(send_session.owner, nullptr);
  recorder->sender = sender;
  const EncodeLevel level = LoopLevel(W, H, 400000);
  EncodeLevelOptions options;
  options.refFeedback = run.feedback ? 1 : 0;
  EXPECT_EQ(sender->SetEncodeLevels(&level, 1, &options), kOk);
  EXPECT_EQ(sender->SetMaxLevel(0), kOk);
  EXPECT_EQ(sender->SetNetworkStatus(2000000, 0), kOk);
  const uint64_t ntp = NtpNow();
  EXPECT_EQ(sender->SetNtpReference(uint32_t(ntp), uint32_t(ntp >> 32)), kOk);
  EXPECT_EQ(sender->SetFec(1, 110), kOk);

  const int fed = FeedUntilShown(
      recorder, run.wanted ? run.wanted : size_t(-1),
      [&](int f) {
        if (run.sent_wanted && sent.Count() >= run.sent_wanted) return false;
        IVideoFrame* pic = test::MakeEnginePicture(allocator, 1, W, H,
                                                   [&](uint32_t i) { return LoopPixel(i, f, W); });
        if (!pic) return false;
        // What the last picture's packets make the receiver ask reaches the sender first, so
        // the answer comes after the same pictures however busy the machine is.
        recv_session.Drain();
        const int32_t r = sender->Deliver(pic, 1000 + 33 * uint32_t(f), nullptr);
        pic->Release();
        return r == kOk;
      },
      [&] {
        // Counted as the picture starts, read once it is done (the count shares its lock).
        uint32_t processed = 0;
        sender->GetFrameCounters(nullptr, nullptr, nullptr, nullptr, nullptr, &processed, nullptr,
                                 nullptr);
        return processed;
      },
      run.pictures);
  const std::vector<Picture> shown = recorder->Settle();
  {
    std::lock_guard<std::mutex> hold(sent.mutex);
    // The encoder may leave pictures out for its rate and the receiver paces what it shows;
    // what it shows must be what the sender reconstructed.
    if (lossless) {
      // Nothing lost: every picture sent is shown, key or not.
      EXPECT_GE(sent.recon.size(), run.sent_wanted);
      EXPECT_EQ(shown.size(), sent.recon.size());
    }
    EXPECT_EQ(MatchInOrder(shown, sent.recon, &outcome.last_shown), shown.size());
    outcome.sent = sent.recon.size();
    outcome.shown = shown.size();
  }
  {
    // One sender report with the first picture.
    std::lock_guard<std::mutex> hold(send_session.mutex);
    EXPECT_GE(send_session.reports.size(), 1u);
    if (!send_session.reports.empty()) {
      EXPECT_EQ(send_session.reports[0].size(), 28u);
      EXPECT_EQ(send_session.reports[0][1], 200);
    }
  }
  uint32_t delivered = 0, processed = 0, top_w = 0;
  EXPECT_EQ(sender->GetFrameCounters(nullptr, nullptr, &top_w, nullptr, &delivered, &processed,
                                     nullptr, nullptr),
            kOk);
  EXPECT_EQ(delivered, uint32_t(fed));
  EXPECT_EQ(top_w, W);
  uint64_t bytes = 0;
  EXPECT_EQ(sender->GetByteCounters(&bytes, nullptr), kOk);
  EXPECT_GT(bytes, 0u);

  // The receive side asks the sender for recovery from its own threads: it is stopped before the
  // sender goes. Nothing more reaches it; its last reference goes, on this thread or at the end
  // of a task its worker runs; once that worker has run what came before, it has stopped.
  send_session.CutRelay();
  receiver->Release();
  EXPECT_TRUE(recv_session.Drain(std::chrono::seconds(60)));
  recorder->sender = nullptr;
  sender->Release();
  EXPECT_EQ(send_session.owner, nullptr);
  allocator->Release();
  schedule->Release();
  recorder->Release();
  return outcome;
}

// With losses that FEC, the receiver's recovery requests (carried back to the sender) and key
// pictures repair: a picture shown is always one the sender made.
TEST(VideoSendLoop, FirstGenerationPicturesDecodeToTheReconstruction) {
  const LoopOutcome o = RunFirstGenerationLoop({.drop_one_in = 20, .wanted = 8});
  EXPECT_GE(o.shown, 8u);
}

// Pictures that predict from earlier ones (not only key pictures) pass the receiver's reference
// check: a lossless loop shows every picture sent. The encoder leaves inputs out as its speed
// asks (a sanitizer's build more of them): pictures are fed until 30 were sent.
TEST(VideoSendLoop, FirstGenerationLosslessLoopShowsEveryPicture) {
  RunFirstGenerationLoop({.sent_wanted = 30});
}

// With reference feedback a lost picture is repaired by a picture predicted from one the
// receiver confirmed, and the receiver's reference check must admit it and what follows. Under
// seeded losses of 5, 10 and 20 % of the packets every picture shown is the sender's
// reconstruction, the stream does not stay frozen at 5 and 10 % with the first seed (pictures
// near the end are shown), and feedback shows at least as many pictures as key pictures do, summed
// over three seeds, less 5 % of the pictures sent: single runs differ by a few pictures either way
// with the machine's speed, and at 20 % both mostly stand frozen (sums 129 and 132 of 354 seen).
TEST(VideoSendLoop, FirstGenerationFeedbackRecoversFromLosses) {
  constexpr int kPictures = 120;
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's build is for the threads' sake: its speed moves the receiver's
  // wall-clock requests, so one seed, and no counts compared.
  constexpr uint32_t kSeeds = 1;
  constexpr bool kCompare = false;
#else
  constexpr uint32_t kSeeds = 3;
  constexpr bool kCompare = true;
#endif
  for (const int permille : {50, 100, 200}) {
    SCOPED_TRACE(permille);
    size_t shown_off = 0, shown_on = 0, sent = 0;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
      const LoopRun run{.loss_permille = permille,
                        .seed = uint32_t(permille) + 1000 * seed,
                        .pictures = kPictures};
      LoopRun with = run;
      with.feedback = true;
      const LoopOutcome off = RunFirstGenerationLoop(run);
      const LoopOutcome on = RunFirstGenerationLoop(with);
      std::printf("loss %d/1000 seed %u: feedback off %zu of %zu sent shown, on %zu of %zu\n",
                  permille, run.seed, off.shown, off.sent, on.shown, on.sent);
      shown_off += off.shown;
      shown_on += on.shown;
      sent += off.sent;
      if (kCompare && permille < 200 && seed == 0) {
        EXPECT_GE(on.last_shown + 30, on.sent);
        EXPECT_GE(off.last_shown + 30, off.sent);
      }
    }
    if (kCompare) {
      EXPECT_GE(shown_on + sent / 20, shown_off);
    }
  }
}

class VideoLoopSession2 final : public IVideoSession2Obj {
 public:
  void SetSendChannel(IVideoSendChannel2Obj* c) override { send = c; }
  void AddRecvEntry(uint32_t, IVideoRecvChannel2Obj*) override {}
  void ClearSendChannel() override { send = nullptr; }
  void RemoveRecvEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t* data, uint32_t length) override {
    if (sent && factory) sent->OnPacket(data, length, *factory, w, h);
    if (receiver) receiver->ReceiveRtpPacket(data, length, 0);
  }
  void SendReports() override { ++processed; }
  std::atomic<uint32_t> processed{0};
  IVideoSendChannel2Obj* send = nullptr;
  IVideoRecvChannel2* receiver = nullptr;
  SentPictures* sent = nullptr;
  test::ReconEncoderFactory* factory = nullptr;
  uint32_t w = 0, h = 0;
};

TEST(VideoSendLoop, SecondGenerationPicturesDecodeToTheReconstruction) {
  constexpr uint32_t W = 352, H = 288;
  constexpr size_t kWanted = 8;
  auto* recorder = new VideoLoopRecorder();
  recorder->AddRef();
  ITimeSchedule* schedule = nullptr;
  IVideoFrameAllocator* allocator = nullptr;
  ASSERT_EQ(CreateTimeSchedule(&schedule), kOk);
  ASSERT_EQ(CreateVideoFrameAllocator(&allocator), kOk);
  VideoLoopSession2 recv_session;
  IVideoRecvChannel2* receiver = nullptr;
  ASSERT_EQ(CreateVideoRecvChannel2(0x5151, 96, false, kVideoCodecH264, 0, recorder, schedule,
                                    allocator, &recv_session, &receiver),
            kOk);
  ASSERT_EQ(receiver->Connect(recorder), kOk);

  test::ReconEncoderFactory factory;
  SentPictures sent;
  VideoLoopSession2 send_session;
  send_session.receiver = receiver;
  send_session.sent = &sent;
  send_session.factory = &factory;
  send_session.w = W;
  send_session.h = H;
  IVideoSendChannel2* channel = nullptr;
  ASSERT_EQ(CreateVideoSendChannel2(0x5151, 96, 0, &send_session, &channel, &factory), kOk);
  ASSERT_NE(send_session.send, nullptr);
  EXPECT_EQ(send_session.send->GetChannelId(), 0x5151u);
  auto* sender = static_cast<IVideoSendChannel2Ops*>(channel);
  IVideoSendChannel2_H264Profile* profile = nullptr;
  ASSERT_EQ(channel->QueryInterface(&IID_IVideoSendChannel2_H264Profile,
                                    reinterpret_cast<void**>(&profile)),
            kOk);
  VideoSendProfile p;
  p.w[0] = 0x40;     // baseline
  p.w[1] = 43;       // CIF at 30 pictures a second
  p.w[2] = 1000000;  // bits per second
  ASSERT_EQ(profile->SetProfile(&p), kOk);
  profile->Release();
  ASSERT_EQ(channel->SetNtpReference(NtpNow()), kOk);
  VideoSenderInfo info;
  EXPECT_FALSE(send_session.send->GetSenderReport(&info));  // nothing sent yet

  FeedUntilShown(
      recorder, kWanted,
      [&](int f) {
        IVideoFrame* pic = test::MakeEnginePicture(allocator, 1, W, H,
                                                   [&](uint32_t i) { return LoopPixel(i, f, W); });
        if (!pic) return false;
        const int32_t r = sender->Deliver(pic, 1000 + 33 * uint32_t(f), nullptr);
        pic->Release();
        return r == kOk;
      },
      [&] { return send_session.processed.load(); });
  const std::vector<Picture> shown = recorder->Settle();
  {
    std::lock_guard<std::mutex> hold(sent.mutex);
    // The encoder may leave pictures out for its rate and the receiver paces what it shows;
    // what it shows must be what the sender reconstructed.
    EXPECT_GE(shown.size(), kWanted);
    EXPECT_EQ(MatchInOrder(shown, sent.recon), shown.size());
    ASSERT_TRUE(send_session.send->GetSenderReport(&info));
    EXPECT_EQ(info.packet_count, uint32_t(sent.packets));
    EXPECT_NE(info.ntp, 0u);
    EXPECT_EQ(info.rtp_timestamp, sent.order.back());
  }
  channel->Release();
  EXPECT_EQ(send_session.send, nullptr);
  receiver->Release();
  allocator->Release();
  schedule->Release();
  recorder->Release();
}

}  // namespace
}  // namespace Morvia
