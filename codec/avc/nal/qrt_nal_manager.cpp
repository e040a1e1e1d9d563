/*
 * Routes each NAL unit to its parser and stores the result: parameter sets in tables indexed by
 * id, slice headers in a list. The PPS and slice parsers get a pointer to the manager to look up
 * the sets they refer to, so those sets must arrive first. A parameter set enters its table only
 * after it parsed, while a failed slice empties the whole list.
 */
#include "codec/avc/nal/qrt_nal_manager.h"
#include "codec/base/qrt_status_codes.h"

#include <new>

namespace ns_avc {

qrtStatus qrtCNalManager::Dispatch(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header,
                                   int slice_index, int lenient) {
  switch (header.nal_unit_type) {
    case 7:
      return ParseSps(bs, header);
    case 8:
      return ParsePps(bs, header, lenient);
    case 1:
    case 5:
      return ParseSlice(bs, header, slice_index);
    default:
      return 0;
  }
}

qrtStatus qrtCNalManager::ParseSps(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header) {
  std::shared_ptr<qrtCSpsParser> sps(new (std::nothrow) qrtCSpsParser);
  if (!sps) return ns_status::kNalManagerSpsNoMemory;
  static_cast<qrtCNalUnitHeader&>(*sps) = header;
  // Parsing into a new object leaves the table and the replacement record untouched on failure.
  const qrtStatus s = sps->Parse(bs);
  if (qrtFailed(s)) return s;
  replaced_sps_id_ = kNoReplacedSps;
  replaced_sps_changed_ = false;
  // There is no range check here, so Parse has to refuse ids of kQrtMaxSpsCount and above.
  auto& slot = sps_[static_cast<size_t>(sps->seq_parameter_set_id)];
  if (slot) {
    replaced_sps_id_ = sps->seq_parameter_set_id;
    // Must run before the slot is overwritten, while the old set is still reachable.
    replaced_sps_changed_ = qrtSpsDiffer(*slot, *sps);
  }
  slot = std::move(sps);
  return 0;
}

qrtStatus qrtCNalManager::ParsePps(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header,
                                   int lenient) {
  std::shared_ptr<qrtCPpsParser> pps(new (std::nothrow) qrtCPpsParser(this, lenient));
  if (!pps) return ns_status::kNalManagerPpsNoMemory;
  static_cast<qrtCNalUnitHeader&>(*pps) = header;
  const qrtStatus s = pps->Parse(bs);
  if (qrtFailed(s)) return s;
  // std::move is only a cast, so the id is still readable; pps is emptied by the assignment
  // itself.
  pps_[static_cast<size_t>(pps->pic_parameter_set_id)] = std::move(pps);
  return 0;
}

qrtStatus qrtCNalManager::ParseSlice(qrtCDecBitstream& bs, const qrtCNalUnitHeader& header,
                                     int slice_index) {
  // An index equal to the count appends and a lower one parses again into an existing entry; gaps
  // are refused.
  if (slice_index < 0 || slice_index > SliceCount()) {
    slices_.clear();
    return ns_status::kNalManagerSliceIndexRange;
  }
  if (slice_index == SliceCount()) {
    SliceEntry e;
    e.parser.reset(new (std::nothrow) qrtCSliceHdrParser(this));
    if (!e.parser) {
      slices_.clear();
      return ns_status::kNalManagerSliceNoMemory;
    }
    slices_.push_back(std::move(e));
  }
  SliceEntry& e = slices_[static_cast<size_t>(slice_index)];
  static_cast<qrtCNalUnitHeader&>(*e.parser) = header;
  const qrtStatus s = e.parser->Parse(&bs);
  if (qrtFailed(s)) {
    slices_.clear();
    return s;
  }
  e.sps = e.parser->Sps();
  e.pps = e.parser->Pps();
  return 0;
}

std::shared_ptr<const qrtCSpsParser> qrtCNalManager::SpsById(int id) const {
  // Null means either an id out of range or an empty slot.
  if (id < 0 || id >= kQrtMaxSpsCount) return nullptr;
  return sps_[static_cast<size_t>(id)];
}

std::shared_ptr<const qrtCPpsParser> qrtCNalManager::PpsById(int id) const {
  if (id < 0 || id >= kQrtMaxPpsCount) return nullptr;
  return pps_[static_cast<size_t>(id)];
}

const qrtCSpsParser* qrtCNalManager::ActiveSps() const {
  return slices_.empty() ? nullptr : slices_[0].sps.get();
}

qrtCSliceHdrParser* qrtCNalManager::SliceParser(int index) const {
  const SliceEntry* e = Slice(index);
  return e ? e->parser.get() : nullptr;
}

const qrtCNalManager::SliceEntry* qrtCNalManager::Slice(int index) const {
  if (index < 0 || index >= SliceCount()) return nullptr;
  // Points into the vector, so appending or clearing slices invalidates it.
  return &slices_[static_cast<size_t>(index)];
}

}  // namespace ns_avc
