#pragma once
// Scrolling detection (filter 32): for each rectangle of the caller's list, by how many rows the
// content of the current picture moved vertically against a reference picture, found as an exact
// match of all three I420 planes over a band of 33 rows. Writes no picture: the vertical offsets
// go to the caller's result list (the horizontal ones are always 0). SetParam type 0 gives the
// reference picture record, type 1 the lists (qrtScrollLists); both stay the caller's and must
// stay valid while the filter uses them. One caller at a time.

#include <cstdint>
#include <memory>

#include "codec/kernels/scroll/qrt_scroll_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

// What SetParam type 1 points at. Rectangles are x, y, width, height relative to the visible
// area's top-left corner; results are (horizontal, vertical) offsets: the content of the
// rectangle's current row r is found at row r + vertical of the reference.
struct qrtScrollLists {
  const int32_t (*rects)[4] = nullptr;
  int16_t (*results)[2] = nullptr;
  int32_t count = 0;
};

class qrtCScrollingDetect : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 32;
  static std::unique_ptr<qrtCScrollingDetect> Create(uint32_t features);
  explicit qrtCScrollingDetect(uint32_t features);

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  qrtStatus SetParam(int type, intptr_t value) override;

 private:
  struct Rect;
  void ClearResults();
  int16_t Detect(const qrtPicture& cur, const qrtPicture& ref, const Rect& r) const;
  bool Match(const qrtPicture& cur, const qrtPicture& ref, const Rect& r, int a, int b) const;

  qrtScrollKernels k_{};
  qrtScrollLists lists_;
  const qrtPicture* ref_ = nullptr;
};

}  // namespace ns_vpp
