#pragma once
// Writers of the NAL unit header, sequence and picture parameter sets: each is its record (the
// one the decoder's parsers fill) with a Write operation, so what they write parses back into
// an equal record. They write the subset this encoder produces (4:2:0 frames, no sequence
// scaling matrix, a VUI with at most the aspect ratio, one slice group, 4x4 scaling lists) and
// refuse records that hold anything else.
//
// A NAL unit is written as the header, the RBSP (Write), then rbsp_trailing_bits through
// qrtCloseNal.

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

// rbsp_trailing_bits, flush and the NAL end.
inline void qrtCloseNal(qrtCEncBitstream* bs) {
  bs->PutBits(1, 1);
  bs->Flush();
  bs->MarkNalEnd();
}

class qrtCNalHdrWriter : public qrtCNalUnitHeader {
 public:
  virtual ~qrtCNalHdrWriter() = default;
  static qrtCNalHdrWriter* Create(qrtStatus* status);
  virtual qrtStatus Write(qrtCEncBitstream* bs) const;
};

class qrtCSpsWriter : public qrtCSpsNal {
 public:
  explicit qrtCSpsWriter(const qrtCNalUnitHeader* header = nullptr);
  virtual ~qrtCSpsWriter() = default;
  // A set with the record's defaults that takes the NAL header fields of header (may be null).
  static qrtCSpsWriter* Create(const qrtCNalHdrWriter* header, qrtStatus* status);
  virtual qrtStatus Write(qrtCEncBitstream* bs) const;

 private:
  qrtStatus WriteVui(qrtCEncBitstream* bs) const;
};

class qrtCPpsWriter : public qrtCPpsNal {
 public:
  explicit qrtCPpsWriter(const qrtCNalUnitHeader* header = nullptr);
  virtual ~qrtCPpsWriter() = default;
  static qrtCPpsWriter* Create(const qrtCNalHdrWriter* header, qrtStatus* status);
  virtual qrtStatus Write(qrtCEncBitstream* bs) const;
};

// The encoder's 4x4 matrices in a PPS record: lists 0-2 intra, 3-5 inter, sent for lists 0 and
// 3 only (a decoder infers the others from the list before).
void qrtInitDefaultScalingLists(qrtCPpsNal* pps);

}  // namespace ns_avc
