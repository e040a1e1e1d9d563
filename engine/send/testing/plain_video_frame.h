/*
 * Puts the engine's picture interface over one byte buffer, its length and a format. The
 * constructor keeps the pointer, and the getters and setters then read and write plain members and
 * answer kOk. No bytes are copied, so the buffer must outlive every use of the picture, and
 * nothing here locks.
 */
#pragma once
// An engine picture over caller-owned bytes, for tools and tests that feed the encoders
// directly; not reference counted (lives on the caller's stack).

#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Morvia {

class PlainVideoFrame final : public IVideoFrame {
 public:
  PlainVideoFrame(uint32_t code, uint32_t width, uint32_t height, uint8_t* data, uint32_t length)
      : data_(data), length_(length) {
    format_ = {code, width, height};
  }
  int32_t QueryInterface(const WdNIID*, void**) override { return kErrNoInterface; }
  // Both answer 1 without counting, so Release never deletes the object. A holder must not keep
  // the pointer past the object's scope, whatever references it took.
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  // Buffer size and data length share length_: after SetDataLength(400) on a 1000-byte picture,
  // both report 400.
  int32_t GetBufferSize(uint32_t* out) override { return *out = length_, kOk; }
  int32_t GetBuffer(uint8_t** out) override { return *out = data_, kOk; }
  int32_t GetDataPointer(uint8_t** out) override { return *out = data_, kOk; }
  int32_t GetDataLength(uint32_t* out) override { return *out = length_, kOk; }
  int32_t GetFormat(VideoFormat* out) override { return *out = format_, kOk; }
  int32_t GetRect(VideoRect* out) override { return *out = rect_, kOk; }
  int32_t GetFlags(uint32_t* out) override { return *out = flags_, kOk; }
  int32_t SetDataPointer(uint8_t* p) override { return data_ = p, kOk; }
  int32_t SetDataLength(uint32_t n) override { return length_ = n, kOk; }
  int32_t SetFormat(const VideoFormat* f) override { return format_ = *f, kOk; }
  int32_t SetRect(const VideoRect* r) override { return rect_ = *r, kOk; }
  int32_t SetFlags(uint32_t f) override { return flags_ = f, kOk; }
  int32_t SetUserValue(uint32_t v) override { return user_ = v, kOk; }
  int32_t GetUserValue(uint32_t* out) override { return *out = user_, kOk; }

 private:
  uint8_t* data_;
  uint32_t length_;
  VideoFormat format_;
  VideoRect rect_;
  uint32_t flags_ = 0;
  uint32_t user_ = 0;
};

}  // namespace Morvia
