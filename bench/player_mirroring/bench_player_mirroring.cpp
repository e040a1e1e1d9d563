// 1080p30 mirroring through the player: each access unit from `push` to its frame at a video
// input on the engine's source (one unit at a time, the source's clock not anchored), against
// libavcodec decoding the same units alone in the same run.
//   bench_player_mirroring [clip.h264]   (without a clip, one is made with ffmpeg and libx264)
// Prints p50/p99 of both and what the player adds; the goal is at most 1 ms (p50) and 3 ms
// (p99) above libavcodec alone.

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

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/core/testing/ffmpeg_plugin.h"
#include "player/h/liveplay.h"

using Clock = std::chrono::steady_clock;

namespace {

// A video input that discards the frame and only records when it came and how many have come. The
// pushing loop in main waits on the count and then reads the time.
class arrival_input final : public Morvia::CWdNUnknown, public Morvia::IVideoInput {
 public:
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    // Answers for its own interface only; other ids and null arguments go to the base class.
    if (out && iid && *iid == Morvia::IID_IVideoInput)
      return Morvia::WdNGetInterface(static_cast<Morvia::IVideoInput*>(this), out);
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(Morvia::IVideoFrame*, uint32_t, const Morvia::DeliveryRecord*) override {
    // The time must be stored before the count rises. The release on the count pairs with the
    // acquire load in main, so whoever sees the new count also sees the time that belongs to it.
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
    return 0;
  }
  std::atomic<uint32_t> count{0};
  std::atomic<int64_t> last_ns{0};
};

double percentile(std::vector<double> v, double p) {
  // Without this, size() - 1 would wrap around on an empty list.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks the nearest rank without interpolating. For 150 values, p = 0.5 gives index 75 and p =
  // 0.99 gives index 148.
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Milliseconds libavcodec takes per unit, decoding them alone (one thread, like the player).
std::vector<double> decode_alone(const std::vector<Morvia::test::AccessUnit>& units) {
  std::vector<double> ms;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) return ms;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const auto& u : units) {
    const auto t0 = Clock::now();
    // The packet only borrows the bytes of the unit and has no buffer of its own to free. The
    // const_cast is there because the field is not const.
    pkt->data = const_cast<uint8_t*>(u.bytes.data());
    pkt->size = int(u.bytes.size());
    avcodec_send_packet(ctx, pkt);
    avcodec_receive_frame(ctx, frame);
    // The time covers handing over the packet and one attempt to fetch a frame. Dropping the frame
    // comes after the clock is read.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    av_frame_unref(frame);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clip = argc > 1 ? argv[1] : "";
  if (clip.empty()) {
    clip = "/tmp/bench_player_mirroring.h264";
    // Makes 5 s of video: 150 frames at 30 per second. Without B-frames no picture has to wait for
    // a later one, which suits a loop that expects a frame after each unit.
    const std::string make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames 150 "
        "-pix_fmt yuv420p -c:v libx264 -preset veryfast -bf 0 -g 60 -f h264 " +
        clip;
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "bench_player_mirroring: ffmpeg could not make the clip\n");
      return 1;
    }
  }
  std::ifstream in(clip, std::ios::binary);
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  const auto units = Morvia::test::SplitAccessUnits(bytes);
  if (units.empty()) return 1;

  // Runs to its end before the player exists, so the two decoders do not compete for the
  // processor.
  const std::vector<double> alone = decode_alone(units);

  auto* input = new arrival_input;
  // The reference held by main, given back after the player is destroyed. It keeps the counters
  // readable throughout the loop.
  input->CWdNUnknown::AddRef();
  ns_liveplay::liveplay_it* player = nullptr;
  if (ns_liveplay::create_liveplay(&player) != 0) return 1;
  char folder[] = "/tmp/bench_player_cache";
  player->set(ns_liveplay::k_set_cache_folder, folder);
  ns_liveplay::open_config_t config{};
  config.kind = ns_liveplay::k_open_video;
  config.video_enabled = 1;
  config.video_input = input;
  if (player->open(&config) != 0) return 1;
  std::vector<double> through;
  for (size_t i = 0; i < units.size(); ++i) {
    // The packet points to this record, which lives until the end of the pass and so outlasts the
    // wait for the frame. The middle value rises by 33 per unit, close to the frame interval at 30
    // per second: 1000, 1033, 1066.
    ns_liveplay::timing_record_t timing{0, 1000 + 33 * i, 0};
    ns_liveplay::packet_t p{};
    p.payload_type = ns_liveplay::k_payload_h264;
    p.unit_bits = 8;
    p.attached_size = sizeof timing;
    p.attached = &timing;
    p.data = units[i].bytes.data();
    p.length = uint32_t(units[i].bytes.size());
    // Taken right before the push, so time spent inside push counts as well.
    const int64_t t0 = Clock::now().time_since_epoch().count();
    player->push(&p);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    // Counts from the start of the run: after unit i, i + 1 frames must have arrived. Only one
    // unit is under way at a time, so no queueing enters the figure. The arrival is stamped in
    // Deliver, so a late wake-up here does not distort it.
    while (input->count.load(std::memory_order_acquire) < i + 1 && Clock::now() < deadline)
      std::this_thread::yield();
    // Both values are steady-clock counts in nanoseconds; dividing by 1e6 gives milliseconds.
    through.push_back(double(input->last_ns.load() - t0) / 1e6);
  }
  ns_liveplay::destroy_liveplay(player);
  input->Release();

  // What the player adds is the difference between two percentiles, not a percentile of
  // differences per unit: a p50 of 6.0 ms against 5.2 ms alone prints as +0.80.
  const double a50 = percentile(alone, 0.5), a99 = percentile(alone, 0.99);
  const double p50 = percentile(through, 0.5), p99 = percentile(through, 0.99);
  std::printf("units: %zu (%s)\n", units.size(), clip.c_str());
  std::printf("libavcodec alone:      p50 %.2f ms  p99 %.2f ms\n", a50, a99);
  std::printf("push to frame at tee:  p50 %.2f ms  p99 %.2f ms\n", p50, p99);
  std::printf("player adds:           p50 %+.2f ms (goal <= 1)  p99 %+.2f ms (goal <= 3)\n",
              p50 - a50, p99 - a99);
  return 0;
}
