/*
 * Turns Annex B frame buffers into allocator frames through the codec. Init takes the shared
 * wrapper, creates a decoder and registers this object for its buffer and event callbacks. During
 * DecodeFrame the codec borrows frames through Acquire, AddRef and Release, and Decode then finds
 * the finished picture in that table by its first plane pointer. The callbacks take no lock,
 * because they run inside a call that already holds it. After a status of -512 or below, Decode
 * refuses frames until an independent one arrives. The helpers at the top also serve the other
 * decoder.
 */
#include "engine/channels/ds/video_decoder.h"

#include <cstdio>
#include <cstring>

#include "engine/core/shared_registry.h"

namespace Morvia {

namespace video_decoder_detail {

// An alignment of 32 passes, while 8 and 24 fail. Zero is a multiple of 16 too, so the lower bound
// is what rejects it.
bool AllocatorUsable(IVideoFrameAllocator* allocator) {
  uint32_t alignment = 0;
  return allocator && allocator->GetAlignment(&alignment) == 0 && alignment >= 16 &&
         alignment % 16 == 0;
}

// On failure the wrapper, and after a failed Init the decoder too, stay in the out parameters; the
// caller must pass both to CloseDecoder.
bool OpenDecoder(int codec_kind, int mode, qrtIBufferCallBack* buffers, qrtIEventCallBack* events,
                 CQrtWrapper** wrapper, qrtIDecoder** decoder) {
  *wrapper = SharedResourceRegistry::Instance().AcquireQrtWrapper();
  if (!*wrapper) return false;
  if ((*wrapper)->CreateDecoder(decoder, codec_kind) != 0 || !*decoder) {
    *decoder = nullptr;
    return false;
  }
  qrtInitParam init;
  init.buffer_callback = buffers;
  init.event_callback = events;
  return (*decoder)->Init(&init, mode) == 0;
}

// Copes with a half-opened pair and nulls both pointers, so a second call does nothing. The
// decoder has to go first, since the wrapper is what destroys it.
void CloseDecoder(CQrtWrapper** wrapper, qrtIDecoder** decoder) {
  if (*decoder) {
    (*decoder)->Uninit();
    if (*wrapper) (*wrapper)->DestroyDecoder(*decoder);
    *decoder = nullptr;
  }
  if (*wrapper) {
    SharedResourceRegistry::Instance().ReleaseQrtWrapper(*wrapper);
    *wrapper = nullptr;
  }
}

void ForwardEventName(IVideoDecoderEventSink* sink, const void* text, int number) {
  if (!sink || !text) return;
  char name[64];
  // Always copies 63 bytes, whatever the text's length, so the codec's record must be at least
  // that large.
  std::memcpy(name, text, sizeof name - 1);
  name[sizeof name - 1] = 0;
  char buffer[1024];
  const int n = std::snprintf(buffer, sizeof buffer, "%s_%d", name, number);
  uint32_t length;
  if (n < 0 || size_t(n) >= sizeof buffer) {
    buffer[sizeof buffer - 1] = 0;
    length = sizeof buffer;
  } else {
    // snprintf does not count the terminator: "abc" with number 7 becomes "abc_7", length 6.
    length = uint32_t(n) + 1;
  }
  sink->OnDecoderEvent(buffer, length);
}

uint32_t ColourOf(const qrtPicture& picture) {
  return (picture.video_full_range_flag ? kColourFullRange : 0u) |
         (picture.matrix_coefficients == 1 ? kColourBt709 : 0u);
}

uint32_t EngineFormatOf(uint32_t codec_format) {
  switch (codec_format & kQrtFormatCodeMask) {
    case kQrtI420:
      return 1;
    case kQrtNv12:
      return 11;
    case kQrtUyvy:
      return 4;
    default:
      return 0;
  }
}

// input points at unit and unit.hint at side, both inside this object, so it must outlive the
// decode call; a copy would still point into the source.
AnnexBFrameInput::AnnexBFrameInput(const VideoFrameDesc& desc) : side{desc.frame_number, 0, 0, 0} {
  unit.kind = 1;
  unit.data = desc.data;
  unit.length = int32_t(desc.length);
  unit.hint = reinterpret_cast<const uint8_t*>(side);
  unit.unused4 = int32_t(sizeof side);
  input.units = &unit;
}

}  // namespace video_decoder_detail

using namespace video_decoder_detail;

bool CVideoDecoder::Init(IVideoFrameAllocator* allocator, int kind,
                         IVideoDecoderEventSink* event_sink) {
  CAutoLock guard(lock_);
  UninitLocked();
  if (!AllocatorUsable(allocator)) return false;
  allocator->AddRef();
  allocator_ = allocator;
  // event_sink_ is still null here, so an event raised while the codec opens is dropped.
  if (!OpenDecoder(kind == 1 ? 1 : 0, 0, this, this, &wrapper_, &decoder_)) {
    UninitLocked();
    return false;
  }
  event_sink_ = event_sink;
  const int settings[4] = {2, 0, kind == 1 ? 0 : 2, 0};
  if (decoder_->SetOption(kQrtDecOptSettings, settings) != 0) {
    UninitLocked();
    return false;
  }
  need_key_ = false;
  has_decoded_ = false;
  return true;
}

void CVideoDecoder::Uninit() {
  CAutoLock guard(lock_);
  UninitLocked();
}

// The decoder closes first because it may still release buffers through the callbacks. Only then
// is the table emptied, and the allocator reference goes last, after the frames have gone back to
// it.
void CVideoDecoder::UninitLocked() {
  need_key_ = false;
  CloseDecoder(&wrapper_, &decoder_);
  event_sink_ = nullptr;
  lent_.Clear();
  if (allocator_) allocator_->Release();
  allocator_ = nullptr;
  has_decoded_ = false;
}

bool CVideoDecoder::Decode(const VideoFrameDesc& desc, IVideoFrame** out, uint8_t* need_key) {
  CAutoLock guard(lock_);
  if (need_key) *need_key = 0;
  if (out) *out = nullptr;
  if (!decoder_ || !out) return false;
  if (need_key_) {
    // While waiting, a dependent frame is refused before it reaches the codec and is not recorded
    // as tried. An independent one ends the wait, though its own failure can start it again.
    if (desc.independent != 1) {
      if (need_key) *need_key = 1;
      return false;
    }
    need_key_ = false;
  }
  // Recorded before decoding because Event puts last_number_ into the text it forwards during the
  // call.
  has_decoded_ = true;
  last_layer_ = desc.layer;
  last_number_ = desc.frame_number;

  AnnexBFrameInput frame_input(desc);
  qrtPicture picture;
  picture.format = kQrtI420;
  const int status = decoder_->DecodeFrame(&frame_input.input, &picture);
  if (status != 0) {
    if (status <= -512) {
      need_key_ = true;
      if (need_key) *need_key = 1;
    }
    return false;
  }
  // Takes the caller's reference before dropping the codec's count; the other way round, a last
  // count would hand the frame back to the allocator first.
  IVideoFrame* frame = lent_.TakeReference(picture.plane[0]);
  if (!frame) return false;
  frame->SetUserValue(0);
  lent_.Release(picture.plane[0]);
  const VideoFormat format{EngineFormatOf(picture.format), uint32_t(picture.width),
                           uint32_t(picture.height), ColourOf(picture)};
  frame->SetFormat(&format);
  const VideoRect rect{uint32_t(picture.crop_x), uint32_t(picture.crop_y),
                       uint32_t(picture.crop_width), uint32_t(picture.crop_height)};
  frame->SetRect(&rect);
  *out = frame;
  return true;
}

void CVideoDecoder::SetDecodeFlag(bool flag) {
  CAutoLock guard(lock_);
  const int value = flag ? 1 : 0;
  if (decoder_) decoder_->SetOption(kQrtDecOptSettingD, &value);
}

// Decode does not consult this check; the verdict is recorded in the tracker and left to the
// caller to act on.
bool CVideoDecoder::CheckAndRecord(const VideoFrameDesc& desc) {
  CAutoLock guard(lock_);
  const bool ok = tracker_.CanDecode(desc);
  tracker_.Record(desc, ok);
  return ok;
}

bool CVideoDecoder::GetLastAdmitted(uint16_t* number) {
  CAutoLock guard(lock_);
  return tracker_.GetLastAdmitted(number);
}

bool CVideoDecoder::GetLastTried(uint8_t* layer, uint16_t* number) {
  CAutoLock guard(lock_);
  if (layer) *layer = last_layer_;
  if (number) *number = last_number_;
  return has_decoded_;
}

bool CVideoDecoder::GetLastPictureInfo(int32_t* value) {
  CAutoLock guard(lock_);
  int values[3] = {};
  if (!decoder_ || !value || decoder_->GetOption(kQrtDecOptLastPicture, values) != 0) return false;
  *value = values[1];
  return true;
}

void CVideoDecoder::SetText(const char* text) {
  CAutoLock guard(lock_);
  if (decoder_) decoder_->SetOption(0x20000, text);
}

// The requested alignment is ignored; Init has already refused an allocator whose alignment is not
// a multiple of 16.
qrtStatus CVideoDecoder::Acquire(uint8_t** out, int size, int) {
  return lent_.Acquire(allocator_, out, size);
}

qrtStatus CVideoDecoder::AddRef(uint8_t* buffer) {
  lent_.AddRef(buffer);
  return 0;
}

qrtStatus CVideoDecoder::Release(uint8_t* buffer) {
  lent_.Release(buffer);
  return 0;
}

qrtStatus CVideoDecoder::Event(int kind, void* data) {
  if (kind == 1) ForwardEventName(event_sink_, data, last_number_);
  return 0;
}

}  // namespace Morvia
