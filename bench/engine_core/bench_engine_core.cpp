// 1080p60 access units through the AirPlay source, its deliver adaptor and tee to two null
// renderers, against libavcodec decoding the same units alone in the same run.
//   bench_engine_core [clip.h264]   (without a clip, one is made with ffmpeg and libx264)
// Prints frames per second of both, their ratio, the latency the engine adds between the
// decoder handing out a frame and the renderers receiving it (p50/p99), and how many frame and
// packet buffers were ever created (a steady stream allocates none per frame).

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/beamdock_video_source.h"
#include "engine/core/task_worker.h"
#include "engine/core/testing/ffmpeg_plugin.h"

using namespace Morvia;
using Clock = std::chrono::steady_clock;

namespace {

// Taken from the steady clock, so stamps made in the plug-in callback and in a renderer can be
// subtracted even if the system time is changed.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Stands in for a display: Deliver notes the arrival time under the frame's number and returns
// without keeping the frame, so rendering adds next to nothing to the measured path.
class NullRenderer final : public CWdNUnknown, public IVideoInput {
 public:
  // arrivals may be null, in which case frames are counted but not stamped. The vector is borrowed
  // and has to outlive the renderer.
  explicit NullRenderer(std::vector<int64_t>* arrivals) : arrivals_(arrivals) {}
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid && *iid == IID_IVideoInput)
      return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord*) override {
    if (!frame) return kErrInvalidArg;
    uint32_t index = 0;
    // The number is the one RunEngine's on_frame callback stored on the frame, which ties this
    // arrival to the matching hand-out time.
    frame->GetUserValue(&index);
    if (arrivals_ && index < arrivals_->size()) (*arrivals_)[index] = NowNs();
    count.fetch_add(1, std::memory_order_release);
    return kOk;
  }
  std::atomic<uint32_t> count{0};

 private:
  std::vector<int64_t>* arrivals_;
};

