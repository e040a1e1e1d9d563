/*
 * Wraps the video codec in three ways: decoding with reference tracking and optional 4:4:4 output,
 * decoding under a lock with a wait for a key frame, and parsing for the picture size only. A
 * frame goes to the codec as a FrameInput; the codec asks Acquire for picture memory, and
 * TakePicture accepts the result only if it starts at that memory. The returned picture points
 * into the decoder's own store, so it must be used before the next Decode or Uninit. The tracked
 * paths tell their tracker the outcome of every frame, whether or not the codec saw it.
 */
#include "engine/channels/as/as_decoder.h"

#include <cstring>

#include "engine/channels/ds/video_decoder.h"

namespace Morvia {

using video_decoder_detail::CloseDecoder;
using video_decoder_detail::ForwardEventName;
using video_decoder_detail::OpenDecoder;

namespace {

constexpr int kBufferFailed = -16;
constexpr int kReferenceMissing = -128;
constexpr int kSevereError = -512;  // at or below: only a key frame can be decoded next

// One bare NAL unit as the codec's input: a one-piece unit (a one-buffer unit would be read as
// Annex B), described by a 16-byte record with the frame number in its first 16 bits and the
// layer in its fourth byte.
struct FrameInput {
  FrameInput(const uint8_t* data, uint32_t length, uint16_t frame_no, uint8_t layer) {
    // Stored in host byte order, unlike the big-endian numbers of a recovery request.
    std::memcpy(info, &frame_no, sizeof frame_no);
    info[3] = layer;
    piece.data = data;
    piece.length = int32_t(length);
    piece.hint = info;
    unit.kind = 2;
    unit.pieces = &piece;
    unit.piece_capacity = 1;
    unit.piece_count = 1;
    input.units = &unit;
  }
  // The structure points into itself (input to unit, unit to piece, piece to info), so a copy
  // would refer to the original's members. The frame's bytes are not copied either and must
  // outlive the codec call.
  FrameInput(const FrameInput&) = delete;
  FrameInput& operator=(const FrameInput&) = delete;
  uint8_t info[16] = {};
  qrtNalPiece piece;
  qrtDecUnit unit;
  qrtDecInput input;
};

// The codec's 4:2:0 output as an AS picture; false unless it lies inside `store`.
bool TakePicture(const qrtPicture& p, const CHeapMem& store, ASDecodedPicture* out) {
  if ((p.format & kQrtFormatCodeMask) != kQrtI420 || !p.plane[0] || p.plane[0] != store.Data() ||
      p.width <= 0 || p.height <= 0 || p.size[0] < 0 || p.size[1] < 0 || p.size[2] < 0) {
    return false;
  }
  // Negative sizes are already ruled out, and a 64-bit sum of three ints cannot overflow before it
  // is compared with the store.
  const uint64_t size = uint64_t(p.size[0]) + uint64_t(p.size[1]) + uint64_t(p.size[2]);
  if (size == 0 || size > store.Size()) return false;
  out->data = p.plane[0];
  out->size = uint32_t(size);
  out->format = {kASPictureI420, uint32_t(p.width), uint32_t(p.height)};
  // A codec that reports no changed area changed the whole picture.
  if (p.crop_width > 0 && p.crop_height > 0 && p.crop_x >= 0 && p.crop_y >= 0 &&
      int64_t(p.crop_x) + p.crop_width <= p.width &&
      int64_t(p.crop_y) + p.crop_height <= p.height) {
    out->rect = {uint32_t(p.crop_x), uint32_t(p.crop_y), uint32_t(p.crop_width),
                 uint32_t(p.crop_height)};
  } else {
    out->rect = {0, 0, uint32_t(p.width), uint32_t(p.height)};
  }
  // The changed area in 16 x 16 blocks, rounded up: 1920 x 1080 gives 120 * 68 = 8160.
  out->macroblocks = int32_t(((out->rect.width + 15) / 16) * ((out->rect.height + 15) / 16));
  return true;
}

}  // namespace

// ---- CASDecoder ----

bool CASDecoder::Init(int variant, bool convert, IASDecoderSink* sink) {
  // Makes a repeated Init start from a closed decoder; the failure paths use it again so that
  // nothing stays half open.
  Uninit();
  if (!OpenDecoder(variant == 1 ? 5 : 4, 0, this, this, &wrapper_, &decoder_)) {
    Uninit();
    return false;
  }
  sink_ = sink;
  convert_ = convert;
  const int settings[4] = {2, 0, 0, 0};
  if (decoder_->SetOption(kQrtDecOptSettings, settings) != 0) {
    Uninit();
    return false;
  }
  return true;
}

void CASDecoder::Uninit() {
  // Closed before the stores are freed, because the codec has been given pointers into
  // picture_store_. frame_counter_ is not reset, so picture numbers keep rising across a new Init.
  CloseDecoder(&wrapper_, &decoder_);
  sink_ = nullptr;
  convert_ = false;
  last_decode_set_ = false;
  last_layer_ = 0;
  last_frame_no_ = 0;
  last_is_reference_ = 0;
  picture_store_.Free();
  rgb_store_.Free();
  rgb_width_ = rgb_height_ = 0;
}

bool CASDecoder::Decode(const ASFrameInfo& info, IRequestRecovering* recovery,
                        ASDecodedPicture* out) {
  *out = ASDecodedPicture{};
  if (!decoder_) return false;
  bool decoded = false;
  qrtPicture picture;
  if (tracker_.Check(info, recovery)) {
    // Noted before the codec runs, so that Event reports this frame's number and GetLastTried
    // covers frames that fail.
    last_decode_set_ = true;
    last_layer_ = info.layer;
    last_frame_no_ = info.frameNo;
    last_is_reference_ = info.isReference;
    FrameInput input(info.data, info.length, info.frameNo, info.layer);
    picture.format = kQrtI420;
    const int status = decoder_->DecodeFrame(&input.input, &picture);
    decoded = status == 0;
    // Only this status asks for a repair of the frame here; other codec failures are just passed
    // on to the tracker.
    if (status == kReferenceMissing) {
      tracker_.Request(recovery, info.isReference, info.layer, info.frameNo);
    }
  }
  // Runs for refused frames as well, and before the picture is examined: a parameter set counts as
  // decoded although it yields no picture.
  tracker_.Update(info, decoded);
  // Parameter sets decode without a picture and end here.
  if (!decoded || !TakePicture(picture, picture_store_, out)) return false;
  out->counter = ++frame_counter_;
  int qp = 0;
  decoder_->GetOption(kQrtDecOptAverageQp, &qp);
  out->qp = qp;
  // The result can be ignored: Upsample changes `out` only at its end, so on failure the caller
  // still gets the 4:2:0 picture.
  if (convert_) Upsample(picture, out);
  return true;
}

bool CASDecoder::Upsample(const qrtPicture& picture, ASDecodedPicture* out) {
  int32_t mode = 0;
  QueryAlgorithm2048(&mode);
  int32_t last[3] = {};
  decoder_->GetOption(kQrtDecOptLastPicture, last);
  // Mode 2 converts every picture, mode 1 only those for which the codec's third value is not 0;
  // otherwise the picture stays 4:2:0.
  if (!(mode == 2 || (mode == 1 && last[2] != 0))) return false;
  const uint32_t w = out->format.width, h = out->format.height;
  const uint64_t bytes = uint64_t(w) * h * 3;
  // Three full planes have to fit the 32-bit size field; 1920 x 1080 takes 6,220,800 bytes.
  if (bytes > UINT32_MAX) return false;
  // The store keeps the picture between frames so that only changed areas are converted; a new
  // size starts from the whole picture.
  VideoRect r = out->rect;
  if (w != rgb_width_ || h != rgb_height_) {
    if (!rgb_store_.Reserve(size_t(bytes))) return false;
    rgb_width_ = w;
    rgb_height_ = h;
    r = {0, 0, w, h};
  }
  // Chroma samples cover 2 x 2 pixels: the rectangle starts on even coordinates.
  const uint32_t x = r.left & ~1u, y = r.top & ~1u;
  // Moving the start to an even position must not move the far edge: left 5 and width 4 become x 4
  // and width 5, both ending at 9.
  const uint32_t rw = r.left + r.width - x, rh = r.top + r.height - y;
  PlaneSet src;
  src.plane[0] = picture.plane[0] + size_t(y) * size_t(picture.stride[0]) + x;
  // x and y are even, so their halves address exactly the chroma sample that belongs to the first
  // luma pixel.
  src.plane[1] = picture.plane[1] + size_t(y / 2) * size_t(picture.stride[1]) + x / 2;
  src.plane[2] = picture.plane[2] + size_t(y / 2) * size_t(picture.stride[2]) + x / 2;
  src.stride[0] = picture.stride[0];
  src.stride[1] = picture.stride[1];
  src.stride[2] = picture.stride[2];
  PlaneSet dst;
  const size_t plane = size_t(w) * h;
  for (int i = 0; i < 3; ++i) {
    // The three planes lie one after another without padding, each w * h bytes with a stride of w.
    dst.plane[i] = rgb_store_.Data() + i * plane + size_t(y) * w + x;
    dst.stride[i] = int32_t(w);
  }
  if (!Convert500To600Alt(src, dst, int32_t(rw), int32_t(rh))) {
    // The store no longer holds a whole picture.
    rgb_width_ = rgb_height_ = 0;
    // With the remembered size at zero, the next frame counts as a new size and is converted
    // whole.
    return false;
  }
  out->data = rgb_store_.Data();
  out->size = uint32_t(bytes);
  out->format.code = kASPicture444;
  return true;
}

bool CASDecoder::GetStatistic(int32_t* value) {
  int32_t last[3] = {};
  // Takes the second of the three values in the record whose third value Upsample tests.
  if (!decoder_ || !value || decoder_->GetOption(kQrtDecOptLastPicture, last) != 0) return false;
  *value = last[1];
  return true;
}

void CASDecoder::SetDumpFlags(const char* value) {
  // Without an open decoder the value is dropped, not kept for later, so this has to follow a
  // successful Init.
  if (decoder_ && value) decoder_->SetOption(0x20000, value);
}

bool CASDecoder::GetLastTried(uint8_t* layer, uint16_t* frame_number, uint8_t* is_reference) const {
  if (layer) *layer = last_layer_;
  if (frame_number) *frame_number = last_frame_no_;
  if (is_reference) *is_reference = last_is_reference_;
  // False means that no frame has reached the codec since Init, and the values written are zeros.
  return last_decode_set_;
}

qrtStatus CASDecoder::Acquire(uint8_t** out, int size, int /*alignment*/) {
  // One store serves every picture, so a new picture overwrites the last one; the requested
  // alignment is not applied here.
  if (!out || size <= 0 || !picture_store_.Reserve(size_t(size))) return kBufferFailed;
  *out = picture_store_.Data();
  return 0;
}

qrtStatus CASDecoder::Event(int kind, void* data) {
  if (kind == 1) ForwardEventName(sink_, data, last_frame_no_);
  return 0;
}

// ---- CASVideoDecoder ----

bool CASVideoDecoder::Init(int variant, IASVideoDecoderSink* sink) {
  CAutoLock guard(lock_);
  UninitLocked();
  if (!OpenDecoder(variant == 1 ? 3 : 2, 0, this, this, &wrapper_, &decoder_)) {
    UninitLocked();
    return false;
  }
  sink_ = sink;
  wait_for_key_ = false;
  return true;
}

void CASVideoDecoder::Uninit() {
  CAutoLock guard(lock_);
  UninitLocked();
}

// Expects lock_ to be held; Init and Uninit share it, so Init can reset the state inside its own
// locked section.
void CASVideoDecoder::UninitLocked() {
  CloseDecoder(&wrapper_, &decoder_);
  sink_ = nullptr;
  wait_for_key_ = false;
  last_decode_set_ = false;
  last_layer_ = 0;
  last_frame_no_ = 0;
  picture_store_.Free();
}

bool CASVideoDecoder::Decode(const VideoFrameDesc& desc, ASDecodedPicture* out, bool* need_key) {
  CAutoLock guard(lock_);
  *out = ASDecodedPicture{};
  *need_key = false;
  if (!decoder_ || !desc.data || desc.length == 0) return false;
  // After a severe error, dependent frames are refused without reaching the codec, and each
  // refusal asks for a key frame again. An independent frame ends the wait, and another severe
  // error starts it anew.
  if (wait_for_key_) {
    if (!desc.independent) {
      *need_key = true;
      return false;
    }
    wait_for_key_ = false;
  }
  last_decode_set_ = true;
  last_layer_ = desc.layer;
  last_frame_no_ = desc.frame_number;
  FrameInput input(desc.data, desc.length, desc.frame_number, desc.layer);
  qrtPicture picture;
  picture.format = kQrtI420;
  const int status = decoder_->DecodeFrame(&input.input, &picture);
  if (status != 0) {
    // A status of -512 or lower starts the wait; a milder one such as -128 loses only this frame
    // and leaves need_key false.
    if (status <= kSevereError) {
      wait_for_key_ = true;
      *need_key = true;
    }
    return false;
  }
  if (!TakePicture(picture, picture_store_, out)) return false;
  out->counter = ++frame_counter_;
  int qp = 0;
  decoder_->GetOption(kQrtDecOptAverageQp, &qp);
  out->qp = qp;
  return true;
}

bool CASVideoDecoder::GetStatistic(int32_t* value) {
  CAutoLock guard(lock_);
  int32_t last[3] = {};
  if (!decoder_ || !value || decoder_->GetOption(kQrtDecOptLastPicture, last) != 0) return false;
  *value = last[1];
  return true;
}

bool CASVideoDecoder::CheckAndUpdate(const VideoFrameDesc& desc) {
  CAutoLock guard(lock_);
  // Decode never consults this tracker, so the caller has to check each frame here. Check and
  // record share one lock, so no other thread's frame can come between them, and refused frames
  // are recorded too.
  const bool ok = tracker_.CanDecode(desc);
  tracker_.Record(desc, ok);
  return ok;
}

bool CASVideoDecoder::GetLastKey(uint16_t* frame_number) {
  CAutoLock guard(lock_);
  uint16_t n = 0;
  // This is the last frame the tracker admitted; with none, the result is false and the number is
  // 0.
  const bool has = tracker_.GetLastAdmitted(&n);
  if (frame_number) *frame_number = n;
  return has;
}

bool CASVideoDecoder::GetLastTried(uint8_t* layer, uint16_t* frame_number) {
  CAutoLock guard(lock_);
  if (layer) *layer = last_layer_;
  if (frame_number) *frame_number = last_frame_no_;
  return last_decode_set_;
}

void CASVideoDecoder::SetDumpFlags(const char* value) {
  CAutoLock guard(lock_);
  if (decoder_ && value) decoder_->SetOption(0x20000, value);
}

qrtStatus CASVideoDecoder::Acquire(uint8_t** out, int size, int /*alignment*/) {
  if (!out || size <= 0 || !picture_store_.Reserve(size_t(size))) return kBufferFailed;
  *out = picture_store_.Data();
  return 0;
}

qrtStatus CASVideoDecoder::Event(int kind, void* data) {
  if (kind == 1) ForwardEventName(sink_, data, last_frame_no_);
  return 0;
}

// ---- CASParseHelper ----

bool CASParseHelper::Init() {
  Uninit();
  // Opened without callbacks, so the codec gets no picture store and reports no events through
  // this class.
  if (!OpenDecoder(4, 2, nullptr, nullptr, &wrapper_, &decoder_)) {
    Uninit();
    return false;
  }
  return true;
}

void CASParseHelper::Uninit() {
  CloseDecoder(&wrapper_, &decoder_);
  last_decode_set_ = false;
  last_layer_ = 0;
  last_frame_no_ = 0;
  last_is_reference_ = 0;
}

bool CASParseHelper::Parse(const ASFrameInfo& info, IRequestRecovering* recovery, uint32_t* width,
                           uint32_t* height) {
  if (!decoder_) return false;
  bool parsed = false;
  qrtPicture picture;
  if (tracker_.Check(info, recovery)) {
    last_decode_set_ = true;
    last_layer_ = info.layer;
    last_frame_no_ = info.frameNo;
    last_is_reference_ = info.isReference;
    FrameInput input(info.data, info.length, info.frameNo, info.layer);
    picture.format = kQrtI420;
    // Calls Decode where the decoders call DecodeFrame; of the picture it fills in, only the crop
    // size is used.
    const int status = decoder_->Decode(&input.input, &picture);
    parsed = status == 0;
    if (status == kReferenceMissing) {
      tracker_.Request(recovery, info.isReference, info.layer, info.frameNo);
    }
  }
  tracker_.Update(info, parsed);
  if (!parsed) return false;
  // A missing or negative crop size is reported as 0 while the call still returns true, so callers
  // must be ready for a 0 x 0 result.
  if (width) *width = picture.crop_width > 0 ? uint32_t(picture.crop_width) : 0;
  if (height) *height = picture.crop_height > 0 ? uint32_t(picture.crop_height) : 0;
  return true;
}

void CASParseHelper::SetDumpFlags(const char* value) {
  if (decoder_ && value) decoder_->SetOption(0x20000, value);
}

bool CASParseHelper::GetLastTried(uint8_t* layer, uint16_t* frame_number,
                                  uint8_t* is_reference) const {
  if (layer) *layer = last_layer_;
  if (frame_number) *frame_number = last_frame_no_;
  if (is_reference) *is_reference = last_is_reference_;
  return last_decode_set_;
}

}  // namespace Morvia
