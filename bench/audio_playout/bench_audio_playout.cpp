// ALAC decoding against FFmpeg's ALAC decoder on the same packets, and the time of one 10 ms
// pull of the playout channel (ALAC decode and 44.1 -> 48 kHz resampling included).
//   bench_audio_playout [seconds of audio, default 60]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "player/alac.h"
#include "player/playout_channel.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

using namespace ns_liveplay;
using clock_type = std::chrono::steady_clock;

// One encoded signal, shared by both decoders and the playout test so that they work on identical
// packets.
struct encoded_t {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> cookie;  // FFmpeg's extradata
};

// Music-like test signal encoded with FFmpeg's ALAC encoder.
encoded_t encode(int seconds, int frame_size) {
  // The noise generator starts from the same seed on each call, so equal arguments give the same
  // signal. Whole frames are encoded even past the requested end: 60 s is 2,646,000 samples, which
  // takes 7,518 frames of 352, the last reaching 336 samples further.
  encoded_t out;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = 44100;
  ctx->sample_fmt = AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&ctx->ch_layout, 2);
  ctx->frame_size = frame_size;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    fprintf(stderr, "no ALAC encoder\n");
    exit(1);
  }
  // Copied only after the open, because the encoder fills its extradata there.
  out.cookie.assign(ctx->extradata, ctx->extradata + ctx->extradata_size);
  AVFrame* f = av_frame_alloc();
  f->nb_samples = frame_size;
  f->format = ctx->sample_fmt;
  av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
  av_frame_get_buffer(f, 0);
  AVPacket* pkt = av_packet_alloc();
  uint32_t lcg = 1;
  const long total = 44100L * seconds;
  for (long at = 0; at < total; at += frame_size) {
    // The encoder may still hold a reference to the previous frame's buffer, so it must not be
    // overwritten in place.
    av_frame_make_writable(f);
    for (int c = 0; c < 2; ++c) {
      auto* s = reinterpret_cast<int16_t*>(f->data[c]);
      for (int i = 0; i < frame_size; ++i) {
        const double t = double(at + i) / 44100;
        lcg = lcg * 1664525u + 1013904223u;
        // The left channel carries 220 Hz and the right 330 Hz, both with 1760 Hz and noise from
        // -128 to 127 added. The peak is at most 7000 + 3000 + 128 = 10128, which fits 16 bits.
        s[i] = int16_t(7000 * std::sin(2 * M_PI * (220 + 110 * c) * t) +
                       3000 * std::sin(2 * M_PI * 1760 * t) + int(lcg >> 24) - 128);
      }
    }
    f->pts = at;
    avcodec_send_frame(ctx, f);
    while (avcodec_receive_packet(ctx, pkt) == 0) {
      out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
  }
  // A null frame starts draining, so packets the encoder still holds are collected too.
  avcodec_send_frame(ctx, nullptr);
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    out.packets.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return out;
}

// Builds a 48-byte cookie: 24 zero bytes, then bytes 12 to 35 of FFmpeg's extradata, which must
// therefore hold at least 36 bytes. The caller frees the state with alac_destroy.
alac_state_t* state_for(const encoded_t& e) {
  alac_state_t* s = alac_create(16, 2);
  std::vector<uint8_t> cookie(24, 0);
  cookie.insert(cookie.end(), e.cookie.begin() + 12, e.cookie.begin() + 36);
  alac_set_info(s, cookie.data(), cookie.size());
  return s;
}

double ours_seconds(const encoded_t& e) {
  alac_state_t* s = state_for(e);
  // Four bytes for each 16-bit stereo sample pair, so 1,408 bytes for a 352-sample packet.
  std::vector<uint8_t> out(size_t(s->frame_length) * 4);
  const auto t0 = clock_type::now();
  for (const auto& p : e.packets) {
    uint32_t n = 0;
    alac_decode_frame(s, p.data(), p.size(), out.data(), out.size(), &n);
  }
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  alac_destroy(s);
  return secs;
}

double ffmpeg_seconds(const encoded_t& e) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Allocated with FFmpeg's own allocator because avcodec_free_context frees it. The zeroed
  // padding is there for readers that run past the end.
  ctx->extradata =
      static_cast<uint8_t*>(av_mallocz(e.cookie.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, e.cookie.data(), e.cookie.size());
  ctx->extradata_size = int(e.cookie.size());
  // One thread, to compare with our decoder, which is called from a single thread.
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  // Packets carry FFmpeg's input padding, as a demuxer would hand them over.
  std::vector<std::vector<uint8_t>> padded;
  // The padded copies are made before the clock starts, so their cost is not counted against
  // FFmpeg.
  for (const auto& p : e.packets) {
    padded.emplace_back(p);
    padded.back().resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  }
  const auto t0 = clock_type::now();
  for (size_t i = 0; i < padded.size(); ++i) {
    pkt->data = padded[i].data();
    // The size leaves out the padding. The packet only borrows the data, so padded must outlive
    // the loop.
    pkt->size = int(e.packets[i].size());
    avcodec_send_packet(ctx, pkt);
    while (avcodec_receive_frame(ctx, f) == 0) av_frame_unref(f);
  }
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return secs;
}

