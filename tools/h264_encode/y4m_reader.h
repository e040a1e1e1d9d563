#pragma once
// Reader of raw 8-bit 4:2:0 video: YUV4MPEG2 streams (the header gives the size, and may give
// the sample range in an XCOLORRANGE comment, as FFmpeg writes it) or headerless I420 files of a
// size the caller gives. Frames are read whole, plane after plane.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bd_tools {

// The sample range of the input: studio (BT.601 luma 16..235, chroma 16..240) or full (0..255).
enum class SampleRange { kUnknown, kLimited, kFull };

class Y4mReader {
 public:
  // A YUV4MPEG2 stream; false with a message when the header is not one this reads.
  bool OpenY4m(std::FILE* f, std::string* error);
  // Headerless I420 of width x height (positive, even).
  bool OpenRaw(std::FILE* f, int width, int height, std::string* error);

  // The next frame as I420 (width x height luma, then the two half-size chroma planes); false
  // at the end of the stream or on a malformed frame (error says which).
  bool ReadFrame(std::vector<uint8_t>* frame, std::string* error);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Frame rate as a fraction (30/1 when the stream does not say).
  int RateNum() const { return rate_num_; }
  int RateDen() const { return rate_den_; }
  // The range the stream's header names (kUnknown for raw input and headers without the tag).
  SampleRange Range() const { return range_; }

  // The largest frame side this accepts.
  static constexpr int kMaxSide = 16384;

 private:
  bool ParseHeader(const std::string& line, std::string* error);

  std::FILE* f_ = nullptr;
  bool y4m_ = false;
  int width_ = 0, height_ = 0;
  int rate_num_ = 30, rate_den_ = 1;
  SampleRange range_ = SampleRange::kUnknown;
};

}  // namespace bd_tools
