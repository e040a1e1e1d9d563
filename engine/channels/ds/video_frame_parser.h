// Learns the picture size of each coded frame by running the decoder in parse-only mode.
#pragma once

#include <cstdint>

#include "codec/avc/qrt_decoder.h"
#include "engine/channels/ds/frame_ref_tracker.h"

namespace Morvia {

class CQrtWrapper;

class VideoFrameParser {
 public:
  VideoFrameParser() = default;
  ~VideoFrameParser() { Uninit(); }
  VideoFrameParser(const VideoFrameParser&) = delete;
  VideoFrameParser& operator=(const VideoFrameParser&) = delete;

  bool Init();
  void Uninit();
  // True with the picture's size when the frame's reference was usable and it parsed; a frame
  // without a picture (a parameter set) parses with size 0 x 0.
  bool Parse(const VideoFrameDesc& desc, uint32_t* width, uint32_t* height, uint8_t* need_key);
  void SetText(const char* text);
  bool GetLastParsed(uint8_t* layer, uint16_t* number) const;
  // The newest frame number the reference check admitted.
  bool GetLastAdmitted(uint16_t* number) const { return tracker_.GetLastAdmitted(number); }

 private:
  bool has_parsed_ = false;
  uint8_t last_layer_ = 0;
  uint16_t last_number_ = 0;
  qrtIDecoder* decoder_ = nullptr;
  CQrtWrapper* wrapper_ = nullptr;
  bool need_key_ = false;
  FrameRefTracker tracker_;
};

}  // namespace Morvia
