#include "engine/channels/ds/ds_recv_channel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/ds/testing/ds_oracle.h"
#include "engine/channels/ds/testing/ds_packets.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/core/task_worker.h"

namespace Morvia {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;
constexpr uint32_t kChannel = 0x1234;

// ---- fixture data: a 96x64 x264 clip of 12 pictures (IDR at 0 and 6) and FFmpeg's MD5s ----

std::vector<std::string> FfmpegMd5s() {
  std::ifstream f(DS_TESTDATA "/ds_small.framemd5");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

std::string Md5(const uint8_t* data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

std::vector<Packets> PacketizeClip(const DSSendOptions& options, uint32_t start = 90000,
                                   const char* name = "ds_small.264") {
  const std::vector<uint8_t> clip = test::ReadAll(std::string(DS_TESTDATA "/") + name);
  return ds_packetize_clip(clip.data(), clip.size(), options, start);
}

// ---- doubles ----

class TestSession : public IDSSessionObj {
 public:
  TestSession() { CreateTaskWorker(&worker_); }
  ~TestSession() {
    if (worker_) worker_->Release();
  }
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t id, ISessionChannel* channel) override {
    std::lock_guard<std::mutex> l(m_);
    registered_ = id;
    channel_ = channel;
  }
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t id) override {
    std::lock_guard<std::mutex> l(m_);
    if (id == registered_) channel_ = nullptr;
  }
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override {}
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }
  ISessionChannel* Channel() {
    std::lock_guard<std::mutex> l(m_);
    return channel_;
  }

  // Waits until the worker has run every task posted so far.
  void Drain() {
    struct Marker : ITaskSink {
      std::mutex m;
      std::condition_variable cv;
      bool done = false;
      void Run() override {
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
      }
      void Cancelled() override {}
    } marker;
    worker_->PostTask(&marker);
    std::unique_lock<std::mutex> l(marker.m);
    marker.cv.wait(l, [&] { return marker.done; });
  }

 private:
  PoolHolder pool_{16};
  ITaskWorker* worker_ = nullptr;
  std::mutex m_;
  uint32_t registered_ = 0;
  ISessionChannel* channel_ = nullptr;
};

// A schedule whose timers never fire.
class StuckSchedule final : public CWdNUnknown, public ITimeSchedule {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t SetTimer(uint32_t, bool, ITimeScheduleSink*, TimerHandle* out) override {
    *out = 42;
    set_ = true;
    return kOk;
  }
  int32_t KillTimer(TimerHandle handle) override {
    killed_ = handle;
    return kOk;
  }
  std::atomic<bool> set_{false};
  std::atomic<TimerHandle> killed_{0};
};

class Recorder final : public CWdNUnknown,
                       public IASInput,
                       public IASInputGuard,
                       public IDSRecvChannelObserver_RealTime {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IASInput)
      return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (out && iid && *iid == IID_IASInputGuard)
      return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Lock() override { return kOk; }
  int32_t Unlock() override { return kOk; }
  int32_t SetCursor(uint32_t identity, const ASCursorRecord*, const ASSize*,
                    const ASPoint* position, uint32_t) override {
    std::lock_guard<std::mutex> l(m_);
    cursors_.push_back({identity, position->x, position->y});
    cv_.notify_all();
    return kOk;
  }
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_flag, const ASSize* screen, uint32_t) override {
    std::lock_guard<std::mutex> l(m_);
    EXPECT_EQ(format->code, kFrameI420);
    EXPECT_EQ(length, format->width * format->height * 3 / 2);
    EXPECT_EQ(rect->width, format->width);
    EXPECT_EQ(changed->width, format->width);
    EXPECT_EQ(changed_flag, 1u);
    screen_ = *screen;
    colours_.push_back(format->colour);
    screen_widths_.push_back(screen->width);
    identities_.push_back(identity);
    md5s_.push_back(Md5(data, length));
    cv_.notify_all();
    return kOk;
  }
  // Observer.
  int32_t RequestRecovery(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag) override {
    std::lock_guard<std::mutex> l(m_);
    requests_.push_back({layer, frame, value, flag, timeGetTime()});
    cv_.notify_all();
    return kOk;
  }
  int32_t OnFrameTime(uint64_t t) override {
    std::lock_guard<std::mutex> l(m_);
    frame_times_.push_back(t);
    return kOk;
  }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return kOk; }

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return pred(*this); });
  }

  struct Request {
    uint8_t layer;
    uint16_t frame, value;
    uint8_t flag;
    uint32_t when;
  };
  struct Cursor {
    uint32_t id;
    int32_t x, y;
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> md5s_;
  std::vector<uint32_t> identities_;
  std::vector<uint32_t> colours_;
  std::vector<int32_t> screen_widths_;
  std::vector<Request> requests_;
  std::vector<uint64_t> frame_times_;
  std::vector<Cursor> cursors_;
  ASSize screen_;
};

