#pragma once
// Store of a stream's parameter sets and of the slice headers of the picture being decoded.
// Parameter sets are shared: a PPS or slice entry keeps the SPS it was parsed against alive even
// after a set with the same id replaced it.

#include <array>
#include <memory>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"
#include "codec/avc/nal/qrt_pps_parser.h"
#include "codec/avc/nal/qrt_slice_hdr_parser.h"
#include "codec/avc/nal/qrt_sps_parser.h"

namespace ns_avc {

class qrtCNalManager {
 public:
  static constexpr int kNoReplacedSps = 32;

  struct SliceEntry {
    std::shared_ptr<const qrtCSpsParser> sps;
    std::shared_ptr<const qrtCPpsParser> pps;
    std::unique_ptr<qrtCSliceHdrParser> parser;
  };

  // Parses the NAL unit after its header: SPS (7), PPS (8) and slice headers (1, 5) into slice
  // entry slice_index; other types are ignored.
  qrtStatus Dispatch(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header, int slice_index,
                     int lenient = 0);

  std::shared_ptr<const qrtCSpsParser> SpsById(int id) const;
  std::shared_ptr<const qrtCPpsParser> PpsById(int id) const;
  // The SPS of the first slice entry, null without entries.
  const qrtCSpsParser* ActiveSps() const;
  qrtCSliceHdrParser* SliceParser(int index) const;
  const SliceEntry* Slice(int index) const;
  int SliceCount() const { return static_cast<int>(slices_.size()); }
  void ClearSlices() { slices_.clear(); }

  // Id of the SPS the last SPS unit replaced (kNoReplacedSps when it replaced none) and whether
  // its content changed.
  int ReplacedSpsId() const { return replaced_sps_id_; }
  bool ReplacedSpsChanged() const { return replaced_sps_changed_; }

 private:
  qrtStatus ParseSps(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header);
  qrtStatus ParsePps(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header, int lenient);
  qrtStatus ParseSlice(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header, int slice_index);

  std::array<std::shared_ptr<const qrtCSpsParser>, kQrtMaxSpsCount> sps_{};
  std::array<std::shared_ptr<const qrtCPpsParser>, kQrtMaxPpsCount> pps_{};
  std::vector<SliceEntry> slices_;
  int replaced_sps_id_ = kNoReplacedSps;
  bool replaced_sps_changed_ = false;
};

}  // namespace ns_avc
