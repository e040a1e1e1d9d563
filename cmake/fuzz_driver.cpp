// Stand-in for libFuzzer when building with GCC: runs the target over the files given on the
// command line, then over seeded random inputs and mutations of those files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds one target function many byte strings from a single loop in main. Seed files are read
// whole into memory and passed through run unchanged, then each further input is either fresh
// random bytes or a mutated copy of a seed. One generator supplies every random choice. The
// target's result is ignored, so a fault has to end the process before the summary is printed to
// be noticed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using bytes = std::vector<uint8_t>;

void run(const bytes& in) {
  // A private copy, so reads past the end are caught by the sanitizer.
  auto* p = static_cast<uint8_t*>(std::malloc(in.size() ? in.size() : 1));
  // data() of an empty vector may be null, which memcpy must not get even for zero bytes.
  if (!in.empty()) std::memcpy(p, in.data(), in.size());
  LLVMFuzzerTestOneInput(p, in.size());
  std::free(p);
}

// Takes b by value so the stored seed stays intact. Applies 1 to 8 edits; those that need an
// existing byte do nothing once b is empty.
bytes mutate(bytes b, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 5) {
      case 0:
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      case 3:
        b.insert(b.begin() + static_cast<long>(b.empty() ? 0 : rng() % b.size()),
                 static_cast<uint8_t>(rng()));
        break;
      case 4:
        if (b.size() > 1) {
          size_t a = rng() % b.size(), n = 1 + rng() % (b.size() - a);
          b.insert(b.end(), b.begin() + static_cast<long>(a), b.begin() + static_cast<long>(a + n));
        }
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 10000;
  std::vector<bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atol(argv[++i]);
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      // The iteration order is unspecified, so it can change which seed a given random index
      // picks.
      for (auto& e : std::filesystem::directory_iterator(p, ec)) files.push_back(e.path());
    } else if (std::filesystem::exists(p, ec)) {
      files.push_back(p);
    }
    for (auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  for (auto& s : seeds) run(s);
  std::mt19937 rng(12345);
  for (long i = 0; i < runs; ++i) {
    // With seeds, odd runs mutate: --runs 5 gives two mutated inputs and three random ones.
    if (!seeds.empty() && (i & 1)) {
      run(mutate(seeds[rng() % seeds.size()], rng));
    } else {
      bytes b(rng() % 512);
      for (auto& c : b) c = static_cast<uint8_t>(rng());
      run(b);
    }
  }
  std::printf("fuzz: %ld runs over %zu seeds, no fault\n", runs, seeds.size());
  return 0;
}