// Hands ALAC packets over as the channel asks.
class feeder_t : public IDataSink {
 public:
  // Keeps a pointer and a reference, so the channel and the encoded signal must outlive the
  // feeder.
  feeder_t(PlayoutChannel* c, const encoded_t& e) : channel_(c), e_(e) {}
  int32_t on_lack_of_data() override {
    // A 352-sample packet lasts 7.98 ms, less than a 10 ms pull, so up to two are offered at a
    // time. The modulo starts the signal again when its packets run out.
    for (int k = 0; k < 2; ++k) {
      const auto& p = e_.packets[next_ % e_.packets.size()];
      PacketRecord r;
      r.payload_type = 10;
      r.sequence_number = uint16_t(next_);
      r.payload = const_cast<uint8_t*>(p.data());
      r.length = int32_t(p.size());
      // On -4 next_ stays put, so the same packet is offered again on the next call.
      if (channel_->InsertPacket(&r) == -4) break;
      ++next_;
    }
    return 0;
  }
  int32_t release_data(const uint8_t*, int32_t) override { return 0; }
  int32_t on_device_error(int32_t) override { return 0; }

 private:
  PlayoutChannel* channel_;
  const encoded_t& e_;
  size_t next_ = 0;
};

struct alac_ctx_t {
  alac_state_t* state;
};

// The capacity counts 16-bit values and is doubled to bytes for the decoder; the length it reports
// is halved on return, so 1,408 becomes 704. A decoding error returns 0.
int32_t decode_alac(void* ctx, const uint8_t* p, int16_t len, int16_t* out, int32_t cap) {
  uint32_t n = 0;
  auto* s = static_cast<alac_ctx_t*>(ctx)->state;
  if (alac_decode_frame(s, p, size_t(len), reinterpret_cast<uint8_t*>(out), size_t(cap) * 2, &n) !=
      0)
    return 0;
  return int32_t(n / 2);
}

// Times request and fetch together for each pull, with no warm-up left out. It needs at least one
// pull, since the percentiles index the sorted times.
void pull_times(const encoded_t& e, int pulls) {
  PlayoutChannel channel;
  channel.SetPlayoutRate(48000);
  channel.SetPlayoutChannels(2);
  feeder_t feeder(&channel, e);
  channel.SetSink(&feeder);
  alac_ctx_t ctx{state_for(e)};
  DecoderRecord rec;
  rec.decode = decode_alac;
  rec.context = &ctx;
  rec.sample_rate = 44100;
  rec.channels = 2;
  // Must equal the payload type that feeder_t puts in its packets.
  rec.payload_type = 10;
  channel.RegisterDecoder(&rec);
  // 480 sample pairs at 48 kHz are 10 ms, hence 960 values for two channels.
  std::vector<int16_t> block(960);
  std::vector<double> us;
  us.reserve(size_t(pulls));
  for (int i = 0; i < pulls; ++i) {
    const auto t0 = clock_type::now();
    channel.RequestPlayoutData(480);
    channel.GetPlayoutData(block.data());
    us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
  }
  // Freed only after the last pull, because the channel decodes through this state.
  alac_destroy(ctx.state);
  std::sort(us.begin(), us.end());
  // With 20,000 pulls the median is entry 10,000 and p99 is entry 19,800.
  printf(
      "10 ms pull (352-frame ALAC, 44.1 -> 48 kHz): p50 %.1f us, p99 %.1f us, max %.1f us over %d "
      "pulls "
      "(goal: p99 under 1000 us)\n",
      us[us.size() / 2], us[us.size() * 99 / 100], us.back(), pulls);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
  for (int frame : {352, 4096}) {
    encoded_t e = encode(seconds, frame);
    double ours = 1e9, ff = 1e9;
    // Each decoder keeps its best of three alternating runs, which damps interference from other
    // load. The ratio divides FFmpeg's time by ours: 30 ms against 20 ms prints 1.50x.
    for (int run = 0; run < 3; ++run) {
      ours = std::min(ours, ours_seconds(e));
      ff = std::min(ff, ffmpeg_seconds(e));
    }
    printf(
        "ALAC decode, %d s in %d-frame packets: ours %.1f ms, FFmpeg %.1f ms, speed ratio %.2fx "
        "(goal: >= 1)\n",
        seconds, frame, ours * 1e3, ff * 1e3, ff / ours);
  }
  // 20,000 pulls play 200 s from at most 30 s of signal, so the feeder repeats it.
  pull_times(encode(std::min(seconds, 30), 352), 20000);
  return 0;
}