// Gives the reference rate. Opening the decoder happens before the clock starts and freeing it
// after the clock stops, so just sending packets and receiving frames is timed.
double DecodeAlone(const std::vector<test::AccessUnit>& units) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  // Asks the decoder to hand out frames without extra delay, which suits the loop below: it drains
  // what is ready after each packet.
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t frames = 0;
  auto start = Clock::now();
  for (const auto& u : units) {
    // AVPacket wants a non-const pointer; the packet borrows the unit's bytes, so units must stay
    // alive during decoding.
    pkt->data = const_cast<uint8_t*>(u.bytes.data());
    pkt->size = int(u.bytes.size());
    avcodec_send_packet(ctx, pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return double(frames) / seconds;
}

// The plug-in's own work (decode and copy into an engine frame) without the source around it.
double PluginAlone(const std::vector<test::AccessUnit>& units) {
  ComPtr<IVideoFrameAllocator> allocator;
  CreateVideoFrameAllocator(allocator.Receive());
  test::FfmpegPlugin plugin;
  plugin.Initialize();
  size_t frames = 0;
  auto start = Clock::now();
  for (size_t i = 0; i < units.size(); ++i) {
    // The plug-in takes its input as a record passed by raw address: a number, a pointer to the
    // unit and its length. The bytes themselves are not in the record.
    test::PacketRecord rec{uint32_t(i), units[i].bytes.data(), uint32_t(units[i].bytes.size())};
    plugin.Transcode(reinterpret_cast<uint8_t*>(&rec), sizeof rec, 0, 0, allocator.Get());
    IVideoFrame* f = nullptr;
    uint32_t ts = 0;
    // A single Transcode may leave zero, one or several frames to take, so the loop runs until
    // TakeFrame fails or yields null. Every frame taken is released here.
    while (plugin.TakeFrame(&f, &ts) == 0 && f) {
      f->Release();
      ++frames;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  plugin.Reset();
  return double(frames) / seconds;
}

}  // namespace

// Result of one pass. handed and arrived hold steady-clock nanoseconds indexed by frame number,
// with 0 meaning the event was not seen; created stays -1 when the buffer count is unknown.
struct EngineRun {
  double fps = 0;
  std::vector<int64_t> handed, arrived;
  int created = -1;
};

EngineRun RunEngine(const std::vector<test::AccessUnit>& units) {
  const size_t n = units.size();
  EngineRun run;
  // Both vectors get their full length before the source starts, since the callback and the first
  // renderer write elements by index during the run; resizing later would move the storage under
  // them.
  run.handed.assign(n, 0);
  run.arrived.assign(n, 0);
  auto& handed = run.handed;
  auto& arrived = run.arrived;

  test::FfmpegPlugin plugin;
  std::atomic<uint32_t> next_index{0};
  // Numbers frames in the order the plug-in hands them out, not by input unit. The number is set
  // before the time is taken, so storing it is not counted as latency.
  plugin.on_frame = [&](IVideoFrame* f) {
    uint32_t i = next_index.fetch_add(1);
    f->SetUserValue(i);
    if (i < n) handed[i] = NowNs();
  };
  ComPtr<ITimeSchedule> schedule;
  ComPtr<IVideoFrameAllocator> allocator;
  ComPtr<IBeamDockVideoSource> source;
  CreateTimeSchedule(schedule.Receive());
  CreateVideoFrameAllocator(allocator.Receive());
  if (CreateBeamDockVideoSource(&plugin, nullptr, schedule.Get(), allocator.Get(),
                                source.Receive()) != kOk) {
    return run;
  }
  // The first renderer records arrivals for the latency figures; the second makes the source serve
  // two outputs. The references taken here are given back after source.Reset(), so both renderers
  // outlive the source.
  auto* first = new NullRenderer(&arrived);
  auto* second = new NullRenderer(nullptr);
  first->AddRef();
  second->AddRef();
  source->AddOutput(first);
  source->AddOutput(second);
  source->Start();
  // QueuedRecords is called on the concrete class to throttle the pushing loop.
  auto* src = static_cast<CBeamDockVideoSource*>(source.Get());
  // Sized once, so the address of every record passed to PushData stays fixed until the function
  // returns.
  std::vector<test::PacketRecord> records(n);
  auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    // Stay under the queue bound: this measures throughput, not dropping.
    while (src->QueuedRecords() >= CBeamDockVideoSource::kMaxQueuedRecords - 10) {
      // Pushing pauses ten places short of the bound: with a bound of 100 it would wait at 90
      // queued records. The wait is part of the measured time.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    records[i] = {uint32_t(i), units[i].bytes.data(), uint32_t(units[i].bytes.size())};
    source->PushData(reinterpret_cast<uint8_t*>(&records[i]), sizeof records[i],
                     units[i].key ? kPacketKeyFlag : 0, 0);
  }
  // One deadline, set after the last push, covers both waits below, so a frame that does not come
  // out cannot hang the benchmark.
  auto limit = Clock::now() + std::chrono::seconds(120);
  while (next_index.load() < n && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // The last frame handed out reaches the renderers.
  while (arrived[n - 1] == 0 && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The rate counts frames handed out by the plug-in, while the time also includes the wait for
  // the last one to arrive.
  run.fps = double(next_index.load()) / seconds;
  source->Stop();
  // The creation count exists on the pool class, not on the allocator interface; if the allocator
  // is of another type, -1 is reported.
  auto* pool = dynamic_cast<CSimpleBufferPool*>(allocator.Get());
  run.created = pool ? pool->Created() : -1;
  source.Reset();
  first->Release();
  second->Release();
  return run;
}

int main(int argc, char** argv) {
  std::string clip = argc > 1 ? argv[1] : "/tmp/bench_engine_core_1080p60.h264";
  if (argc <= 1) {
    // 300 frames at 60 per second make a five-second clip. Without B-frames (-bf 0) decoding order
    // equals display order, and the bitstream filter writes Annex B start codes.
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames 300 "
        "-pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 60 "
        "-bsf:v h264_mp4toannexb -f h264 " +
        clip;
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not make the clip with ffmpeg\n");
      return 1;
    }
  }
  std::ifstream in(clip, std::ios::binary);
  std::vector<uint8_t> stream{std::istreambuf_iterator<char>(in), {}};
  auto units = test::SplitAccessUnits(stream);
  // RunEngine looks at element n - 1, so at least one unit is needed.
  if (units.empty()) return 1;
  const size_t n = units.size();

  // Alternate rounds and keep each side's best: the machine may be shared.
  double alone_fps = 0, plugin_fps = 0;
  EngineRun best;
  for (int round = 0; round < 3; ++round) {
    alone_fps = std::max(alone_fps, DecodeAlone(units));
    plugin_fps = std::max(plugin_fps, PluginAlone(units));
    EngineRun run = RunEngine(units);
    // The whole run is kept, so latency and buffer figures come from the same round as the best
    // engine rate.
    if (run.fps > best.fps) best = std::move(run);
  }
  const double engine_fps = best.fps;
  const auto& handed = best.handed;
  const auto& arrived = best.arrived;

  std::vector<double> latency_ms;
  uint32_t delivered = 0;
  for (size_t i = 0; i < n; ++i) {
    // Frames lacking either stamp are left out of the percentiles and show up as a gap between
    // delivered and n.
    if (arrived[i] && handed[i]) {
      latency_ms.push_back(double(arrived[i] - handed[i]) / 1e6);
      ++delivered;
    }
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  // Picks an element of the sorted list by truncated position: with 250 samples p50 is index 125
  // and p99 is index 247 (from 247.5). The min keeps p = 1 in range, and an empty list gives 0.
  auto pct = [&](double p) {
    return latency_ms.empty()
               ? 0.0
               : latency_ms[std::min(latency_ms.size() - 1, size_t(p * latency_ms.size()))];
  };
  std::printf("bench_engine_core: %zu units of %s\n", n, clip.c_str());
  std::printf("  libavcodec alone        %8.1f fps\n", alone_fps);
  std::printf("  plug-in alone           %8.1f fps   (decode + copy into an engine frame)\n",
              plugin_fps);
  std::printf(
      "  source+adaptor+tee      %8.1f fps   ratio %.3f to libavcodec (goal >= 0.97), "
      "%.3f to the plug-in alone\n",
      engine_fps, engine_fps / alone_fps, engine_fps / plugin_fps);
  std::printf(
      "  added latency           p50 %.3f ms  p99 %.3f ms (goal < 1 ms), %u of %zu frames"
      " reached the renderers\n",
      pct(0.5), pct(0.99), delivered, n);
  std::printf("  frame buffers created   %d (for %zu frames)\n", best.created, n);
  return 0;
}