uint32_t g_now = 1000;
uint32_t VirtualNow() { return __atomic_load_n(&g_now, __ATOMIC_SEQ_CST); }
void SetNow(uint32_t t) { __atomic_store_n(&g_now, t, __ATOMIC_SEQ_CST); }

class DSRecvChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = new Recorder();
    recorder_->AddRef();
    ASSERT_EQ(CreateTimeSchedule(&schedule_), kOk);
  }
  void TearDown() override {
    channel_.Reset();
    schedule_->Release();
    recorder_->Release();
    SetEngineClock(nullptr);
  }
  void Open(ITimeSchedule* schedule = nullptr) {
    ASSERT_EQ(CreateDSRecvChannel(kChannel, 0, recorder_, schedule ? schedule : schedule_,
                                  &session_, channel_.Receive()),
              kOk);
    ASSERT_EQ(channel_->Connect(recorder_), kOk);
  }
  void Feed(const Packets& packets) {
    for (const auto& p : packets) {
      EXPECT_EQ(channel_->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
    }
  }
  size_t Pictures() {
    std::lock_guard<std::mutex> l(recorder_->m_);
    return recorder_->md5s_.size();
  }

  TestSession session_;
  ITimeSchedule* schedule_ = nullptr;
  Recorder* recorder_ = nullptr;
  ComPtr<IDSRecvChannel> channel_;
};

// The clip through packets, reassembly, decoder and playout: every picture equals FFmpeg's.
TEST_F(DSRecvChannelTest, ClipDecodesToFfmpegPictures) {
  Open();
  const auto want = FfmpegMd5s();
  ASSERT_EQ(want.size(), 12u);
  DSSendOptions o;
  o.source_width = 1920;
  o.source_height = 1280;
  o.max_payload = 300;  // the IDR pictures travel as FU-A fragments
  for (const Packets& f : PacketizeClip(o)) Feed(f);
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= want.size(); }));
  EXPECT_EQ(recorder_->md5s_, want);
  EXPECT_EQ(recorder_->identities_.front(), 1u);
  EXPECT_EQ(recorder_->identities_.back(), 12u);
  EXPECT_EQ(recorder_->screen_.width, 1920);  // element 6 is the display size
  EXPECT_TRUE(recorder_->requests_.empty());
}

// Every picture reaches the input with the range and matrix its sequence says: the x264 clip
// without a word of them as limited-range BT.601, and ds_full709.264 (x264 --range pc
// --colormatrix bt709) as full-range BT.709.
TEST_F(DSRecvChannelTest, PicturesCarryTheRangeAndMatrixTheirSequenceSays) {
  const struct {
    const char* clip;
    size_t pictures;
    uint32_t colour;
  } cases[] = {{"ds_small.264", 12, 0}, {"ds_full709.264", 3, kColourFullRange | kColourBt709}};
  for (const auto& c : cases) {
    channel_.Reset();
    Open();
    const size_t before = Pictures();
    DSSendOptions o;
    o.max_payload = 300;
    for (const Packets& f : PacketizeClip(o, 90000, c.clip)) Feed(f);
    ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) {
      return r.md5s_.size() >= before + c.pictures;
    })) << c.clip;
    std::lock_guard<std::mutex> l(recorder_->m_);
    EXPECT_EQ(std::vector<uint32_t>(recorder_->colours_.begin() + long(before),
                                    recorder_->colours_.end()),
              std::vector<uint32_t>(c.pictures, c.colour))
        << c.clip;
  }
}

