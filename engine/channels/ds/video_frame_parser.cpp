/*
 * Parse gates a frame twice before decoding: tracker_ must accept its reference, and after a
 * serious decoder error need_key_ holds frames back until an independent one arrives. Refused,
 * failed and parsed frames alike are reported to tracker_, whose later answers depend on that
 * record. Init has to succeed first, since without a decoder Parse refuses the frame.
 */
#include "engine/channels/ds/video_frame_parser.h"

#include "engine/channels/ds/video_decoder.h"

namespace Morvia {

using namespace video_decoder_detail;

bool VideoFrameParser::Init() {
  // Releasing first lets Init be called again without leaking the earlier decoder.
  Uninit();
  if (!OpenDecoder(0, 2, nullptr, nullptr, &wrapper_, &decoder_)) {
    Uninit();
    return false;
  }
  const int settings[4] = {2, 0, 2, 0};
  if (decoder_->SetOption(kQrtDecOptSettings, settings) != 0) {
    Uninit();
    return false;
  }
  need_key_ = false;
  has_parsed_ = false;
  return true;
}

void VideoFrameParser::Uninit() { CloseDecoder(&wrapper_, &decoder_); }

bool VideoFrameParser::Parse(const VideoFrameDesc& desc, uint32_t* width, uint32_t* height,
                             uint8_t* need_key) {
  if (need_key) *need_key = 0;
  if (!decoder_ || !tracker_.CanDecode(desc)) {
    tracker_.Record(desc, false);
    return false;
  }
  if (need_key_) {
    if (desc.independent != 1) {
      if (need_key) *need_key = 1;
      tracker_.Record(desc, false);
      return false;
    }
    need_key_ = false;
  }
  has_parsed_ = true;
  last_layer_ = desc.layer;
  last_number_ = desc.frame_number;

  AnnexBFrameInput frame_input(desc);
  qrtPicture picture;
  picture.format = kQrtI420;
  const int status = decoder_->Decode(&frame_input.input, &picture);
  if (status != 0) {
    // A status of -512 or lower latches need_key_ for the following frames; other nonzero statuses
    // fail this frame alone.
    if (status <= -512) {
      need_key_ = true;
      if (need_key) *need_key = 1;
    }
    tracker_.Record(desc, false);
    return false;
  }
  tracker_.Record(desc, true);
  if (width) *width = uint32_t(picture.crop_width);
  if (height) *height = uint32_t(picture.crop_height);
  return true;
}

void VideoFrameParser::SetText(const char* text) {
  if (decoder_) decoder_->SetOption(0x20000, text);
}

bool VideoFrameParser::GetLastParsed(uint8_t* layer, uint16_t* number) const {
  if (layer) *layer = last_layer_;
  if (number) *number = last_number_;
  return has_parsed_;
}

}  // namespace Morvia
