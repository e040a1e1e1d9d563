// Shared-screen packets per second through the DS receive channel without decoding: every packet
// enters by ReceiveRtpPacket (validation, copy into a pooled buffer, queueing) and is taken
// through FEC recovery, frame reassembly and the reference check on the task worker; frames carry
// a payload coding the channel has no decompressor for, so none is decoded. The stream: NAL units
// of 300 to 6,000 bytes (one frame each, FU-A beyond 1,200 bytes) with one FEC block per frame;
// one run sends it whole, a second loses every twentieth packet. The clock runs from the first
// ReceiveRtpPacket until a task posted after the last one has run on the same worker.
// Prints packets per second (goal: above 50,000).
//   bench_ds_receive [frames, default 20000]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/core/share_session.h"
#include "engine/core/task_worker.h"
#include "engine/core/video_frame.h"

using namespace Morvia;
using Clock = std::chrono::steady_clock;

namespace {

// The channel's session: a packet pool and a task worker of the benchmark's own.
class BenchSession final : public IDSSessionObj {
 public:
  BenchSession() { CreateTaskWorker(&worker_); }
  ~BenchSession() {
    if (worker_) worker_->Release();
  }
  void SetSendOwner(void*) override {}
  void SetChannelEntry(uint32_t, ISessionChannel*) override {}
  void ClearSendOwner() override {}
  void RemoveChannelEntry(uint32_t) override {}
  void SendRtp(uint32_t, const uint8_t*, uint32_t) override {}
  void SendRtcp(uint32_t, const uint8_t*, uint32_t) override {}
  CSimpleBufferPool* GetBufferPool() override { return pool_.Get(); }
  ITaskWorker** GetTaskWorkerSlot() override { return &worker_; }
  ITaskWorker* Worker() const { return worker_; }

 private:
  PoolHolder pool_{16};
  ITaskWorker* worker_ = nullptr;
};

class NullObserver final : public IDSRecvChannelObserver_RealTime {
 public:
  int32_t RequestRecovery(uint8_t, uint16_t, uint16_t, uint8_t) override { return 0; }
  int32_t OnFrameTime(uint64_t) override { return 0; }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return 0; }
};

// Runs after every task posted before it: the worker takes tasks in order.
class Sentinel final : public ITaskSink {
 public:
  void Run() override {
    std::lock_guard<std::mutex> g(m_);
    done_ = true;
    cv_.notify_all();
  }
  void Cancelled() override { Run(); }
  void Wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return done_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
};

std::vector<std::vector<uint8_t>> BuildStream(int frames) {
  std::mt19937 rng(26);
  DSSendOptions o;
  o.fec = true;
  o.payload_coding = 1;
  DSNalPacketizer packetizer(o);
  std::vector<std::vector<uint8_t>> stream;
  std::vector<uint8_t> nal;
  for (int i = 0; i < frames; ++i) {
    nal.resize(300 + rng() % 5701);
    for (auto& b : nal) b = uint8_t(rng());
    nal[0] = i % 30 == 0 ? 0x65 : 0x41;  // IDR or non-IDR slice
    packetizer.Packetize(nal.data(), nal.size(), uint32_t(i) * 3600, &stream);
  }
  return stream;
}

double PacketsPerSecond(const std::vector<std::vector<uint8_t>>& stream, int lose_every) {
  BenchSession session;
  NullObserver observer;
  ITimeSchedule* schedule = nullptr;
  IDSRecvChannel* channel = nullptr;
  if (CreateTimeSchedule(&schedule) != 0 ||
      CreateDSRecvChannel(0x1234, 0, &observer, schedule, &session, &channel) != 0) {
    std::fprintf(stderr, "could not create the channel\n");
    std::exit(1);
  }
  channel->SetFecParam(2, kFecDefaultPayloadType);
  long sent = 0, index = 0;
  const auto start = Clock::now();
  for (const auto& p : stream) {
    if (lose_every && ++index % lose_every == 0) continue;
    channel->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0);
    ++sent;
  }
  Sentinel sentinel;
  session.Worker()->PostTask(&sentinel);
  sentinel.Wait();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  channel->Release();
  schedule->Release();
  return sent / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 20000;
  const auto stream = BuildStream(frames);
  const double whole = PacketsPerSecond(stream, 0);
  const double lossy = PacketsPerSecond(stream, 20);
  std::printf("DS channel receive (ReceiveRtpPacket, FEC, reassembly; no decoding), %zu packets\n",
              stream.size());
  std::printf("  whole stream:     %.0f packets/s\n", whole);
  std::printf("  5 %% packet loss:  %.0f packets/s\n", lossy);
  std::printf("goal above 50000 packets/s: %s\n",
              whole > 50000 && lossy > 50000 ? "met" : "missed");
  return 0;
}