// Frames of a payload coding need a decompressor: without one they are never decoded.
TEST_F(DSRecvChannelTest, CodedFramesWithoutDecompressorAreNotDecoded) {
  Open();
  DSSendOptions coded;
  coded.payload_coding = 1;
  coded.source_width = coded.source_height = 1000;  // tells its pictures apart
  for (const Packets& f : PacketizeClip(coded)) Feed(f);
  DSSendOptions plain;
  plain.first_sequence = 1000;
  for (const Packets& f : PacketizeClip(plain, 900000)) Feed(f);
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= 12; }));
  session_.Drain();
  EXPECT_EQ(recorder_->md5s_, FfmpegMd5s());
  EXPECT_EQ(recorder_->screen_widths_, std::vector<int32_t>(12, 96));
}

// FEC packets rebuild a lost packet of every protection block; the pictures stay exact.
TEST_F(DSRecvChannelTest, FecRebuildsLostPackets) {
  Open();
  ASSERT_EQ(channel_->SetFecParam(2, 110), kOk);
  DSSendOptions o;
  o.fec = true;
  o.max_payload = 300;
  size_t dropped = 0;
  for (const Packets& f : PacketizeClip(o)) {
    for (size_t i = 0; i < f.size(); ++i) {
      if (i == 0) {  // the first media packet of each frame is lost
        ++dropped;
        continue;
      }
      EXPECT_EQ(channel_->ReceiveRtpPacket(f[i].data(), uint32_t(f[i].size()), 0), kOk);
    }
  }
  EXPECT_GT(dropped, 12u);
  const auto want = FfmpegMd5s();
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= want.size(); }));
  EXPECT_EQ(recorder_->md5s_, want);
}

// A lost picture: the frames built on it are refused and asked for again, one request per layer
// within 201 ms; the picture resumes, exact, at the next IDR.
TEST_F(DSRecvChannelTest, LossAsksForRecoveryAndResumesAtTheNextIdr) {
  SetNow(1000);
  SetEngineClock(&VirtualNow);
  Open();
  const std::vector<Packets> frames = PacketizeClip(DSSendOptions{});
  // SPS PPS IDR P1 P2 P3 P4 P5 SPS PPS IDR P ... (the SEI is not sent)
  ASSERT_EQ(frames.size(), 16u);
  auto feed = [&](size_t i, uint32_t now) {
    SetNow(now);
    Feed(frames[i]);
    session_.Drain();
  };
  feed(0, 1000);
  feed(1, 1000);
  feed(2, 1000);
  // P1 is lost.
  feed(4, 1000);  // P2 refused: asked at once
  feed(5, 1200);  // P3 refused 200 ms later: not asked
  feed(6, 1201);  // P4: asked
  feed(7, 1300);  // P5: not asked
  for (size_t i = 8; i < frames.size(); ++i) feed(i, 1300);
  ASSERT_TRUE(recorder_->WaitFor([&](Recorder& r) { return r.md5s_.size() >= 7; }));
  const auto want = FfmpegMd5s();
  std::vector<std::string> expected = {want[0]};
  expected.insert(expected.end(), want.begin() + 6, want.end());
  EXPECT_EQ(recorder_->md5s_, expected);
  ASSERT_EQ(recorder_->requests_.size(), 2u);
  EXPECT_EQ(recorder_->requests_[0].when, 1000u);
  EXPECT_EQ(recorder_->requests_[1].when, 1201u);
  // Frame numbers: SPS 0, PPS 1, IDR 2, P1 3, P2 4 ... the last admitted is the IDR.
  EXPECT_EQ(recorder_->requests_[0].frame, 4);
  EXPECT_EQ(recorder_->requests_[1].frame, 6);
  EXPECT_EQ(recorder_->requests_[0].value, 2);
  EXPECT_EQ(recorder_->requests_[0].flag, 1);
}

