#include "engine/channels/ds/video_frame_parser.h"

#include "engine/channels/ds/video_decoder.h"

namespace Morvia {

using namespace video_decoder_detail;

bool VideoFrameParser::Init() {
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

  uint32_t side[4] = {desc.frame_number, 0, 0, 0};
  qrtDecUnit unit;
  unit.kind = 1;
  unit.data = desc.data;
  unit.length = int32_t(desc.length);
  unit.hint = reinterpret_cast<const uint8_t*>(side);
  unit.unused4 = int32_t(sizeof side);
  qrtDecInput input;
  input.units = &unit;
  qrtPicture picture;
  picture.format = kQrtI420;
  const int status = decoder_->Decode(&input, &picture);
  if (status != 0) {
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
