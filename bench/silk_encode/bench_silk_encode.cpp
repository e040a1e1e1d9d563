// SILK encoding speed at 16 kHz and 20 kbit/s in multiples of real time on one core: our
// complexities 0, 1 and 2 beside libopus in its SILK-only wideband mode at complexities 0, 5 and 10,
// on the same samples in the same run; then ours again on the plain (non-vector) paths.
// Usage: bench_silk_encode [speech.wav (16 kHz mono 16-bit)] [seconds of synthetic speech]
#include <opus/opus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "silk/silk_enc_simd.h"
#include "silk/silk_enc_test_signal.h"
#include "silk/silk_encoder.h"
#include "silk/silk_packet_file.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = kRate / 50;
constexpr int kBitRate = 20000;

// Best of five timings in this thread's CPU time: the machine may be shared, and time spent
// waiting for a core is not encoding time.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
double best_of_five(F&& run) {
  double best = 1e9;
  for (int trial = 0; trial < 5; trial++) {
    const double start = cpu_seconds();
    run();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

struct Result {
  double seconds;
  long bytes;
};

Result ours(const std::vector<int16_t>& pcm, int complexity) {
  long bytes = 0;
  const double t = best_of_five([&] {
    silk_enc_handle* h = nullptr;
    if (silk_enc_create(&h) != 0) std::exit(1);
    silk_enc_setup(h, kBitRate, kRate, kFrame);
    h->settings.complexity = complexity;
    uint8_t out[SILK_ENC_MAX_PACKET];
    bytes = 0;
    for (size_t pos = 0; pos + kFrame <= pcm.size(); pos += kFrame) {
      bytes += silk_enc_encode(h, &pcm[pos], kFrame, out, sizeof(out));
    }
    silk_enc_destroy(h);
  });
  return {t, bytes};
}

Result libopus(const std::vector<int16_t>& pcm, int complexity, bool* silk_only) {
  long bytes = 0;
  *silk_only = true;
  const double t = best_of_five([&] {
    int err = 0;
    OpusEncoder* e = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    if (!e) std::exit(1);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitRate));
    opus_encoder_ctl(e, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(complexity));
    unsigned char out[1500];
    bytes = 0;
    for (size_t pos = 0; pos + kFrame <= pcm.size(); pos += kFrame) {
      const int n = opus_encode(e, &pcm[pos], kFrame, out, sizeof(out));
      if (n > 0) {
        bytes += n;
        if ((out[0] >> 3) != 9) *silk_only = false;  // TOC config 9: SILK-only wideband, 20 ms
      }
    }
    opus_encoder_destroy(e);
  });
  return {t, bytes};
}

bool read_wav16k(const std::string& path, std::vector<int16_t>* pcm) {
  int rate = 0;
  return silk::read_wav_mono16(path, pcm, &rate) && rate == kRate;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int16_t> pcm;
  const char* what = "synthetic speech";
  if (argc > 1 && std::strcmp(argv[1], "-") != 0) {
    if (!read_wav16k(argv[1], &pcm)) {
      std::fprintf(stderr, "%s: need a 16 kHz mono 16-bit WAV file\n", argv[1]);
      return 1;
    }
    what = argv[1];
  } else {
    pcm = silk::test::speech_like(kRate, argc > 2 ? std::atof(argv[2]) : 20.0, 1);
  }
  const double audio = static_cast<double>(pcm.size()) / kRate;
  std::printf("%.1f s of %s at %d Hz, %d bit/s, 20 ms packets\n", audio, what, kRate, kBitRate);
  std::printf("%-24s %10s %10s   %-28s %10s %10s\n", "ours", "x realtime", "kbit/s",
              "libopus SILK-only WB", "x realtime", "kbit/s");
  const int peers[3] = {0, 5, 10};
  for (int c = 0; c < 3; c++) {
    const Result a = ours(pcm, c);
    bool silk_only = true;
    const Result b = libopus(pcm, peers[c], &silk_only);
    std::printf(
        "complexity %-13d %10.0f %10.1f   complexity %-2d%-15s %10.0f %10.1f   ratio %.2f\n", c,
        audio / a.seconds, a.bytes * 8 / audio / 1000, peers[c],
        silk_only ? "" : " (not SILK-only)", audio / b.seconds, b.bytes * 8 / audio / 1000,
        b.seconds / a.seconds);
  }
  // What the vector paths bring: the same encodes (same packets) on the plain paths.
  if (silk_simd_level_max() > kSilkSimdPlain) {
    const int level = silk_simd_level();
    silk_set_simd_level(kSilkSimdPlain);
    for (int c = 0; c < 3; c++) {
      const Result a = ours(pcm, c);
      std::printf("complexity %d, plain paths %10.0f %10.1f\n", c, audio / a.seconds,
                  a.bytes * 8 / audio / 1000);
    }
    silk_set_simd_level(level);
  }
  return 0;
}
