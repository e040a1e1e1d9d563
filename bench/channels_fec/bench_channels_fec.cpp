// Reed-Solomon encode and decode of one 64 + 16 group of 1,400-byte packets, against zfec
// (Debian python3-zfec, timed by bench/channels_fec/zfec_timing.py) on the same group shape in
// the same run. Decoding rebuilds 16 lost media packets from 48 media and 16 parity packets,
// decode matrix included. Prints microseconds per group and zfec's time / ours (above 1: faster).
//   bench_channels_fec [seconds per measurement, default 1]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/channels/rtp/reed_solomon.h"

using namespace Morvia;
using Clock = std::chrono::steady_clock;

namespace {

// Rows are numbered across the whole group: media are 0 to 63 and parity 64 to 79.
constexpr int kK = 64;
constexpr int kM = 16;
constexpr size_t kLen = 1400;

// Averages over batches of 20 calls, so reading the clock adds little to each. At least one batch
// runs even for 0 seconds. 2000 calls in 1 s give 500 us.
template <typename Fn>
double MicrosPerCall(double seconds, Fn fn) {
  const auto start = Clock::now();
  long calls = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 20; i++) fn();
    calls += 20;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return elapsed * 1e6 / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> src(kK, std::vector<uint8_t>(kLen));
  for (auto& p : src) {
    for (auto& v : p) v = static_cast<uint8_t>(rng());
  }
  std::vector<std::vector<uint8_t>> parity(kM, std::vector<uint8_t>(kLen));
  std::vector<const uint8_t*> sp(kK);
  std::vector<uint8_t*> pp(kM);
  std::vector<size_t> lens(kK, kLen);
  for (int i = 0; i < kK; i++) sp[i] = src[i].data();
  for (int j = 0; j < kM; j++) pp[j] = parity[j].data();

  RsCoderContext ctx;
  // The codec takes the total row count first, 80, and then the media count, 64.
  if (rs_codec_get(&ctx, kK + kM, kK) != 0) return 1;
  // Encoding also fills the parity rows that the decode below reads, so it has to run first.
  const double enc_us =
      MicrosPerCall(seconds, [&] { rs_encode(&ctx, sp.data(), pp.data(), lens.data()); });

  // Lose media 0 .. 15; hold media 16 .. 63 and the 16 parity rows.
  std::vector<int> present;
  std::vector<const uint8_t*> rows;
  // As many media rows are dropped as there are parity rows: 48 media plus 16 parity make exactly
  // the 64 rows a decode needs.
  for (int i = kM; i < kK; i++) {
    present.push_back(i);
    rows.push_back(src[i].data());
  }
  for (int j = 0; j < kM; j++) {
    // present and rows run in parallel: entry i of one names the row that entry i of the other
    // points to. Parity row 0 is entered as 64.
    present.push_back(kK + j);
    rows.push_back(parity[j].data());
  }
  std::vector<int> missing(kM);
  for (int i = 0; i < kM; i++) missing[i] = i;
  std::vector<std::vector<uint8_t>> out(kM, std::vector<uint8_t>(kLen));
  std::vector<uint8_t*> op(kM);
  for (int i = 0; i < kM; i++) op[i] = out[i].data();
  const double dec_us = MicrosPerCall(seconds, [&] {
    // The matrix is rebuilt on every call, so its cost is counted, as it would be for a new loss
    // pattern.
    rs_build_decode_matrix(&ctx, present.data());
    rs_decode_missing(&ctx, rows.data(), lens.data(), missing.data(), kM, op.data());
  });
  for (int i = 0; i < kM; i++) {
    // missing[i] is i, so rebuilt row i must equal media row i. A wrong decode ends the run before
    // any timing is printed.
    if (out[i] != src[i]) {
      std::fprintf(stderr, "decode mismatch at %d\n", i);
      return 1;
    }
  }

  std::printf("reed-solomon %d+%d x %zu bytes: encode %.1f us, decode %.1f us per group\n", kK, kM,
              kLen, enc_us, dec_us);
  const std::string cmd = "/usr/bin/python3 " BENCH_DIR "/zfec_timing.py " + std::to_string(kK) +
                          " " + std::to_string(kM) + " " + std::to_string(kLen) + " " +
                          std::to_string(seconds);
  FILE* p = popen(cmd.c_str(), "r");
  double zenc = 0, zdec = 0;
  // The operands run in order: both numbers are read first, then pclose() waits for the script,
  // and a nonzero exit status also counts as no result.
  if (p == nullptr || std::fscanf(p, "%lf %lf", &zenc, &zdec) != 2 || pclose(p) != 0) {
    std::printf("zfec: not available (install python3-zfec)\n");
    return 0;
  }
  std::printf("zfec:            encode %.1f us, decode %.1f us per group\n", zenc, zdec);
  std::printf("ratio zfec/ours: encode %.2f, decode %.2f\n", zenc / enc_us, zdec / dec_us);
  return 0;
}
