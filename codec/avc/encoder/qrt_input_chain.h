#pragma once
// The luma of every input since the last coded one, so that a change between two coded pictures
// that the cut test finds (the content moved further than the picture is high while inputs were
// dropped, or it faded through them) is judged step by step between consecutive inputs: a cut is
// a property of the content, not of which inputs were coded.

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_coarse_motion.h"
#include "codec/base/qrt_picture.h"

namespace ns_avc {

class qrtCInputChain {
 public:
  explicit qrtCInputChain(uint32_t cpu) : cpu_(cpu) {}

  // Sizes the chain for coded pictures of width x height (multiples of 16) whose visible part is
  // visible_width x visible_height; forgets the kept inputs.
  void Init(int width, int height, int visible_width, int visible_height);
  // Keeps the input's luma as the newest of the chain. An input of another visible size or
  // without a luma plane, or one more than the chain holds, breaks it: a broken chain judges
  // nothing until a picture is coded from an input it kept.
  void Add(const qrtPicture& in);
  // A picture was coded from the newest input: the chain starts from it.
  void Restart();
  void Clear();
  // With inputs dropped between the first input of the chain (the last coded one) and the
  // newest: judges each step from one input to the next as a cut or not (qrtIsCut, the first
  // step after `coded_share`, the unpredicted share of the step to the coded input) into *cut,
  // and the last step's unpredicted share into *share; true then. False for a broken chain and
  // without dropped inputs (the step to the coded input is the one to judge).
  bool Judge(int coded_share, bool* cut, int* share);

  // Inputs the chain holds: the coded one, dropped ones and the newest.
  static constexpr int kMaxInputs = 5;

 private:
  uint32_t cpu_;
  int width_ = 0, height_ = 0, vw_ = 0, vh_ = 0;
  std::unique_ptr<qrtCCoarseMotion> motion_;
  std::vector<std::vector<uint8_t>> luma_;  // kMaxInputs pictures of width_ x height_
  int count_ = 0;
  bool broken_ = true;
  bool newest_ok_ = false;  // the newest input was kept
};

}  // namespace ns_avc
