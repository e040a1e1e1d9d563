#pragma once

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

class qrtCSpsParser : public qrtCSpsNal {
 public:
  qrtStatus Parse(qrtCDecBitstream& bs);

 private:
  qrtStatus ParseVui(qrtCDecBitstream& bs);
  void DeriveAspect();
};

// True when two sequence parameter sets differ in anything that decoding depends on (VUI and
// the derived aspect are not compared).
bool qrtSpsDiffer(const qrtCSpsNal& a, const qrtCSpsNal& b);

}  // namespace ns_avc
