// play_audio: plays a WAV (16-bit PCM) or an ALAC file (.m4a, .caf) through the playout
// engine on a chosen device.
//
//   play_audio [--device auto|pulse|alsa[:pcm]|wav:<out.wav>|wav-fast:<out.wav>|null]
//              [--volume 0..255] FILE
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "player/h/ostra_playback.h"
#include "player/h/player_decoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

using namespace ns_liveplay;

// Loads a whole audio file into memory as a list of packets, then lets the playout engine pull
// them at the device's pace. main tries load_wav and then load_alac to fill a source_t, gives the
// engine a feeder_t as its data sink and registers decode_pcm or decode_alac for the payload type.
// From then on the engine drives: its requests for data reach the feeder, and its decode calls end
// in finish_packet, which counts them in decode_ctx_t. main polls that count and the playout
// position to learn when to stop. source_t, the feeder and the decode context live in main's frame
// and must outlast the engine that uses them.
constexpr int32_t kPayloadType = 10;
constexpr int kPcmFrames = 352;

struct source_t {
  std::vector<std::vector<uint8_t>> packets;
  int32_t rate = 0;
  int32_t channels = 0;
  std::unique_ptr<decoder_base_t> alac;  // null: packets are PCM
  double seconds = 0;
  int32_t packet_frames = kPcmFrames;
};

// Walks the RIFF chunks and cuts the data chunk into packets. On false no packets have been added,
// so main can go on to load_alac with the same source_t.
bool load_wav(const std::string& path, source_t* src) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return false;
  // Neither reader checks bounds, so callers must first know that the bytes exist.
  auto le16 = [&](size_t at) { return uint32_t(b[at] | b[at + 1] << 8); };
  auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
  size_t at = 12;
  int bits = 0;
  while (at + 8 <= b.size()) {
    const uint32_t size = le32(at + 4);
    const size_t body = at + 8;
    // Compared with the bytes left rather than as body + size, so a huge size cannot wrap; a chunk
    // that runs past the end of the file is refused.
    if (size > b.size() - body) return false;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      if (le16(body) != 1) return false;  // PCM only
      src->channels = int32_t(le16(body + 2));
      src->rate = int32_t(le32(body + 4));
      bits = int(le16(body + 14));
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // bits is still 0 until a fmt chunk has been read, so a data chunk that comes first is
      // refused too.
      if (bits != 16 || src->channels < 1 || src->channels > 2 || src->rate < 8000) return false;
      // For stereo a packet is 352 * 2 * 2 = 1408 bytes; the last one holds whatever remains.
      const size_t step = size_t(kPcmFrames) * src->channels * 2;
      for (size_t p = 0; p < size; p += step)
        src->packets.emplace_back(b.begin() + long(body + p),
                                  b.begin() + long(body + std::min<size_t>(p + step, size)));
      src->seconds = double(size) / (2.0 * src->channels * src->rate);
      return true;
    }
    // RIFF chunks are padded to an even length: a chunk of 5 bytes is followed by one pad byte, so
    // the walk moves on by 6.
    at = body + size + (size & 1);
  }
  return false;
}

bool load_alac(const std::string& path, source_t* src) {
  AVFormatContext* fmt = nullptr;
  // On failure avformat_open_input frees the context itself, so there is nothing to close here.
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
  int stream = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
  // 36 bytes are the 12-byte header plus the 24 parameter bytes read below.
  if (stream < 0 || fmt->streams[stream]->codecpar->codec_id != AV_CODEC_ID_ALAC ||
      fmt->streams[stream]->codecpar->extradata_size < 36) {
    avformat_close_input(&fmt);
    return false;
  }
  // The cookie's 24 parameter bytes follow its 12-byte atom header.
  const uint8_t* c = fmt->streams[stream]->codecpar->extradata + 12;
  auto be32 = [](const uint8_t* p) {
    return int32_t(uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]);
  };
  audio_config_t cfg;
  cfg.channels = c[9];
  // The packed big-endian cookie is widened to eleven int32 values in cookie order. Later code
  // relies on two positions: alac[0] is the frames per packet and alac[10] the sample rate.
  const int32_t alac[11] = {be32(c),      c[4],         c[5],        c[6],
                            c[7],         c[8],         c[9],        int32_t(c[10] << 8 | c[11]),
                            be32(c + 12), be32(c + 16), be32(c + 20)};
  std::memcpy(cfg.alac, alac, sizeof alac);
  decoder_base_t* d = nullptr;
  if (create_decoder(&d, kKindAlac) != 0) return false;
  // src owns the decoder from here on, so it is also freed when open refuses the stream.
  src->alac.reset(d);
  if (d->open(kKindAlac, &cfg) != 0) {
    fprintf(stderr, "play_audio: only 16-bit stereo ALAC is supported\n");
    avformat_close_input(&fmt);
    return false;
  }
  src->rate = alac[10];
  src->channels = 2;
  // At least 1, so that packet times still advance if the cookie says 0.
  src->packet_frames = std::max(alac[0], 1);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    // The bytes are copied, because the unref on the next line gives up the packet's own buffer.
    // Packets of other streams are dropped.
    if (pkt->stream_index == stream) src->packets.emplace_back(pkt->data, pkt->data + pkt->size);
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  // Counts each packet as full, so a short last packet makes this slightly too long.
  src->seconds = double(src->packets.size()) * alac[0] / std::max(alac[10], 1);
  avformat_close_input(&fmt);
  return true;
}

