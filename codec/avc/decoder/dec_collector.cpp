/*
 * Allocates and frees the zeroed buffers behind the collector's record, which holds their
 * addresses only after an enabled Allocate got both, so readers must test those pointers for null.
 */
#include "codec/avc/decoder/dec_collector.h"
#include "codec/base/qrt_status_codes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ns_avc {
namespace {

void* AllocZeroed(size_t bytes) {
  // aligned_alloc wants a multiple of the alignment: 33 bytes become 64, and 0 becomes 32.
  const size_t rounded = bytes ? (bytes + 31) & ~size_t{31} : 32;
  void* p = std::aligned_alloc(32, rounded);
  if (p) std::memset(p, 0, rounded);
  return p;
}

}  // namespace

qrtCDecCollector* qrtCDecCollector::Create() { return new (std::nothrow) qrtCDecCollector(); }

qrtCDecCollector::~qrtCDecCollector() { Free(); }

void qrtCDecCollector::Free() {
  std::free(summary_);
  std::free(mb_records_);
  summary_ = nullptr;
  mb_records_ = nullptr;
}

void qrtCDecCollector::Reset() {
  Free();
  record_ = qrtDecCollectRecord{};
}

qrtStatus qrtCDecCollector::Allocate(uint32_t n) {
  Free();
  record_.summary = nullptr;
  record_.mb_records = nullptr;
  if (!enabled_) return 0;
  summary_ = static_cast<qrtDecRefSummary*>(AllocZeroed(sizeof(qrtDecRefSummary)));
  mb_records_ = static_cast<uint8_t*>(AllocZeroed(size_t{n & 0xffffff} * kMbRecordBytes));
  // Both buffers or neither: a partial success is freed, and the record keeps the nulls set above.
  if (!summary_ || !mb_records_) {
    Free();
    return ns_status::kCollectorNoMemory;
  }
  record_.summary = summary_;
  record_.mb_records = mb_records_;
  return 0;
}

}  // namespace ns_avc
