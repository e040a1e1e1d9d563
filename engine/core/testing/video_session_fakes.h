/*
 * Fake sessions, channels and a transport let tests drive one side of the video code and read back
 * what the other side did. The second-generation channel fakes register with their session when
 * constructed and unregister when destroyed, so the session must outlive them. Calls are noted in
 * public fields and counters, and the values handed back are set by the test beforehand. Some of
 * that state is global and carries over between tests in one process.
 */
#pragma once
// Test doubles for the video sessions: a first-generation session for the channels' own tests,
// a second-generation receive channel with a fixed report block, a send channel, a recording
// transport and a settable engine clock.

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/core/engine_threads.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_session.h"

namespace Morvia::test {

// The session side of a first-generation receive, parse or send channel: it lends the task worker
// and packet pool a receive or parse channel runs on, keeps the channels that register and the
// send owner, and counts the RTP packets a send channel hands it.
class FakeVideoSession final : public IVideoSessionObj {
 public:
  FakeVideoSession() { CreateTaskWorker(&worker_); }
  ~FakeVideoSession() {
    // worker_ is null if creation ran out of memory. When this is the last reference, the worker's
    // destructor joins its thread here, before pool_ and the entries are destroyed.
    if (worker_) worker_->Release();
  }
  FakeVideoSession(const FakeVideoSession&) = delete;
  FakeVideoSession& operator=(const FakeVideoSession&) = delete;

  void SetSendOwner(void* value) override { owner = value; }
  void ClearSendOwner() override { owner = nullptr; }
  void SetRecvChannelEntry(uint32_t id, IVideoSessionChannel* channel) override {
    recv_.Set(id, channel);
  }
  void RemoveRecvChannelEntry(uint32_t id) override { recv_.Remove(id); }
  void SetParseChannelEntry(uint32_t id, IVideoSessionChannel* channel) override {
    parse_.Set(id, channel);
  }
  void RemoveParseChannelEntry(uint32_t id) override { parse_.Remove(id); }
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override { ++rtp_packets; }
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  // Hands out the address of the member, so whatever a channel stores there is what the destructor
  // releases.
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }

  // The receive or parse channel registered now, null once it has gone.
  IVideoSessionChannel* RecvChannel() { return recv_.Get(); }
  IVideoSessionChannel* ParseChannel() { return parse_.Get(); }

  std::atomic<void*> owner{nullptr};
  std::atomic<int> rtp_packets{0};

 private:
  class Entry {
   public:
    void Set(uint32_t id, IVideoSessionChannel* channel) {
      std::lock_guard<std::mutex> l(m_);
      id_ = id;
      channel_ = channel;
    }
    void Remove(uint32_t id) {
      std::lock_guard<std::mutex> l(m_);
      // Only the latest registration counts: after Set(5, a) and Set(7, b), a late Remove(5)
      // leaves b in place.
      if (id == id_) channel_ = nullptr;
    }
    IVideoSessionChannel* Get() {
      // The lock covers only the read; the pointer carries no reference, so the caller must know
      // the channel is still alive.
      std::lock_guard<std::mutex> l(m_);
      return channel_;
    }

   private:
    std::mutex m_;
    uint32_t id_ = 0;
    IVideoSessionChannel* channel_ = nullptr;
  };
  Entry recv_;
  Entry parse_;
  ITaskWorker* worker_ = nullptr;
  PoolHolder pool_{16};
};

// Time moves only when a test stores a new value, which keeps results that depend on it
// repeatable.
inline std::atomic<uint32_t> g_fake_now{1000};
inline uint32_t FakeEngineNow() { return g_fake_now.load(); }

