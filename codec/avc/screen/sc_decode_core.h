// Decode core of screen content (decoder kinds 4 and 5): the decode core with text blocks in the
// macroblock layer, sequences that may start at any I picture, and the colour statistic of each
// picture. Created by qrtCDecodeCore::Create for content variant 1.
#pragma once
#include <memory>

#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/screen/screen_content.h"

namespace ns_avc {

class qrtCScDecodeCore final : public qrtCDecodeCore {
 public:
  ~qrtCScDecodeCore() override;

 private:
  friend class qrtCDecodeCore;  // its factory creates this core
  qrtCScDecodeCore();

  std::unique_ptr<qrtCScreenContent> content_;
};

}  // namespace ns_avc
