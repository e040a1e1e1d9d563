#pragma once
// The codec event handler every engine encoder shares: trace lines of the codec object go to the
// encoder's sink, everything else is ignored.

#include <atomic>
#include <cstdint>

#include "codec/vpp/util/qrt_trace.h"

namespace Morvia {

// Receives the codec's trace lines; length counts the terminator.
class IEncoderTraceSink {
 public:
  virtual void OnEncoderTrace(const char* text, int32_t length) = 0;

 protected:
  ~IEncoderTraceSink() = default;
};

class CEncoderEventCallBack : public qrtIEventCallBack {
 public:
  // Any codec thread; never blocks. Always 0.
  qrtStatus Event(int kind, void* data) final;

 protected:
  // Set by the encoder's Init, cleared by its Uninit.
  void SetTraceSink(IEncoderTraceSink* sink) { trace_sink_.store(sink, std::memory_order_release); }
  IEncoderTraceSink* TraceSink() const { return trace_sink_.load(std::memory_order_acquire); }

 private:
  std::atomic<IEncoderTraceSink*> trace_sink_{nullptr};
};

}  // namespace Morvia
