/*
 * Lays thirteen per-macroblock arrays out in one zeroed allocation, so a single free releases them
 * together and the object holds only pointers into it. BytesFor and Alloc walk the same size
 * table, which keeps the total and the offsets in step.
 */
#include "codec/avc/encoder/qrt_enc_mb_info.h"

#include <cstring>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {
// Entry sizes in the order of the fields.
constexpr size_t kSizes[13] = {4, 1, 16, 1, 1, 64, 4, 24, 4, 4, 4, 64, 1};
}  // namespace

size_t qrtEncMbInfo::BytesFor(int n) {
  size_t total = 0;
  for (size_t s : kSizes) total += ns_util::qrtAlignUp32(s * static_cast<size_t>(n > 0 ? n : 0));
  return total;
}

qrtStatus qrtEncMbInfo::Alloc(int n) {
  Free();
  if (n <= 0) return ns_status::kEncCoreMbInfoNoMemory;
  const size_t m = static_cast<size_t>(n);
  const size_t* sizes = kSizes;
  const size_t total = BytesFor(n);
  auto* base = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(total));
  if (!base) return ns_status::kEncCoreMbInfoNoMemory;
  uint8_t* at[13];
  size_t off = 0;
  // Rounding each length up to 32 keeps the next array aligned: with n = 10 slice_num needs 40
  // bytes, so kind starts at offset 64.
  for (int i = 0; i < 13; ++i) {
    at[i] = base + off;
    off += ns_util::qrtAlignUp32(sizes[i] * m);
  }
  // The index into at[] has to match the field's place in kSizes.
  slice_num = reinterpret_cast<int32_t*>(at[0]);
  kind = at[1];
  intra_modes = reinterpret_cast<uint8_t(*)[16]>(at[2]);
  qp = at[3];
  chroma_qp = at[4];
  mv = reinterpret_cast<int16_t(*)[16][2]>(at[5]);
  ref_idx = reinterpret_cast<int8_t(*)[4]>(at[6]);
  nz = reinterpret_cast<uint8_t(*)[24]>(at[7]);
  cost = reinterpret_cast<int32_t*>(at[8]);
  cbp = reinterpret_cast<uint8_t(*)[4]>(at[9]);
  ctx = reinterpret_cast<int32_t*>(at[10]);
  mvd = reinterpret_cast<int16_t(*)[16][2]>(at[11]);
  chroma_mode = at[12];
  block = base;
  count = n;
  return 0;
}

void qrtEncMbInfo::Free() {
  // The reset below also clears block, so a StartPicture after Free returns at once.
  ns_util::qrtAlignedFree(block);
  *this = qrtEncMbInfo{};
}

void qrtEncMbInfo::StartPicture() {
  if (!block) return;
  std::memset(slice_num, 0, sizeof(int32_t) * static_cast<size_t>(count));
  std::memset(cost, 0, sizeof(int32_t) * static_cast<size_t>(count));
}

}  // namespace ns_avc
