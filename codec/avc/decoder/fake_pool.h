// Buffer source of parse-only decoding: every picture gets the same one-word token, so the
// pictures' bookkeeping runs unchanged while no sample memory exists.
#pragma once
#include <cstdint>

#include "codec/base/qrt_buffer_callback.h"

namespace ns_avc {

class qrtCFakePool final : public qrtIBufferCallBack {
 public:
  qrtStatus Acquire(uint8_t** out, int, int) override {
    *out = reinterpret_cast<uint8_t*>(&word_);
    return 0;
  }
  qrtStatus AddRef(uint8_t*) override { return 0; }
  qrtStatus Release(uint8_t*) override { return 0; }

 private:
  uint32_t word_ = 0;
};

}  // namespace ns_avc
