// SILK decoding speed at the playout's output rate (32000 Hz), in multiples of real time on one core.
// Usage: bench_silk_decode [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "silk/silk_decoder.h"
#include "silk/silk_packet_file.h"

// Decodes each test file repeatedly with one decoder per file and divides the length of audio
// produced by the fastest of the timed trials. Packets are read before the clock starts, so file
// access does not count. A file without packets or a decoder that cannot be created ends the run
// with 1.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  double total_audio = 0, total_cpu = 0;
  for (const char* name : {"v1_8k", "v2_12k", "v3_16k", "v4_24k"}) {
    const auto packets = silk::read_packet_file(std::string(SILK_VECTORS) + "/" + name + ".silk");
    if (packets.empty()) {
      std::fprintf(stderr, "%s: no packets\n", name);
      return 1;
    }
    silk_dec_handle* h = nullptr;
    if (silk_dec_create(&h) != 0) return 1;
    std::vector<int16_t> out(SILK_MAX_PACKET_SAMPLES_32K);
    long samples = 0;
    int checksum = 0;
    double cpu = 1e9;
    // Best of three timings: the machine may be shared.
    for (int trial = 0; trial < 3; trial++) {
      // Restarted per trial, so audio and cpu both describe a single trial.
      samples = 0;
      const auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < rounds; r++) {
        // Every round starts from a reset decoder, so no state carries over from the end of the
        // file.
        silk_dec_reset_32k(h);
        for (const auto& p : packets) {
          int16_t flag = 0;
          const int32_t n = silk_dec_decode(h, p.data(), static_cast<int16_t>(p.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &flag);
          if (n > 0) {
            samples += n;
            checksum += out[static_cast<size_t>(n - 1)];
          }
        }
      }
      cpu = std::min(
          cpu, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // For example, 640,000 samples are 20 s; decoded in 0.05 s they print as 400x.
    const double audio = samples / 32000.0;
    std::printf("%-8s %8.0fx real time (%.1f s of audio in %.3f s, checksum %d)\n", name,
                audio / cpu, audio, cpu, checksum);
    total_audio += audio;
    total_cpu += cpu;
    silk_dec_destroy(h);
  }
  std::printf("%-8s %8.0fx real time\n", "all", total_audio / total_cpu);
  return 0;
}