// Counts decoded packets: once the last one is decoded, only the store and the device's queue
// are left to play.
struct decode_ctx_t {
  decoder_base_t* alac = nullptr;
  // main polls this in its wait loop while the decode functions advance it.
  std::atomic<size_t> decoded{0};
  size_t packets = 0;
  int32_t samples_10ms = 0;  // all channels
};

// The playout converts whole 10 ms chunks only: the file's last packet is completed with silence
// to a whole chunk, plus one more that carries the resampler's delay out, so its end is played.
int32_t finish_packet(decode_ctx_t* c, int16_t* out, int32_t n, int32_t cap) {
  // The count goes up even when a packet failed to decode (n is 0); otherwise main would wait
  // until its deadline.
  if (++c->decoded != c->packets || n <= 0 || c->samples_10ms <= 0) return n;
  const int32_t chunk = c->samples_10ms;
  // At 48000 Hz stereo a chunk is 960 samples, so a last packet of 374 samples grows to 960 + 960
  // = 1920, if cap allows. The limit is cap rounded down to whole chunks.
  const int32_t padded = std::min((n + chunk - 1) / chunk * chunk + chunk, cap / chunk * chunk);
  // With a small buffer the rounded limit can fall below n: chunk 960, cap 1000 and n 980 give
  // 960, and the packet is returned unpadded rather than cut.
  if (padded <= n) return n;
  std::fill(out + n, out + padded, int16_t(0));
  return padded;
}

int32_t decode_pcm(void* ctx, const uint8_t* p, int16_t len, int16_t* out, int32_t cap) {
  // len is in bytes, while n and cap count samples over all channels.
  const int32_t n = std::min<int32_t>(len / 2, cap);
  std::memcpy(out, p, size_t(n) * 2);
  return finish_packet(static_cast<decode_ctx_t*>(ctx), out, n, cap);
}

int32_t decode_alac(void* ctx, const uint8_t* p, int16_t len, int16_t* out, int32_t cap) {
  media_packet_t in;
  in.data = p;
  in.size = len;
  decoded_t o;
  o.data = reinterpret_cast<uint8_t*>(out);
  // size goes in as the room in bytes and is read back after decode as the bytes written, hence
  // the halving to samples. A failed decode yields 0 samples.
  o.size = cap * 2;
  auto* c = static_cast<decode_ctx_t*>(ctx);
  return finish_packet(c, out, c->alac->decode(&in, &o) == 0 ? o.size / 2 : 0, cap);
}