// Size changes under loss: a 96x64 part (one key picture) and a 160x96 part (key pictures at
// 0 and 6). Whatever was lost for good around the size change, every picture shown is exact,
// the larger part shows from its second key picture on at the latest, and a lost picture (or a
// picture left without its parameter set) makes the channel ask the sender for recovery.
TEST_F(DSRecvChannelTest, SizeChangeUnderLossAsksForRecoveryAndResumesByTheNextKeyPicture) {
  const std::vector<std::string> want = [] {
    std::ifstream f(DS_TESTDATA "/ds_resize.framemd5");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);)
      if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  }();
  ASSERT_EQ(want.size(), 18u);
  const std::vector<uint8_t> clip = test::ReadAll(DS_TESTDATA "/ds_resize.264");
  // Frames sent: 0 SPS, 1 PPS, 2 IDR, 3-7 P (96x64); 8 SPS, 9 PPS, 10 IDR, 11-15 P, 16 SPS,
  // 17 PPS, 18 IDR, 19-23 P (160x96).
  const std::vector<Packets> frames = ds_packetize_clip(clip.data(), clip.size(), {}, 90000);
  ASSERT_EQ(frames.size(), 24u);
  const struct {
    const char* what;
    std::vector<size_t> lost;
    bool asks;  // for recovery
  } cases[] = {
      {"nothing", {}, false},
      {"the first sequence parameter set", {0}, true},
      {"the first picture parameter set", {1}, true},
      {"a smaller picture before the change", {5}, true},
      {"the last smaller picture (nothing is built on it)", {7}, false},
      {"the new sequence parameter set", {8}, true},
      {"the new picture parameter set (the same as the old one)", {9}, false},
      {"the first larger key picture", {10}, true},
      {"a smaller picture and the new parameter sets", {6, 8, 9}, true},
      {"the first larger key picture and the picture after it", {10, 11}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    channel_.Reset();
    {
      std::lock_guard<std::mutex> l(recorder_->m_);
      recorder_->md5s_.clear();
      recorder_->requests_.clear();
    }
    Open();
    for (size_t i = 0; i < frames.size(); ++i) {
      if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) Feed(frames[i]);
      session_.Drain();
    }
    ASSERT_TRUE(recorder_->WaitFor(
        [&](Recorder& r) { return !r.md5s_.empty() && r.md5s_.back() == want.back(); }))
        << recorder_->md5s_.size() << " pictures";
    std::lock_guard<std::mutex> l(recorder_->m_);
    // In the clip's order, each one of the clip's pictures.
    size_t at = 0;
    for (const std::string& m : recorder_->md5s_) {
      while (at < want.size() && want[at] != m) ++at;
      ASSERT_LT(at, want.size()) << "a picture that is not the clip's, or out of order";
    }
    for (size_t i = 12; i < want.size(); ++i)
      EXPECT_NE(std::find(recorder_->md5s_.begin(), recorder_->md5s_.end(), want[i]),
                recorder_->md5s_.end())
          << "picture " << i;
    EXPECT_EQ(!recorder_->requests_.empty(), c.asks) << recorder_->md5s_.size() << " pictures";
  }
}

