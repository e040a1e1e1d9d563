#pragma once
// Picture analysers run before encoding, with the processing-filter interface:
//  - qrtCContentDetect classifies the macroblocks of the given regions as text or not, keeps
//    per-macroblock maps for the encoder, and reports camera content (at most 5 % text);
//  - qrtCSceneChangeDetect reports a cut when at least 85 % of the 8x8 luma blocks changed
//    against a previous picture, optionally excusing a brightness change one weight explains.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_text_detect.h"
#include "codec/kernels/enc/qrt_distortion.h"
#include "codec/kernels/enc/qrt_scene_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_avc {

inline constexpr uint32_t kQrtContentDetectId = 0x80003;
inline constexpr uint32_t kQrtSceneChangeDetectId = 0x80004;

struct qrtContentRegion {
  int32_t x, y, w, h;  // pixels, relative to the visible area
};

// SetParam(0, &list): the regions to classify on the next Process.
struct qrtContentRegionList {
  const qrtContentRegion* regions;
  intptr_t reserved;
  int32_t count;
};

// One byte per macroblock, raster order, over the current grid.
struct qrtContentMaps {
  uint8_t* text_class;  // 0 none, 1 luma, 2 first chroma, 3 second chroma text; 255 never seen
  uint8_t* gradient;    // smaller of the luma block's two largest neighbour differences
  uint8_t* colours;     // distinct luma values, low 8 bits
};

class qrtCContentDetect : public ns_vpp::qrtIVppAlgoBase {
 public:
  static qrtCContentDetect* Create(uint32_t cpu_features, qrtStatus* status);
  ~qrtCContentDetect() override = default;

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  qrtStatus SetParam(int type, intptr_t value) override;
  // Type 0: the camera-content flag as an int32_t.
  qrtStatus GetParam(int type, void* out) override;
  // Type 0: writes the maps' address (const qrtContentMaps*) to *(void**)value when not null.
  qrtStatus Option(int type, void* object, intptr_t value) override;

  int mb_width() const { return mb_w_; }
  int mb_height() const { return mb_h_; }
  int text_count() const { return text_count_; }

 private:
  explicit qrtCContentDetect(uint32_t cpu_features);

  // The samples a macroblock was last classified on: its class, gradient and colour count are
  // a function of these alone, so an equal macroblock keeps them without a new classification.
  struct alignas(16) Classified {
    uint8_t y[256], u[64], v[64];
  };
  bool Unchanged(const qrtPicture& pic, int px, int py, size_t mb) const;
  void Remember(const qrtPicture& pic, int px, int py, size_t mb);

  int32_t camera_ = 0;
  std::vector<qrtContentRegion> regions_;
  qrtCTextDetect text_;
  std::vector<uint8_t> class_, gradient_, colours_;
  std::vector<Classified> classified_;
  std::vector<uint8_t> classified_valid_;
  qrtEqualMbFn equal_mb_;
  qrtContentMaps maps_{nullptr, nullptr, nullptr};
  int mb_w_ = 0, mb_h_ = 0;
  int text_count_ = 0;
};

class qrtCSceneChangeDetect : public ns_vpp::qrtIVppAlgoBase {
 public:
  static qrtCSceneChangeDetect* Create(uint32_t cpu_features, qrtStatus* status);
  ~qrtCSceneChangeDetect() override = default;

  // Compares src's visible luma with the previous picture's.
  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  // Type 0: the previous picture (value: const qrtPicture*; its planes are not copied and must
  // outlive Process). Type 1: the fade check on or off (value: const int32_t*).
  qrtStatus SetParam(int type, intptr_t value) override;
  // Type 0: the scene-change flag as an int32_t.
  qrtStatus GetParam(int type, void* out) override;
  qrtStatus Option(int, void*, intptr_t) override { return 0; }

 private:
  explicit qrtCSceneChangeDetect(uint32_t cpu_features);

  int32_t changed_ = 0;
  qrtCountChangedBlocksFn count_;
  qrtPicture prev_{};
  int32_t weighting_ = 0;
  std::vector<uint8_t> work_;
};

}  // namespace ns_avc
