#include "codec/base/qrt_aligned_alloc.h"

#include <cstdlib>
#include <cstring>

namespace ns_util {

namespace {

// Room for the alignment and the stored raw pointer.
constexpr size_t kExtra = kQrtAlign - 1 + sizeof(void*);

void*& RawSlot(void* p) { return reinterpret_cast<void**>(p)[-1]; }

size_t& SizeSlot(void* raw) { return *static_cast<size_t*>(raw); }

void* Aligned(size_t n, bool zero) {
  if (n > SIZE_MAX - kExtra - sizeof(size_t)) return nullptr;
  // The requested size sits at the raw start so that realloc knows how much to keep. Zeroed
  // memory comes from calloc: large blocks arrive as fresh zero pages, touched only when used.
  const size_t total = n + kExtra + sizeof(size_t);
  void* raw = zero ? std::calloc(1, total) : std::malloc(total);
  if (!raw) return nullptr;
  SizeSlot(raw) = n;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw) + sizeof(size_t) + sizeof(void*);
  void* p = reinterpret_cast<void*>((base + kQrtAlign - 1) & ~uintptr_t{kQrtAlign - 1});
  RawSlot(p) = raw;
  return p;
}

}  // namespace

void* qrtAlignedMalloc(size_t n) { return Aligned(n, false); }

void* qrtAlignedMallocZero(size_t n) { return Aligned(n, true); }

void qrtAlignedFree(void* p) {
  if (p) std::free(RawSlot(p));
}

void* qrtAlignedRealloc(void* p, size_t n) {
  if (!p) return qrtAlignedMalloc(n);
  if (n == 0) {
    qrtAlignedFree(p);
    return nullptr;
  }
  void* q = qrtAlignedMalloc(n);
  if (!q) return nullptr;
  const size_t old = SizeSlot(RawSlot(p));
  std::memcpy(q, p, old < n ? old : n);
  qrtAlignedFree(p);
  return q;
}

int qrtMemCompare(const void* a, const void* b, size_t n) {
  const int c = std::memcmp(a, b, n);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace ns_util