// A backlog of more than 100 queued frames (the playout clock's "far behind" state, in which
// arriving frames are dropped) drains, and the pictures sent after it show from their key
// picture on: the state does not outlive the backlog.
TEST_F(DSRecvChannelTest, ABacklogDrainsAndLaterPicturesShowFromTheirKeyPicture) {
  SetNow(5000);  // frozen: the second picture waits 36 ms while the backlog builds
  SetEngineClock(&VirtualNow);
  Open();
  std::vector<uint8_t> clip;
  const std::vector<uint8_t> one = test::ReadAll(DS_TESTDATA "/ds_small.264");
  for (int i = 0; i < 12; ++i) clip.insert(clip.end(), one.begin(), one.end());
  // 16 frames a copy: SPS PPS IDR P P P P P SPS PPS IDR P P P P P.
  const std::vector<Packets> frames = ds_packetize_clip(clip.data(), clip.size(), {}, 90000);
  ASSERT_EQ(frames.size(), 12u * 16u);
  for (size_t i = 0; i < 11 * 16; ++i) Feed(frames[i]);
  session_.Drain();
  // The backlog drains: the pictures decoded stop changing.
  size_t shown = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t now = Pictures();
    if (now == shown && i > 10) break;
    shown = now;
  }
  // The last copy: it shows from its first key picture on.
  SetNow(10000);
  for (size_t i = 11 * 16; i < frames.size(); ++i) {
    Feed(frames[i]);
    session_.Drain();
  }
  const auto want = FfmpegMd5s();
  ASSERT_TRUE(recorder_->WaitFor(
      [&](Recorder& r) { return !r.md5s_.empty() && r.md5s_.back() == want.back(); }))
      << Pictures() << " pictures, " << shown << " before the last copy";
  std::lock_guard<std::mutex> l(recorder_->m_);
  const std::vector<std::string> last(recorder_->md5s_.end() - 12, recorder_->md5s_.end());
  EXPECT_EQ(last, want);
}

