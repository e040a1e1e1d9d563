// A video input on the servers' tee that counts what the player delivers, prints each new
// picture size and, when given a file, writes one line per frame: "index, WIDTHxHEIGHT, md5"
// with the md5 of the visible planes packed like ffmpeg's rawvideo (so that it compares with
// `ffmpeg -f framemd5`).
#pragma once
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "engine/core/morvia.h"

namespace bd_air::test {

class frame_counter final : public Morvia::CWdNUnknown, public Morvia::IVideoInput {
 public:
  // Holds one reference; `md5_file` may be null.
  static frame_counter* create(std::FILE* md5_file);
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t time_ms,
                  const Morvia::DeliveryRecord* extra) override;
  uint64_t frames();

 private:
  explicit frame_counter(std::FILE* f) : md5_file_(f) {}
  std::mutex lock_;
  std::FILE* md5_file_;
  uint64_t frames_ = 0;  // guarded by lock_
  uint32_t width_ = 0;   // guarded by lock_
  uint32_t height_ = 0;  // guarded by lock_
};

}  // namespace bd_air::test
