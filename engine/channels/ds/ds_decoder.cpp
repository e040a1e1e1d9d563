/*
 * Wraps a video codec: one NAL unit goes in, and a decoded picture comes out in memory this class
 * owns. Init opens the codec with this object as its callback target; during DecodeFrame the codec
 * obtains picture memory through Acquire and reports through Event. After a failure that spoils
 * later pictures, Decode turns away dependent frames and keeps asking for a key picture until an
 * independent frame arrives. The public methods share lock_, while the two callbacks do not take
 * it.
 */
#include "engine/channels/ds/ds_decoder.h"

#include <cstring>

#include "engine/channels/ds/video_decoder.h"

namespace Morvia {

using video_decoder_detail::CloseDecoder;
using video_decoder_detail::ForwardEventName;
using video_decoder_detail::OpenDecoder;

namespace {
constexpr int kBufferFailed = -16;
}

bool CDSDecoder::Init(uint32_t kind, IDSDecoderSink* sink) {
  CAutoLock guard(lock_);
  if (!OpenDecoder(kind == 1 ? 5 : 4, 0, this, this, &wrapper_, &decoder_)) {
    CloseDecoder(&wrapper_, &decoder_);
    return false;
  }
  sink_ = sink;
  wait_for_key_ = false;
  has_last_frame_ = false;
  return true;
}

void CDSDecoder::Uninit() {
  CAutoLock guard(lock_);
  wait_for_key_ = false;
  // The codec is closed before picture_ is freed, since it was given that memory to write into.
  CloseDecoder(&wrapper_, &decoder_);
  sink_ = nullptr;
  has_last_frame_ = false;
  picture_.Free();
}

bool CDSDecoder::CheckAndRecord(const VideoFrameDesc& frame) {
  CAutoLock guard(lock_);
  const bool ok = tracker_.CanDecode(frame);
  tracker_.Record(frame, ok);
  return ok;
}

// Reports the last frame handed to the codec, whether or not it decoded. Frames turned away while
// waiting for a key picture do not count.
bool CDSDecoder::GetLastTried(uint8_t* layer, uint16_t* frame_number) {
  CAutoLock guard(lock_);
  if (layer) *layer = last_layer_;
  if (frame_number) *frame_number = last_frame_number_;
  return has_last_frame_;
}

bool CDSDecoder::GetLastAdmitted(uint16_t* frame_number) {
  CAutoLock guard(lock_);
  uint16_t n = 0;
  const bool has = tracker_.GetLastAdmitted(&n);
  if (frame_number) *frame_number = n;
  return has;
}

void CDSDecoder::SetText(const char* value) {
  CAutoLock guard(lock_);
  if (decoder_ && value) decoder_->SetOption(0x20000, value);
}

bool CDSDecoder::Decode(const VideoFrameDesc& frame, DSDecodedPicture* out, bool* need_key) {
  CAutoLock guard(lock_);
  *need_key = false;
  *out = DSDecodedPicture{};
  if (!decoder_ || !frame.data || frame.length == 0) return false;
  if (wait_for_key_) {
    if (!frame.independent) {
      *need_key = true;
      return false;
    }
    wait_for_key_ = false;
  }
  // Recorded before the codec runs, because Event passes last_frame_number_ along with what it
  // forwards.
  has_last_frame_ = true;
  last_layer_ = frame.layer;
  last_frame_number_ = frame.frame_number;

  // One bare NAL unit, handed over as a one-piece unit: a one-buffer unit is read as Annex B.
  uint8_t info[16] = {};
  std::memcpy(info, &frame.frame_number, 2);
  const uint32_t one = 1;
  std::memcpy(info + 12, &one, 4);
  qrtNalPiece piece;
  piece.data = frame.data;
  piece.length = static_cast<int32_t>(frame.length);
  piece.hint = info;
  qrtDecUnit unit;
  unit.kind = 2;
  unit.pieces = &piece;
  unit.piece_capacity = 1;
  unit.piece_count = 1;
  qrtDecInput input;
  input.units = &unit;
  qrtPicture picture;
  picture.format = kQrtI420;
  const int status = decoder_->DecodeFrame(&input, &picture);
  if (status != 0) {
    // A picture that cannot be decoded (its parameter set lost, say) breaks every picture
    // built on it, whatever the codec's reason: wait for a key picture and ask for one.
    const uint8_t type = frame.data[0] & 0x1F;
    // The low five bits of the first byte are the H.264 unit type, and 1 to 5 are coded slices. A
    // failed 0x65 (type 5) therefore asks for a key picture, while a failed parameter set 0x67
    // (type 7) does so only with a status of -512 or lower.
    if (status <= -512 || (type >= 1 && type <= 5)) {
      wait_for_key_ = true;
      *need_key = true;
    }
    return false;
  }
  // Parameter sets and anything else without a picture end here.
  if (!picture.plane[0] || picture.plane[0] != picture_.Data()) return false;
  // Borrowed from picture_: the next decoded picture may overwrite it, and Uninit frees it.
  out->data = picture.plane[0];
  out->size = uint32_t(picture.size[0]) + uint32_t(picture.size[1]) + uint32_t(picture.size[2]);
  out->width = uint32_t(picture.width);
  out->height = uint32_t(picture.height);
  out->plane_info[0] = 1;
  out->plane_info[1] = picture.stride[0];
  out->plane_info[2] = picture.stride[1];
  out->rect = {uint32_t(picture.crop_x), uint32_t(picture.crop_y), uint32_t(picture.crop_width),
               uint32_t(picture.crop_height)};
  out->counter = ++decoded_count_;
  out->colour = video_decoder_detail::ColourOf(picture);
  int qp = 0;
  decoder_->GetOption(kQrtDecOptAverageQp, &qp);
  out->qp = qp;
  // Each side is rounded up to whole blocks of 16: 1920 by 1080 gives 120 * 68 = 8160.
  out->macroblocks = ((picture.width + 15) / 16) * ((picture.height + 15) / 16);
  return true;
}

// Hands out the same buffer for each picture, so at most one decoded picture exists at a time.
// Decode compares its address with the first plane to recognise a picture written here.
qrtStatus CDSDecoder::Acquire(uint8_t** out, int size, int /*alignment*/) {
  if (!out || size <= 0 || !picture_.Reserve(size_t(size))) return kBufferFailed;
  *out = picture_.Data();
  return 0;
}

qrtStatus CDSDecoder::Event(int kind, void* data) {
  if (kind == 1) ForwardEventName(sink_, data, last_frame_number_);
  return 0;
}

}  // namespace Morvia
