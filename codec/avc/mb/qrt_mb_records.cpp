/*
 * Sizes the per-macroblock result arrays for a picture and puts them into their "nothing decoded"
 * state. Allocate ends by calling Clear, which covers the CABAC arrays only when they were
 * allocated.
 */
#include "codec/avc/mb/qrt_mb_records.h"
#include "codec/base/qrt_status_codes.h"

#include <cstddef>
#include <new>

namespace ns_avc {

qrtStatus MbInfo::Allocate(int mb_count, bool cabac) {
  if (mb_count < 0 || mb_count > kQrtMaxFrameMbs) return ns_status::kMbRecordsCountRange;
  const std::size_t n = static_cast<std::size_t>(mb_count);
  try {
    slice_id.resize(n);
    kind.resize(n);
    intra_modes.resize(n);
    qp.resize(n);
    chroma_qp.resize(n);
    mv.resize(n);
    ref_idx.resize(n);
    coeff_count.resize(n);
    // Without CABAC these arrays shrink to zero entries and must not be indexed.
    const std::size_t c = cabac ? n : 0;
    cbp_bits.resize(c);
    coded_block_flags.resize(c);
    mvd.resize(c);
    chroma_mode.resize(c);
  } catch (const std::bad_alloc&) {
    // Some arrays may already have been resized, so a zero count keeps Clear away from all of
    // them.
    count_ = 0;
    return ns_status::kMbRecordsNoMemory;
  }
  // Clear reads both members, so they are set before the call.
  count_ = mb_count;
  cabac_ = cabac;
  Clear();
  return 0;
}

void MbInfo::Clear() {
  std::array<uint8_t, 16> dc_modes;
  // Mode 2 is DC prediction.
  dc_modes.fill(2);
  for (int i = 0; i < count_; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    slice_id[k] = 0;
    kind[k] = 0;
    intra_modes[k] = dc_modes;
    qp[k] = 0;
    chroma_qp[k] = 0;
    mv[k] = {};
    ref_idx[k] = {-1, -1, -1, -1};
    coeff_count[k] = {};
    if (cabac_) {
      cbp_bits[k] = 0;
      coded_block_flags[k] = 0;
      mvd[k] = {};
      chroma_mode[k] = 0;
    }
  }
}

}  // namespace ns_avc