// Stop while the decode thread waits for a playout time that never comes: the channel goes at
// once and the timer is killed.
TEST_F(DSRecvChannelTest, StopDuringPlayoutWaitReturnsAtOnce) {
  SetNow(5000);  // frozen: the second picture always waits 36 ms
  SetEngineClock(&VirtualNow);
  auto* stuck = new StuckSchedule();
  stuck->AddRef();
  Open(stuck);
  const std::vector<Packets> frames = PacketizeClip(DSSendOptions{});
  for (size_t i = 0; i < 5; ++i) Feed(frames[i]);  // SPS PPS IDR P1 P2: P1 waits 36 ms
  for (int i = 0; i < 2000 && !stuck->set_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(stuck->set_);
  EXPECT_EQ(Pictures(), 1u);
  channel_.Reset();  // joins the decode thread
  EXPECT_EQ(stuck->killed_, TimerHandle(42));
  EXPECT_EQ(session_.Channel(), nullptr);
  stuck->Release();
}

TEST_F(DSRecvChannelTest, PacketChecksAndFecParameters) {
  Open();
  test::DSPacketSpec s;
  s.info.frame_start = s.info.frame_end = true;
  const std::vector<uint8_t> good = test::BuildDSPacket(s, {0x41, 1});
  s.ssrc = 0x999;
  const std::vector<uint8_t> other = test::BuildDSPacket(s, {0x41, 1});
  std::vector<uint8_t> no_ext(good.size(), 0);
  RtpHeaderRecord h;
  h.ssrc = kChannel;
  h.marker_type = 99 << 1;
  size_t n = 0;
  const uint8_t nal = 0x41;
  ASSERT_TRUE(rtp_build_packet(no_ext.data(), h, no_ext.size(), nullptr, &nal, 1, &n));
  no_ext.resize(n);
  h.marker_type = 97 << 1;
  std::vector<uint8_t> pt97(16);
  ASSERT_TRUE(rtp_build_packet(pt97.data(), h, pt97.size(), nullptr, &nal, 1, &n));
  pt97.resize(n);
  std::vector<uint8_t> huge(2049, 0);
  std::memcpy(huge.data(), good.data(), good.size());

  IDSRecvChannel* c = channel_.Get();
  EXPECT_EQ(c->ReceiveRtpPacket(nullptr, 10, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveRtpPacket(good.data(), 0, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveRtpPacket(huge.data(), 2049, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveRtpPacket(good.data(), uint32_t(good.size()), 0), kOk);
  EXPECT_EQ(c->ReceiveRtpPacket(other.data(), uint32_t(other.size()), 0), 1);
  EXPECT_EQ(c->ReceiveRtpPacket(no_ext.data(), uint32_t(no_ext.size()), 0), 1);
  EXPECT_EQ(c->ReceiveRtpPacket(pt97.data(), uint32_t(pt97.size()), 0), kOk);  // FEC mode 0
  EXPECT_EQ(c->SetFecParam(2, 128), kErrInvalidArg);
  int32_t mode = -1;
  uint8_t pt = 0;
  EXPECT_EQ(c->GetFecParam(&mode, &pt), kOk);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(pt, 110);
  EXPECT_EQ(c->SetFecParam(2, 111), kOk);
  EXPECT_EQ(c->ReceiveRtpPacket(pt97.data(), uint32_t(pt97.size()), 0), 1);
  EXPECT_EQ(c->GetFecParam(nullptr, &pt), kOk);
  EXPECT_EQ(pt, 111);
  EXPECT_EQ(c->GetFecParam(&mode, nullptr), kOk);
  EXPECT_EQ(mode, 2);
  const uint8_t cursor[] = {0x30, 0, 0, 1, 0, 0, 0, 1, 0};
  EXPECT_EQ(c->ReceiveCursorPacket(1, cursor, sizeof cursor, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveCursorPacket(0, nullptr, 4, 0), kErrInvalidArg);
  session_.Drain();
}

// A raw cursor position message reaches the input with the default shape.
TEST_F(DSRecvChannelTest, CursorPacketsReachTheInput) {
  Open();
  std::vector<uint8_t> p = {0x30, 0, 0, 1, 0, 0, 0, 100};  // first and last packet, ts 100
  const uint8_t message[] = {0, 3, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 5};  // raw, position 7,9
  p.insert(p.end(), message, message + sizeof message);
  EXPECT_EQ(channel_->ReceiveCursorPacket(0, p.data(), uint32_t(p.size()), 0), kOk);
  ASSERT_TRUE(recorder_->WaitFor([](Recorder& r) { return !r.cursors_.empty(); }));
  EXPECT_EQ(recorder_->cursors_[0].x, 7);
  EXPECT_EQ(recorder_->cursors_[0].y, 9);
}

// Through the engine's DS session: the installed factory makes the channel, and the session's
// RTCP sender reports map the frames to the sender's clock.
TEST(DSRecvChannelSessionTest, SessionFactoryAndSenderReports) {
  InstallDSChannelFactories();
  ComPtr<IDSSession> session;
  ASSERT_EQ(CreateDSSession(nullptr, session.Receive()), kOk);
  auto* recorder = new Recorder();
  recorder->AddRef();
  {
    ComPtr<IWdNUnknown> unknown;
    ASSERT_EQ(session->CreateRecvChannel(kChannel, 0,
                                         static_cast<IDSRecvChannelObserver_RealTime*>(recorder),
                                         unknown.Receive()),
              kOk);
    ComPtr<IDSRecvChannel> channel;
    ASSERT_EQ(QueryAs(unknown.Get(), IID_IDSRecvChannel, channel), kOk);
    ASSERT_EQ(channel->Connect(recorder), kOk);
    // A sender report: RTP 90000 is NTP second 4000000000.5.
    RtcpSenderInfo info;
    info.ntp = uint64_t(4000000000u) << 32 | 0x80000000u;
    info.rtp_timestamp = 90000;
    uint8_t sr[64];
    size_t n = 0;
    ASSERT_TRUE(rtcp_build_sr(kChannel, info, nullptr, 0, sr, sizeof sr, &n));
    EXPECT_EQ(session->ProcessRtcp(sr, uint32_t(n)), kOk);
    for (const Packets& f : PacketizeClip(DSSendOptions{})) {
      for (const auto& p : f) channel->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0);
    }
    ASSERT_TRUE(recorder->WaitFor([](Recorder& r) { return r.md5s_.size() >= 12; }));
    ASSERT_EQ(recorder->frame_times_.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
      EXPECT_NEAR(double(recorder->frame_times_[i]), 4000000000.0 * 1000 + 500 + 40.0 * i, 1.0);
    }
    channel->Disconnect();
  }
  session.Reset();
  recorder->Release();
  SetShareChannelFactories(nullptr);
}

}  // namespace
}  // namespace Morvia