// Hands the file's packets over as the device asks, two per request.
class feeder_t : public IDataSink {
 public:
  // Keeps a pointer and a reference and owns neither.
  feeder_t(ISimpleOstraPlayback* e, const source_t& s) : engine_(e), src_(s) {}
  int32_t on_lack_of_data() override {
    for (int k = 0; k < 2 && next_ < src_.packets.size(); ++k) {
      const auto& p = src_.packets[next_];
      // Stamped with the packet's start in ms (the engine's playout position).
      if (engine_->ReceivedRTPPacket(uint16_t(next_), packet_ms(next_), kPayloadType, p.data(),
                                     int32_t(p.size()), 0) == -4)
        break;
      ++next_;
    }
    if (next_ >= src_.packets.size()) done = true;
    return 0;
  }
  // Nothing to free: the packets stay in source_t until main returns.
  int32_t release_data(const uint8_t*, int32_t) override { return 0; }
  int32_t on_device_error(int32_t code) override {
    fprintf(stderr, "play_audio: device error %d\n", code);
    // Ends main's wait loop early and makes the exit code 1.
    failed = true;
    return 0;
  }
  uint64_t packet_ms(size_t i) const {
    // Worked out from the index each time, so rounding does not add up: packet 3 of 352 frames at
    // 44100 Hz starts at 1056000 / 44100 = 23 ms.
    return uint64_t(i) * uint64_t(src_.packet_frames) * 1000 / uint64_t(src_.rate);
  }
  volatile bool done = false;
  volatile bool failed = false;

 private:
  ISimpleOstraPlayback* engine_;
  const source_t& src_;
  size_t next_ = 0;
};

int usage() {
  fprintf(
      stderr,
      "usage: play_audio [--device auto|pulse|alsa[:pcm]|wav:<out.wav>|wav-fast:<out.wav>|null]\n"
      "                  [--volume 0..255] FILE.wav|FILE.m4a\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string device = "auto", file;
  // -1 means the option was not given, and the engine's volume is then left alone.
  long volume = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else if (a == "--volume" && i + 1 < argc) {
      volume = strtol(argv[++i], nullptr, 10);
      if (volume < 0 || volume > 255) return usage();
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = a;
    } else {
      // Also reached by an option that lacks its value and by a second file name.
      return usage();
    }
  }
  if (file.empty()) return usage();
  source_t src;
  if (!load_wav(file, &src) && !load_alac(file, &src)) {
    fprintf(stderr, "play_audio: %s is neither a 16-bit PCM WAV nor an ALAC file\n", file.c_str());
    return 1;
  }
  ISimpleOstraPlayback* engine = nullptr;
  CreateOstraPlayback(&engine, device.c_str());
  if (!engine) return 1;
  feeder_t feeder(engine, src);
  if (engine->Init(&feeder) != 0) {
    fprintf(stderr, "play_audio: no audio device (%s)\n", device.c_str());
    DestroyOstraPlayback(engine);
    return 1;
  }
  DecoderRecord rec;
  rec.decode = src.alac ? decode_alac : decode_pcm;
  decode_ctx_t ctx;
  ctx.alac = src.alac.get();
  ctx.packets = src.packets.size();
  // 44100 Hz stereo gives 441 * 2 = 882 samples.
  ctx.samples_10ms = src.rate / 100 * src.channels;
  rec.context = &ctx;
  rec.sample_rate = src.rate;
  rec.channels = src.channels;
  rec.payload_type = kPayloadType;
  engine->RegisterDecoder(&rec);
  engine->SetDelayRange(100, 1000);
  if (volume >= 0) engine->SetVolume(uint32_t(volume));
  int rc = 0;
  if (engine->StartPlayout() != 0) {
    fprintf(stderr, "play_audio: the device did not start\n");
    rc = 1;
  } else {
    printf("playing %s: %d Hz, %d channels, %.1f s on %s\n", file.c_str(), src.rate, src.channels,
           src.seconds, device.c_str());
    fflush(stdout);
    // A deadline in case the end is never seen: the file's length plus 5 s, so 7.5 s for a file of
    // 2.5 s.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(long(src.seconds * 1000) + 5000);
    // Done once the last packet is decoded and the channel, its store served, waits for more
    // (no playout position): every decoded sample has then gone to the device.
    uint64_t position = 0;
    while (!feeder.failed && std::chrono::steady_clock::now() < end &&
           (ctx.decoded < src.packets.size() || engine->GetPlayoutTimestamp(&position) != -2))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The tail a sound card still holds in its own buffer.
    if (device.rfind("wav-fast:", 0) != 0) {
      // packet_ms(1) is the length of one packet: 7 ms for 352 frames at 44100 Hz, so 207 ms in
      // all.
      std::this_thread::sleep_for(std::chrono::milliseconds(feeder.packet_ms(1) + 200));
    }
    engine->StopPlayout();
    rc = feeder.failed ? 1 : 0;
  }
  engine->Terminate();
  DestroyOstraPlayback(engine);
  return rc;
}
