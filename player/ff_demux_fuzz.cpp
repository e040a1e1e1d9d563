// Arbitrary bytes through the demuxer's source path: probing, opening, reading and decoding,
// once with the demuxer decoding and once with a sink that takes copies of the decoders and
// decodes each packet as the demuxer-fed sinks do (priming and padding skips, seek flushes).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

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

class decoding_sink : public ns_liveplay::liveplay_sink_it {
 public:
  int32_t on_data(int32_t code, const ns_liveplay::demuxed_packet_t& d) override {
    auto& decoder = code == 1 ? audio_ : video_;
    if (!decoder) return 0;
    ns_liveplay::decoded_t out;
    if (decoder->decode(&d.packet, &out) >= 0) decoder->get_frame(&out);
    return 0;
  }
  int32_t attach_decoders(std::shared_ptr<ns_liveplay::decoder_base_t> video,
                          std::shared_ptr<ns_liveplay::decoder_base_t> audio) override {
    video_ = std::move(video);
    audio_ = std::move(audio);
    return 0;
  }
  int32_t flush() override {
    if (video_) video_->flush();
    if (audio_) audio_->flush();
    return 0;
  }

 private:
  std::shared_ptr<ns_liveplay::decoder_base_t> video_;
  std::shared_ptr<ns_liveplay::decoder_base_t> audio_;
};

void run(const uint8_t* data, size_t size, ns_liveplay::liveplay_sink_it* sink) {
  bytes_source source(data, size);
  ns_liveplay::ff_demux_t demux(sink, nullptr, &source);
  if (demux.open_source() == 0) {
    for (int i = 0; i < 64 && demux.read_packet() == 0; ++i) {
    }
    demux.seek(0);
    demux.read_packet();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(data, size, nullptr);
  decoding_sink sink;
  run(data, size, &sink);
  return 0;
}
