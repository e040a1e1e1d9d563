#pragma once
// The OpenH264 peer of the rate bench, through its public C++ encoder interface: real-time
// camera or screen usage, bit-rate mode with frame skipping, one spatial and temporal layer,
// one slice on one thread (or a slice per thread), CAVLC (Baseline) or CABAC (High). Its pictures are decoded by our
// decoder to measure them; a skipped input shows the last decoded picture again.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/decode_core.h"

class ISVCEncoder;

class OpenH264Peer {
 public:
  // threads: OpenH264's worker threads (its slices follow them).
  OpenH264Peer(int w, int h, int bitrate, bool screen, bool cabac, int threads = 1);
  ~OpenH264Peer();
  OpenH264Peer(const OpenH264Peer&) = delete;
  OpenH264Peer& operator=(const OpenH264Peer&) = delete;
  bool ok() const { return ok_; }

  // Codes the input; its coded bits (0 when skipped).
  bool Encode(uint8_t* frame, int64_t index, int64_t* bits);
  // The luma of the picture shown after the last input (null when its picture fails to decode).
  const uint8_t* Shown();

 private:
  int w_, h_;
  ISVCEncoder* enc_ = nullptr;
  bool ok_ = false;
  std::vector<uint8_t> bytes_, shown_;
  std::unique_ptr<ns_avc::qrtCDecodeCore> dec_;
};
