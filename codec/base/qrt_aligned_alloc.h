#pragma once
// 32-byte aligned allocation for the codec's working memory. The raw allocation address is kept
// in the pointer-sized word just before the aligned start.

#include <cstddef>
#include <cstdint>

namespace ns_util {

inline constexpr size_t kQrtAlign = 32;

void* qrtAlignedMalloc(size_t n);
void* qrtAlignedMallocZero(size_t n);
void qrtAlignedFree(void* p);
// Keeps the old contents up to the smaller size; null (p untouched) when memory runs out.
void* qrtAlignedRealloc(void* p, size_t n);

constexpr size_t qrtAlignUp32(size_t n) { return (n + 31) & ~size_t{31}; }
constexpr bool qrtIsPowerOfTwo(uint64_t n) { return (n & (n - 1)) == 0; }
// -1, 0 or 1.
int qrtMemCompare(const void* a, const void* b, size_t n);

}  // namespace ns_util
