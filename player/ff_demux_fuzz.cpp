// Arbitrary bytes through the demuxer's source path: probing, opening, reading and decoding.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "player/ff_demux.h"

namespace {

class bytes_source : public ns_liveplay::liveplay_source_it {
 public:
  bytes_source(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  int32_t fill(uint8_t* buffer, int32_t size, int64_t*) override {
    size_t n = size_ - at_ < size_t(size) ? size_ - at_ : size_t(size);
    std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return int32_t(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytes_source source(data, size);
  ns_liveplay::ff_demux_t demux(nullptr, nullptr, &source);
  if (demux.open_source() == 0) {
    for (int i = 0; i < 64 && demux.read_packet() == 0; ++i) {
    }
    demux.seek(0);
    demux.read_packet();
  }
  return 0;
}
