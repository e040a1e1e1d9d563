#pragma once
// Writer of the slice header of P and I slices of frame pictures with one slice group: a slice
// header record with the SPS and PPS it refers to (not owned).

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

class qrtCSliceHdrWriter : public qrtCSliceNalHeader {
 public:
  // An IDR slice header (nal_ref_idc 3, nal_unit_type 5) with the record's defaults.
  qrtCSliceHdrWriter();
  qrtCSliceHdrWriter(const qrtCSliceHdrWriter&) = default;
  qrtCSliceHdrWriter& operator=(const qrtCSliceHdrWriter&) = default;
  virtual ~qrtCSliceHdrWriter() = default;

  static qrtCSliceHdrWriter* Create(qrtStatus* status);

  void SetParamSets(const qrtCSpsNal* sps, const qrtCPpsNal* pps) {
    sps_ = sps;
    pps_ = pps;
  }
  const qrtCSpsNal* GetSps() const { return sps_; }
  const qrtCPpsNal* GetPps() const { return pps_; }

  // Writes the header (not the NAL header). Refuses slice types other than P and I, more than
  // 16 active references and unknown list-modification or marking operations.
  virtual qrtStatus Write(qrtCEncBitstream* bs) const;

 private:
  qrtStatus WriteRefListModification(qrtCEncBitstream* bs) const;
  qrtStatus WritePredWeightTable(qrtCEncBitstream* bs) const;
  qrtStatus WriteDecRefPicMarking(qrtCEncBitstream* bs) const;

  const qrtCSpsNal* sps_ = nullptr;
  const qrtCPpsNal* pps_ = nullptr;
};

}  // namespace ns_avc
