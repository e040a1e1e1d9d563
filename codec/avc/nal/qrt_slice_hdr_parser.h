#pragma once

#include <memory>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/avc/nal/qrt_pps_parser.h"
#include "codec/avc/nal/qrt_sps_parser.h"

namespace ns_avc {

class qrtCNalManager;

class qrtCSliceHdrParser : public qrtCSliceNalHeader {
 public:
  explicit qrtCSliceHdrParser(const qrtCNalManager* manager) : manager_(manager) {
    nal_ref_idc = 3;
    nal_unit_type = 5;
  }

  // Reads a slice header (the reader stands after the NAL header). On success Sps() and Pps()
  // name the parameter sets in force.
  qrtStatus Parse(qrtCDecBitstream* bs);

  const std::shared_ptr<const qrtCSpsParser>& Sps() const { return sps_; }
  const std::shared_ptr<const qrtCPpsParser>& Pps() const { return pps_; }

 private:
  qrtStatus ParseRefListModification(qrtCDecBitstream& bs);
  qrtStatus ParsePredWeightTable(qrtCDecBitstream& bs);
  qrtStatus ParseDecRefPicMarking(qrtCDecBitstream& bs);

  const qrtCNalManager* manager_;
  std::shared_ptr<const qrtCSpsParser> sps_;
  std::shared_ptr<const qrtCPpsParser> pps_;
};

}  // namespace ns_avc
