#pragma once

#include <memory>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/avc/nal/qrt_sps_parser.h"

namespace ns_avc {

class qrtCNalManager;

class qrtCPpsParser : public qrtCPpsNal {
 public:
  qrtCPpsParser(const qrtCNalManager* manager, int lenient_mode)
      : manager_(manager), lenient_(lenient_mode) {}

  qrtStatus Parse(qrtCDecBitstream& bs);
  // The sequence parameter set this set was parsed against; shared, so replacing the stored
  // SPS never leaves it dangling here.
  const std::shared_ptr<const qrtCSpsParser>& Sps() const { return sps_; }

 private:
  const qrtCNalManager* manager_;
  std::shared_ptr<const qrtCSpsParser> sps_;
  int lenient_;
};

}  // namespace ns_avc
