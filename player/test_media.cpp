/*
 * Gives tests scratch folders, shell commands with a deadline, whole-file reads and writes,
 * generated audio and a polling wait. The PCM signal depends on its arguments alone, so equal
 * arguments give equal samples. Demuxing copies packets and stream parameters out, so the result
 * does not refer to libavformat's memory.
 */
#include "player/test_media.h"

#include <sys/wait.h>
#include <unistd.h>

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

namespace ns_liveplay::test {

scratch_dir::scratch_dir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bdplayer.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp rewrites the X's in place, so it needs a writable, null-terminated copy. On failure
  // the path stays empty and the destructor runs no removal.
  if (mkdtemp(buf.data())) path_ = buf.data();
}

scratch_dir::~scratch_dir() {
  if (!path_.empty()) run("rm -rf '" + path_ + "'");
}

bool run(const std::string& command, int timeout_s) {
  std::string full =
      "timeout -k 5 " + std::to_string(timeout_s) + " " + command + " >/dev/null 2>&1";
  // timeout takes one program with its arguments, so a pipeline has to be wrapped in sh -c. A
  // command that overruns gets SIGTERM, then SIGKILL five seconds later if it is still there, and
  // counts as failed.
  int r = system(full.c_str());
  return r != -1 && WIFEXITED(r) && WEXITSTATUS(r) == 0;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(f);
}

bool demux(const std::string& path, demuxed_t* out) {
  AVFormatContext* fmt = nullptr;
  // libavformat frees the context itself when opening fails, so returning here leaks nothing.
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
  bool ok = avformat_find_stream_info(fmt, nullptr) >= 0 && fmt->nb_streams > 0;
  if (ok) {
    AVCodecParameters* par = fmt->streams[0]->codecpar;
    out->extradata.assign(par->extradata, par->extradata + par->extradata_size);
    out->sample_rate = par->sample_rate;
    out->channels = par->ch_layout.nb_channels;
    out->width = par->width;
    out->height = par->height;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == 0) out->packets.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&fmt);
  return ok;
}

std::vector<uint8_t> make_pcm(int frames, int channels, int bits, uint32_t seed) {
  std::vector<uint8_t> out;
  out.reserve(size_t(frames) * channels * (bits / 8));
  uint32_t lcg = seed;
  const double amp = bits == 16 ? 12000.0 : 12000.0 * 256;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      lcg = lcg * 1664525u + 1013904223u;
      // Noise lies in -1000..1000. The 16-bit peak is at most 12000 + 3600 + 1000 = 16600 and the
      // 24-bit one 256 times that, 4249600, so both fit their width.
      const double noise = (int32_t(lcg >> 8) % 2001 - 1000) * (bits == 16 ? 1 : 256);
      const double v =
          amp * std::sin(i * (0.031 + 0.017 * c)) + 0.3 * amp * std::sin(i * 0.0021) + noise;
      const int32_t s = int32_t(std::lround(v));
      for (int b = 0; b < bits / 8; ++b) out.push_back(uint8_t(uint32_t(s) >> (8 * b)));
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> encode_opus(bool voip, int bitrate, bool fec, int count) {
  int err = 0;
  OpusEncoder* enc =
      opus_encoder_create(48000, 1, voip ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_AUDIO, &err);
  std::vector<std::vector<uint8_t>> out;
  if (!enc) return out;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(fec ? 1 : 0));
  // libopus adds in-band FEC data only when it expects loss, so the flag needs a non-zero
  // percentage beside it.
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(fec ? 15 : 0));
  std::vector<int16_t> pcm(960);
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < 960; ++i) {
      const double t = (p * 960 + i) / 48000.0;
      pcm[size_t(i)] =
          int16_t(9000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1230 * t));
    }
    uint8_t buf[1500];
    int n = opus_encode(enc, pcm.data(), 960, buf, sizeof buf);
    // A failed encode adds an empty packet, so indices still match frame numbers.
    out.emplace_back(buf, buf + (n > 0 ? n : 0));
  }
  opus_encoder_destroy(enc);
  return out;
}

bool wait_for(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline: a condition met during the final sleep still counts, and an
  // `ms` of 0 still asks once.
  return done();
}

}  // namespace ns_liveplay::test