class FakeRecvChannel2 final : public CWdNUnknown,
                               public IVideoRecvChannel2,
                               public IVideoRecvChannel2Obj {
 public:
  FakeRecvChannel2(uint32_t id, IVideoSession2Obj* session) : id_(id), session_(session) {
    block.ssrc = id;
    // The shift binds before the or, so this is 512 + 51 = 563.
    block.lost = 2u << 8 | 51;
    // One more than 16 bits can hold plus one: cut to 16 bits it would read 1, so a lost upper
    // half shows up.
    block.highest_sequence = 65537;
    block.jitter = 7;
    // Registered last, so the block is already filled when the session first sees the channel.
    session_->AddRecvEntry(id_, this);
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoRecvChannel2)
      return WdNGetInterface(static_cast<IVideoRecvChannel2*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Connect(IVideoInput*) override { return kOk; }
  int32_t Disconnect() override { return kOk; }
  int32_t GetConnected(IVideoInput** out) override {
    *out = nullptr;
    return kOk;
  }
  int32_t ReceiveRtpPacket(const uint8_t*, uint32_t, uint32_t) override {
    // The packet itself is ignored; receiving one is how a test makes the session send its
    // reports, on the calling thread.
    session_->SendReports();
    return kOk;
  }
  int32_t SetAudioReference(uint32_t low, uint32_t high) override {
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined. With high 1
    // and low 2 the result is 0x100000002.
    audio_reference = uint64_t(high) << 32 | low;
    audio_reference_calls++;
    return kOk;
  }
  bool GetReportBlock(VideoReportBlock* out) override {
    // A test clears has_block to act as a channel with nothing to report; the output is then left
    // untouched.
    if (!has_block) return false;
    *out = block;
    out->last_sr = 0xDEADBEEF;  // the session must overwrite both
    out->delay_since_last_sr = 0xDEADBEEF;
    return true;
  }
  void SetRtpReference(uint32_t low, uint32_t high, uint32_t rtp) override {
    rtp_reference = uint64_t(high) << 32 | low;
    rtp_time = rtp;
    rtp_reference_calls++;
  }

  VideoReportBlock block;
  bool has_block = true;
  uint64_t audio_reference = 0;
  int audio_reference_calls = 0;
  uint64_t rtp_reference = 0;
  uint32_t rtp_time = 0;
  int rtp_reference_calls = 0;

 private:
  // Private, so the channel ends through Release and not through a plain delete. It uses session_
  // one last time here.
  ~FakeRecvChannel2() override { session_->RemoveRecvEntry(id_); }
  uint32_t id_;
  IVideoSession2Obj* session_;
};

inline int32_t CreateFakeRecvChannel2(uint32_t identifier, const VideoRecvChannel2Params*,
                                      ITimeSchedule* schedule, IVideoFrameAllocator* allocator,
                                      IVideoSession2Obj* session, IVideoRecvChannel2** out) {
  // The schedule and allocator are only checked for presence, not kept. On success the caller owns
  // the one reference added below.
  if (!schedule || !allocator || !session || !out) return kErrFail;
  auto* c = new FakeRecvChannel2(identifier, session);
  c->CWdNUnknown::AddRef();
  *out = c;
  return kOk;
}

class FakeSendChannel2 final : public CWdNUnknown,
                               public IVideoSendChannel2,
                               public IVideoSendChannel2Obj {
 public:
  FakeSendChannel2(uint32_t id, IVideoSession2Obj* session) : id_(id), session_(session) {
    session_->SetSendChannel(this);
  }
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoSendChannel2)
      return WdNGetInterface(static_cast<IVideoSendChannel2*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame*, uint32_t, const DeliveryRecord*) override { return kOk; }
  int32_t SetNtpReference(uint64_t ntp) override {
    ntp_reference = ntp;
    return kOk;
  }
  uint32_t GetChannelId() override { return id_; }
  bool GetSenderReport(VideoSenderInfo* out) override {
    // False by default: a test must set has_sent as well as info before a sender report comes
    // back.
    if (!has_sent) return false;
    *out = info;
    return true;
  }
  void RequestKeyFrame() override { key_requests++; }

  bool has_sent = false;
  VideoSenderInfo info;
  uint64_t ntp_reference = 0;
  std::atomic<int> key_requests{0};

 private:
  ~FakeSendChannel2() override { session_->ClearSendChannel(); }
  uint32_t id_;
  IVideoSession2Obj* session_;
};

inline std::atomic<int> g_fake_send_created{0};
inline int32_t CreateFakeSendChannel2(uint32_t v0, uint32_t, uint32_t, IVideoSession2Obj* session,
                                      IVideoSendChannel2** out) {
  // Counted on each call and not reset here, so a test should compare against the value it saw at
  // its start.
  g_fake_send_created++;
  auto* c = new FakeSendChannel2(v0, session);
  c->CWdNUnknown::AddRef();
  *out = c;
  return kOk;
}

class RecordingTransport final : public IRtpTransport {
 public:
  struct Packet {
    uint32_t channel;
    std::vector<uint8_t> data;
    uint32_t flag0, flag1;
  };
  int32_t SendRtp(uint32_t channel, const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> l(m_);
    // The bytes are copied, so the sender may reuse its buffer after the call. RTP has no flags,
    // so both are stored as 0.
    rtp.push_back({channel, {data, data + length}, 0, 0});
    return 0;
  }
  int32_t SendRtcp(uint32_t channel, const uint8_t* data, uint32_t length, uint32_t f0,
                   uint32_t f1) override {
    std::lock_guard<std::mutex> l(m_);
    rtcp.push_back({channel, {data, data + length}, f0, f1});
    return 0;
  }
  std::vector<Packet> Rtcp() {
    // Returns a copy made under the lock, so a test can look at it while packets still arrive.
    // Reading the public vectors directly has no such protection and needs the senders to be idle.
    std::lock_guard<std::mutex> l(m_);
    return rtcp;
  }
  std::vector<Packet> rtp;
  std::vector<Packet> rtcp;

 private:
  std::mutex m_;
};

}  // namespace Morvia::test
