/*
 * Decodes a frame given as separate NAL buffers and returns it in display proportions. Decode
 * lists the buffers as codec pieces, the codec borrows its picture memory through Acquire, AddRef
 * and Release, and the finished picture is looked up in the lent table by its first plane.
 * Square-sample pictures are returned in the very frame the codec wrote; others are scaled by
 * CorrectAspect into a second allocator frame. One lock covers the public calls, and the callbacks
 * run under it without taking it. Init must succeed before Decode can.
 */
#include "engine/channels/ds/video_decoder2.h"

#include <cstring>

#include "engine/channels/ds/video_decoder.h"

namespace Morvia {

using namespace video_decoder_detail;

bool CVideoDecoder2::Init(int kind, IVideoDecoderEventSink* event_sink,
                          IVideoFrameAllocator* allocator) {
  CAutoLock guard(lock_);
  // Initialising again starts from a full teardown, so the old decoder, lent frames and allocator
  // reference are gone before new ones are taken.
  UninitLocked();
  if (!AllocatorUsable(allocator)) return false;
  allocator->AddRef();
  allocator_ = allocator;
  if (!OpenDecoder(kind == 1 ? 1 : 0, 0, this, this, &wrapper_, &decoder_)) {
    UninitLocked();
    return false;
  }
  event_sink_ = event_sink;
  const int settings[4] = {0, 0, kind == 1 ? 0 : 2, 0};
  if (decoder_->SetOption(kQrtDecOptSettings, settings) != 0) {
    UninitLocked();
    return false;
  }
  nal_entries_.clear();
  return true;
}

void CVideoDecoder2::Uninit() {
  CAutoLock guard(lock_);
  UninitLocked();
}

// Order matters: closing the codec may still call Release on lent buffers, the table then returns
// what is left, and the allocator reference is dropped last. Calling it on an uninitialised object
// does nothing harmful to repeat calls, since each pointer is nulled.
void CVideoDecoder2::UninitLocked() {
  CloseDecoder(&wrapper_, &decoder_);
  event_sink_ = nullptr;
  lent_.Clear();
  if (allocator_) allocator_->Release();
  allocator_ = nullptr;
  CVideoProcess::Uninit();
  nal_entries_ = {};
}

bool CVideoDecoder2::Decode(const VideoFrameRecord& frame, IVideoFrame** out, uint8_t* need_key) {
  if (need_key) *need_key = 0;
  if (out) *out = nullptr;
  if (frame.buffers.empty() || !out) return false;
  CAutoLock guard(lock_);
  if (!decoder_) return false;

  // Rebuilt for each frame, so no piece keeps a pointer from the one before. The pieces point
  // straight into the caller's buffers, which must stay alive until DecodeFrame returns.
  nal_entries_.assign(frame.buffers.size(), qrtNalPiece{});
  uint32_t side[4] = {};
  for (size_t i = 0; i < frame.buffers.size(); ++i) {
    const CSimpleBuffer* buffer = frame.buffers[i];
    if (!buffer) return false;
    qrtNalPiece& entry = nal_entries_[i];
    entry.data = buffer->Data();
    entry.length = int32_t(buffer->UsedLength());
    entry.unused = entry.length;
    entry.hint = reinterpret_cast<const uint8_t*>(side);
    entry.unused2 = int32_t(sizeof side);
  }
  qrtDecUnit unit;
  unit.kind = 2;
  unit.pieces = nal_entries_.data();
  unit.piece_capacity = int32_t(nal_entries_.size());
  unit.piece_count = int32_t(nal_entries_.size());
  qrtDecInput input;
  input.units = &unit;
  int32_t aspect[4] = {};
  qrtPicture picture;
  picture.format = kQrtI420;
  picture.aux = aspect;
  picture.aux_size = int32_t(sizeof aspect);
  const int status = decoder_->DecodeFrame(&input, &picture);
  if (status != 0) {
    // Unlike CVideoDecoder, no waiting state is kept: need_key reports this call only, and the
    // next frame goes to the codec whatever its kind.
    if (status <= -512 && need_key) *need_key = 1;
    return false;
  }
  // The caller's reference is taken before the codec's count is dropped, so the frame cannot
  // return to the allocator in between.
  IVideoFrame* decoded = lent_.TakeReference(picture.plane[0]);
  if (!decoded) return false;
  lent_.Release(picture.plane[0]);
  const VideoFormat format{1, uint32_t(picture.width), uint32_t(picture.height),
                           video_decoder_detail::ColourOf(picture)};
  decoded->SetFormat(&format);
  const VideoRect rect{uint32_t(picture.crop_x), uint32_t(picture.crop_y),
                       uint32_t(picture.crop_width), uint32_t(picture.crop_height)};
  decoded->SetRect(&rect);
  decoded->SetFlags(0);

  // A codec that gives no aspect means square samples.
  const int32_t a = aspect[0] > 0 && aspect[1] > 0 ? aspect[0] : 1;
  const int32_t b = aspect[0] > 0 && aspect[1] > 0 ? aspect[1] : 1;
  const int32_t w = picture.crop_width, h = picture.crop_height;
  // Checked before the divisions below; the reference just taken has to be given back on this
  // path.
  if (w <= 0 || h <= 0) {
    decoded->Release();
    return false;
  }
  // d is the picture's ratio in samples and f its ratio on display. With a 1:1 aspect both come
  // from the same division, so the exact float comparison holds.
  const float d = float(w) / float(h);
  const float f = float(a) * float(w) / (float(b) * float(h));
  if (d == f) {
    *out = decoded;
    return true;
  }
  // picture's planes lie in decoded's memory, so that reference is released only after the scaling
  // has read them.
  IVideoFrame* corrected = CorrectAspect(decoded, picture, a, b);
  decoded->Release();
  if (!corrected) return false;
  *out = corrected;
  return true;
}

// Enlarges one side and keeps the other, apart from rounding to even. 720x480 with aspect 4:3 has
// d = 1.5 and f = 2, so the height stays 480 and the width becomes 960.
IVideoFrame* CVideoDecoder2::CorrectAspect(IVideoFrame* decoded, const qrtPicture& picture,
                                           int32_t a, int32_t b) {
  (void)decoded;
  const int32_t w = picture.crop_width, h = picture.crop_height;
  const float d = float(w) / float(h);
  const float f = float(a) * float(w) / (float(b) * float(h));
  int64_t width, height;
  // Narrower on display than in samples: the width stays and the height grows.
  if (f < d) {
    width = w & ~1;
    height = int64_t(float(width) / f + 0.5f) & ~int64_t{1};
  } else {
    height = h & ~1;
    // Rounds to the nearest integer, then down to even, because the chroma planes are half as wide
    // and high: 853.33 becomes 853, then 852.
    width = int64_t(float(height) * f + 0.5f) & ~int64_t{1};
  }
  // An extreme ratio must not ask for an absurd picture.
  constexpr int64_t kMaxSide = 16384;
  // A crop one sample wide rounds to 0 and is refused here. At the upper limit the size is 16384 *
  // 16384 * 3 / 2 = 402653184 bytes, which fits the 32-bit casts below.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return nullptr;
  const uint64_t bytes = uint64_t(width) * uint64_t(height) * 3 / 2;
  IVideoFrame* frame = nullptr;
  // This frame comes straight from the allocator and never enters the lent table, so its single
  // reference passes to the caller.
  if (allocator_->AllocFrame(uint32_t(bytes), &frame) != 0 || !frame) return nullptr;
  uint8_t* data = nullptr;
  if (frame->GetDataPointer(&data) != 0 || !data || frame->SetDataLength(uint32_t(bytes)) != 0) {
    frame->Release();
    return nullptr;
  }
  PlaneSet src;
  for (int p = 0; p < 3; ++p) {
    // Chroma offsets are half the luma ones: a crop at x = 8 starts 8 bytes into the first plane
    // and 4 into the others.
    const int32_t shift = p ? 1 : 0;
    src.plane[p] = picture.plane[p] + int64_t(picture.crop_y >> shift) * picture.stride[p] +
                   (picture.crop_x >> shift);
    src.stride[p] = picture.stride[p];
  }
  PlaneSet dst;
  dst.plane[0] = data;
  // The planes are packed without padding: at 960x480 the second starts at 460800, the third at
  // 576000, and the frame ends at 691200.
  dst.plane[1] = data + width * height;
  dst.plane[2] = dst.plane[1] + (width / 2) * (height / 2);
  dst.stride[0] = int32_t(width);
  dst.stride[1] = dst.stride[2] = int32_t(width / 2);
  if (!ScaleYuv420(src, w, h, dst, int32_t(width), int32_t(height))) {
    frame->Release();
    return nullptr;
  }
  const VideoFormat format{1, uint32_t(width), uint32_t(height),
                           video_decoder_detail::ColourOf(picture)};
  frame->SetFormat(&format);
  // The crop was applied while scaling, so the rectangle covers the whole new picture.
  const VideoRect rect{0, 0, uint32_t(width), uint32_t(height)};
  frame->SetRect(&rect);
  frame->SetFlags(0);
  return frame;
}

void CVideoDecoder2::SetDecodeFlag(bool flag) {
  CAutoLock guard(lock_);
  const int value = flag ? 1 : 0;
  if (decoder_) decoder_->SetOption(kQrtDecOptSettingD, &value);
}

bool CVideoDecoder2::GetLastPictureInfo(int32_t* value) {
  CAutoLock guard(lock_);
  // The query gets room for three ints, and just the second is handed out.
  int values[3] = {};
  if (!decoder_ || !value || decoder_->GetOption(kQrtDecOptLastPicture, values) != 0) return false;
  *value = values[1];
  return true;
}

void CVideoDecoder2::Flush() {
  CAutoLock guard(lock_);
  const int value = 1;
  if (decoder_) decoder_->SetOption(kQrtDecOptFlush, &value);
}

void CVideoDecoder2::SetText(const char* text) {
  CAutoLock guard(lock_);
  if (decoder_) decoder_->SetOption(0x20000, text);
}

qrtStatus CVideoDecoder2::Acquire(uint8_t** out, int size, int) {
  return lent_.Acquire(allocator_, out, size);
}

qrtStatus CVideoDecoder2::AddRef(uint8_t* buffer) {
  lent_.AddRef(buffer);
  return 0;
}

qrtStatus CVideoDecoder2::Release(uint8_t* buffer) {
  lent_.Release(buffer);
  return 0;
}

qrtStatus CVideoDecoder2::Event(int kind, void* data) {
  if (kind != 1 || !event_sink_ || !data) return 0;
  // The codec's record is a text field of 64 bytes.
  const char* text = static_cast<const char*>(data);
  // The sink gets the codec's own text pointer, without the frame number CVideoDecoder appends.
  // The length counts the terminator, so "abc" gives 4.
  event_sink_->OnDecoderEvent(text, uint32_t(strnlen(text, 63)) + 1);
  return 0;
}

}  // namespace Morvia
