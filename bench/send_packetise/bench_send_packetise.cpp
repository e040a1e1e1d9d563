// H.264 RTP packetising of a 1080p libx264 clip (made by the ffmpeg program in the run): our
// second-generation packetiser, and the first-generation one with FEC protection of every NAL
// unit, against libavformat's RTP muxer (stream copy into a discarding AVIO) on the same NAL
// units in the same run. Prints MB/s of NAL bytes and ours / libavformat (above 1: faster).
//   bench_send_packetise [seconds per measurement, default 1]

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/core/video_frame.h"
#include "engine/send/fec_hooks.h"
#include "engine/send/video_packetizer.h"

using namespace Morvia;
using Clock = std::chrono::steady_clock;

namespace {

// Repeats fn until the time is up and divides by the time really taken. The last call may overrun
// and still counts in full: with a limit of 1 s and 0.3 s a call, 4 calls over 1.2 s are used. At
// least one call is made, even for a limit of 0.
template <typename Fn>
double BytesPerSecond(double seconds, size_t bytes_per_call, Fn fn) {
  const auto start = Clock::now();
  long calls = 0;
  double elapsed = 0;
  do {
    fn();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return double(bytes_per_call) * double(calls) / elapsed;
}

// NAL units of an Annex B stream (start codes removed).
std::vector<std::vector<uint8_t>> SplitNals(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  size_t i = 0, start = std::string::npos;
  // Written as i + 3 <= size because size - 3 would wrap around for streams shorter than three
  // bytes.
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        // A NAL unit never ends in a zero byte, so zeros before a start code belong to the byte
        // stream. In 00 00 00 01 67 42 00 00 00 01 68 the second match is at 7; the end moves back
        // to 6 and the unit is 67 42.
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        out.emplace_back(s.begin() + long(start), s.begin() + long(end));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it and runs to the end. A start code with nothing behind
  // it adds no unit.
  if (start != std::string::npos && start < s.size()) out.emplace_back(s.begin() + long(start), s.end());
  return out;
}

// Returning the full size reports every byte as written, so the muxer carries on as if the output
// had worked.
int DiscardPacket(void*, uint8_t*, int size) { return size; }
// The same callback with the const buffer that libavformat 61 and later expect.
int DiscardPacketConst(void* o, const uint8_t* b, int n) {
  return DiscardPacket(o, const_cast<uint8_t*>(b), n);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  char tmpl[] = "/tmp/bench_send_packetiseXXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string clip = std::string(tmpl) + "/clip.264";
  const std::string make = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                           "-frames:v 60 -c:v libx264 -preset veryfast -f h264 " + clip;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the clip\n");
    return 1;
  }
  // The clip's access units through libavformat's own demuxer (for the muxer) and its bytes.
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, clip.c_str(), nullptr, nullptr) < 0 ||
      avformat_find_stream_info(in, nullptr) < 0) {
    std::fprintf(stderr, "libavformat could not read the clip\n");
    return 1;
  }
  std::vector<AVPacket*> units;
  std::vector<uint8_t> stream;
  // Each read gets a packet of its own, because units keeps them for the muxer runs and they are
  // freed only after the last one.
  for (AVPacket* p = av_packet_alloc(); av_read_frame(in, p) >= 0; p = av_packet_alloc()) {
    stream.insert(stream.end(), p->data, p->data + p->size);
    units.push_back(p);
  }
  const std::vector<std::vector<uint8_t>> nals = SplitNals(stream);
  // Start codes are not counted. This one total is the bytes per call of all three measurements,
  // so the ratios depend on time alone.
  size_t nal_bytes = 0;
  for (const auto& n : nals) nal_bytes += n.size();
  // The file can go now: the packets are in memory, and the context stays open only for its codec
  // parameters.
  std::remove(clip.c_str());
  rmdir(tmpl);

  PoolHolder pool(16);
  RtpPacketList list, fec;
  VideoPacketizer2 second;
  second.Init(96, 1);
  const double ours2 = BytesPerSecond(seconds, nal_bytes, [&] {
    for (const auto& n : nals) {
      const uint8_t* p = n.data();
      const uint32_t size = uint32_t(n.size());
      second.PacketizeLayer({1, &p, &size, 0}, pool.operator->(), &list);
    }
  });
  VideoPacketizer first;
  first.Init(1);
  FecSendContext ctx;
  FecSendContext::Init(&ctx);
  FecSendHooks::InitDefaults(&ctx);
  // Set after both initialisers, so that neither can overwrite it.
  ctx.loss_level = 3;
  const double ours1 = BytesPerSecond(seconds, nal_bytes, [&] {
    for (const auto& n : nals) {
      VideoPacketRecord r;
      r.data = n.data();
      r.size = uint32_t(n.size());
      r.classCount = 1;
      r.hasClass = 1;
      first.Packetize(r, pool.operator->(), &list, false);
      // Protects the list that Packetize was just given, so the time covers both steps. The FEC
      // packets are released for each unit and do not pile up.
      FecSendHooks::Protect(&ctx, list, pool.operator->(), &fec);
      ReleasePacketList(&fec);
    }
  });
  ReleasePacketList(&list);

  // Each call builds and closes a whole muxer, so its set-up is part of the time, spread over the
  // clip's 60 pictures.
  const double theirs = BytesPerSecond(seconds, nal_bytes, [&] {
    AVFormatContext* out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, "rtp", nullptr);
    const int buffer_size = 4096;
    auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
#if LIBAVFORMAT_VERSION_MAJOR >= 61
    out->pb = avio_alloc_context(buffer, buffer_size, 1, nullptr, nullptr, &DiscardPacketConst, nullptr);
#else
    (void)&DiscardPacketConst;
    out->pb = avio_alloc_context(buffer, buffer_size, 1, nullptr, nullptr, &DiscardPacket, nullptr);
#endif
    // The RTP muxer takes its packet size from here when the header is written, so this must come
    // before avformat_write_header.
    out->pb->max_packet_size = 1400;
    AVStream* st = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar);
    st->time_base = {1, 90000};
    if (avformat_write_header(out, nullptr) >= 0) {
      AVPacket* copy = av_packet_alloc();
      int64_t pts = 0;
      for (AVPacket* u : units) {
        // Takes a reference to the payload without copying it. The timestamps are then changed on
        // copy, leaving the packets in units as they were for the next call.
        av_packet_ref(copy, u);
        copy->stream_index = 0;
        copy->pts = copy->dts = pts;
        // One picture at 30 per second is 90000 / 30 = 3000 ticks.
        pts += 3000;
        av_write_frame(out, copy);
        av_packet_unref(copy);
      }
      av_packet_free(&copy);
      av_write_trailer(out);
    }
    // Freed through the context, since libavformat may have replaced the buffer allocated above;
    // avio_context_free does not free it.
    av_freep(&out->pb->buffer);
    avio_context_free(&out->pb);
    avformat_free_context(out);
  });
  for (AVPacket* u : units) av_packet_free(&u);
  avformat_close_input(&in);

  std::printf("%zu NAL units, %.1f MB\n", nals.size(), double(nal_bytes) / 1e6);
  std::printf("libavformat rtp muxer          %8.1f MB/s\n", theirs / 1e6);
  std::printf("VideoPacketizer2               %8.1f MB/s  ratio %.2f\n", ours2 / 1e6, ours2 / theirs);
  std::printf("VideoPacketizer + Protect      %8.1f MB/s  ratio %.2f\n", ours1 / 1e6, ours1 / theirs);
  return 0;
}
