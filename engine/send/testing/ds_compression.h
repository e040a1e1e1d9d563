#pragma once
// A reversible stand-in for the DS stream's pluggable compression: every byte it is given is
// XORed with a mask, and its method (the status, 1..3) travels as the payload coding that the
// receive side undoes it by.
#include <cstdint>

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/send/ds_send_channel.h"

namespace Morvia::test {

class XorDsCompression final : public IDSCompressor, public IDSDecompressor {
 public:
  XorDsCompression(int32_t method, uint8_t mask) : method_(method), mask_(mask) {}

  int32_t GetOutputSize(const uint8_t*, uint32_t length, uint32_t* size, int32_t* status) override {
    *size = length;
    *status = method_;
    return kOk;
  }
  int32_t Compress(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity,
                   int32_t* status) override {
    if (capacity < length) return kErrFail;
    for (uint32_t i = 0; i < length; ++i) out[i] = uint8_t(data[i] ^ mask_);
    *status = method_;
    return kOk;
  }
  int32_t GetDecompressedSize(uint8_t coding, const uint8_t*, uint32_t length,
                              uint32_t* out) override {
    *out = length;
    return coding == method_ ? kOk : kErrFail;
  }
  int32_t Decompress(uint8_t coding, const uint8_t* data, uint32_t length, uint8_t* out,
                     uint32_t* in_out_length) override {
    if (coding != method_ || *in_out_length < length) return kErrFail;
    for (uint32_t i = 0; i < length; ++i) out[i] = uint8_t(data[i] ^ mask_);
    *in_out_length = length;
    return kOk;
  }

 private:
  int32_t method_;
  uint8_t mask_;
};

}  // namespace Morvia::test
