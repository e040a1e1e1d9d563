#pragma once

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

class qrtCNalHdrParser : public qrtCNalUnitHeader {
 public:
  // Reads the 8-bit NAL header and refuses what the decoder cannot take.
  qrtStatus Parse(qrtCDecBitstream& bs);
  int lenient = 0;
};

}  // namespace ns_avc
