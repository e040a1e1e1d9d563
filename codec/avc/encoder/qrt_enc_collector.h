#pragma once
// The statistics block of a picture or of one slice encoder: 36 counters. The slices count into
// their own block while they code; the core adds the slice blocks into the picture's block when
// the workers are done. Word 0: slices written (slice blocks only); word 1: bits written;
// word 2: the slice encoder's counter the source list receives after the picture.

#include <cstdint>
#include <memory>
#include <new>

namespace ns_avc {

class qrtCEncCollector {
 public:
  static constexpr int kWords = 36;
  enum Word : int { kSlices = 0, kBits = 1, kSourceCounter = 2 };

  // A zeroed block; null without memory (the creator reports its own status).
  static std::unique_ptr<qrtCEncCollector> Create() {
    return std::unique_ptr<qrtCEncCollector>(new (std::nothrow) qrtCEncCollector());
  }
  virtual ~qrtCEncCollector() = default;

  int32_t* Block() { return words_; }
  const int32_t* Block() const { return words_; }
  int32_t& operator[](int i) { return words_[i]; }
  int32_t operator[](int i) const { return words_[i]; }

  void Clear() {
    for (int32_t& w : words_) w = 0;
  }
  // Adds a slice's counters into this (the picture's) block; counters wrap as 32-bit words.
  void Add(const qrtCEncCollector& slice) {
    for (int i = 0; i < kWords; ++i)
      words_[i] = static_cast<int32_t>(static_cast<uint32_t>(words_[i]) +
                                       static_cast<uint32_t>(slice.words_[i]));
  }

 private:
  qrtCEncCollector() = default;
  int32_t words_[kWords] = {};
};

}  // namespace ns_avc
