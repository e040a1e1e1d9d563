#pragma once
// H.263 encoder parameters from a far end's H.263 capability set: the largest standard format
// it accepts, the rate from its minimum picture interval and a bit rate.

#include <cstdint>
#include <memory>

namespace Morvia {

struct H263Capabilities {
  uint32_t mpi = 0;       // SQCIF, QCIF, CIF, 4CIF minimum picture intervals, low byte first
  uint8_t mpi16Cif = 0;   // 0 = not supported
  uint32_t maxBitrate = 0;  // units of 100 bit/s
  bool options[13] = {};
};

struct H263EncodeParam {
  float inputFrameRate = 0;
  uint32_t width = 0, height = 0;
  float frameRate = 0;
  uint32_t bitrate = 0;
  uint32_t reserved = 0;
  uint32_t optionBits = 0;  // bits 0..12: the capability set's option flags
};

class H263ParamManager {
 public:
  bool Init(uint32_t mode);
  bool Uninit();
  bool SetSource(uint32_t width, uint32_t height, float frameRate);
  void SetFrameRate(float frameRate);
  void SetBitrateLimit(uint32_t bps);
  void SetCapability(const H263Capabilities* caps);
  bool GetEncodeParam(H263EncodeParam** out);
  bool GetCurrentParam(H263EncodeParam** out);
  static void BestFormatSize(const H263Capabilities* caps, uint32_t* width, uint32_t* height);

  struct Choice {
    int format = -1;  // 0 SQCIF .. 4 16CIF; -1 none
    float frameRate = 0;
    uint32_t capabilityBitrate = 0;
    uint32_t modelBitrate = 0;
  };
  // The largest accepted format inside the 4:3 box around the source (sides swapped for
  // orientations 1 and 3), at the model's own rate.
  static Choice ChooseForSource(const H263Capabilities& caps, uint32_t width, uint32_t height,
                                uint32_t orientation);

 private:
  static Choice Choose(const H263Capabilities& caps);

  uint32_t mode_ = 0;
  bool paramsProduced_ = false;
  uint32_t srcWidth_ = 0, srcHeight_ = 0;
  float srcFrameRate_ = 0;
  float frameRate_ = 0;
  bool dirty_ = false, capsChanged_ = false;
  H263EncodeParam param_{};
  uint32_t bitrateLimit_ = 0;
  std::unique_ptr<H263Capabilities> caps_;
  Choice chosen_{};
};

}  // namespace Morvia
