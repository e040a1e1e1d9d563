// Collects the mirroring connection's bytes, however they are split, into whole records and
// hands each finished access unit on. The 6 MiB of buffers appear with the first screen key.
#pragma once

#include "airplay/pairing/aes_ctr_stream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace bd_air {

class mirror_assembler {
 public:
  // Receives each access unit in Annex B form with its presentation time; its result becomes
  // the result of feed().
  using push_fn = std::function<int(const uint8_t* data, size_t length, uint64_t time_ms)>;

  enum result : int { k_taken = 0, k_bad_record = 1, k_overflow = 2 };

  // Starts a new key stream and an empty state; false when memory or the cipher fails.
  bool enable(const uint8_t key[16], const uint8_t iv[16]);
  // Drops the key and everything buffered; incoming bytes are ignored until enable().
  void disable();
  bool ready() const { return ready_; }

  int feed(const uint8_t* data, size_t length, const push_fn& push);

  size_t buffered() const { return fill_ - read_; }
  bool allocated() const { return input_ != nullptr; }

 private:
  void drop_all();

  bool ready_ = false;
  std::unique_ptr<uint8_t[]> input_;
  std::unique_ptr<uint8_t[]> output_;
  size_t read_ = 0;  // first unconsumed byte of input_
  size_t fill_ = 0;  // end of the received bytes in input_
  size_t record_size_ = 0;
  bool record_pending_ = false;
  uint64_t record_time_ = 0;
  size_t output_fill_ = 0;
  aes_ctr_stream cipher_;
};

}  // namespace bd_air
