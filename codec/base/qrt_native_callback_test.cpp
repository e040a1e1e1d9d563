/*
 * Exercises the native pool, the allocator on top of it and the aligned memory functions. The pool
 * tests use small limits and batches, so that each count can be worked out by hand. The allocator
 * test looks at the pool underneath to see which calls reach it.
 */
#include "codec/base/qrt_native_callback.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_allocator.h"

namespace ns_util {
namespace {

TEST(NativeCallBack, MaximumAllowsOneMoreBatch) {
  qrtCNativeCallBack pool;
  pool.SetMaxBuffers(1);
  pool.SetBatchSize(1);
  const int size = 3428352;
  // Acquire expects null on entry, so each pointer starts that way.
  uint8_t *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(pool.Acquire(&a, size, 32), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 32, 0u);
  ASSERT_EQ(pool.Acquire(&b, size, 32), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool.Acquire(&c, size, 32), ns_status::kPoolFull);
  EXPECT_EQ(pool.Release(a), 0);
  // The pool is still at its limit, but a free buffer is looked for before the limit is tested.
  // The failed call left c null.
  ASSERT_EQ(pool.Acquire(&c, size, 32), 0);
  EXPECT_EQ(c, a);  // the freed buffer comes back
}

TEST(NativeCallBack, BatchesAreCarvedFromBlocks) {
  qrtCNativeCallBack pool;
  pool.SetMaxBuffers(10);
  pool.SetBatchSize(5);
  uint8_t* a = nullptr;
  // 12 MiB holds three buffers of 4 MiB, so the batch of five takes one block of 3 and one of 2.
  // One buffer is handed out at once, leaving 4 free.
  ASSERT_EQ(pool.Acquire(&a, 4 << 20, 32), 0);
  EXPECT_EQ(pool.TotalCount(), 5);
  EXPECT_EQ(pool.FreeCount(), 4);
  EXPECT_EQ(pool.BlockCount(), 2);
}

TEST(NativeCallBack, ReferenceCountsAndErrors) {
  qrtCNativeCallBack pool;
  pool.SetMaxBuffers(4);
  pool.SetBatchSize(2);
  uint8_t* a = nullptr;
  ASSERT_EQ(pool.Acquire(&a, 100, 32), 0);
  EXPECT_EQ(pool.AddRef(a), 0);
  EXPECT_EQ(pool.Release(a), 0);
  // The added reference still holds the buffer; the one free buffer is the other half of the batch
  // of 2.
  EXPECT_EQ(pool.FreeCount(), 1);
  EXPECT_EQ(pool.Release(a), 0);
  EXPECT_EQ(pool.FreeCount(), 2);
  EXPECT_EQ(pool.Release(a), ns_status::kPoolReleaseUnknownBuffer);
  EXPECT_EQ(pool.FreeCount(), 2);
  EXPECT_EQ(pool.Release(nullptr), ns_status::kPoolReleaseNull);
  EXPECT_EQ(pool.AddRef(nullptr), ns_status::kPoolAddRefNull);
  uint8_t x;
  EXPECT_EQ(pool.AddRef(&x), ns_status::kPoolAddRefUnknownBuffer);
  uint8_t* b = nullptr;
  EXPECT_EQ(pool.Acquire(&b, 0, 32), ns_status::kPoolAcquireSizeRange);
  // Alignment is checked before the size, so asking for 10 bytes here does not empty the pool of
  // 100-byte buffers. Both rejected calls leave b null for the next one.
  EXPECT_EQ(pool.Acquire(&b, 10, 16), ns_status::kPoolAcquireBadAlignment);
  // The 8-bit count never wraps into "free" while the buffer is held.
  ASSERT_EQ(pool.Acquire(&b, 100, 32), 0);
  // Acquire sets the count to 1 and 126 additions bring it to 127, the largest value an int8_t
  // holds.
  for (int i = 1; i < 127; ++i) ASSERT_EQ(pool.AddRef(b), 0);
  EXPECT_TRUE(qrtFailed(pool.AddRef(b)));
  qrtCNativeCallBack empty;  // batch 0: no buffer, no error
  uint8_t* n = nullptr;
  EXPECT_EQ(empty.Acquire(&n, 10, 32), 0);
  EXPECT_EQ(n, nullptr);
}

TEST(Allocator, OwnedPoolIgnoresAddRef) {
  auto alloc = qrtCAllocator::Create(nullptr);
  ASSERT_TRUE(alloc);
  EXPECT_TRUE(alloc->OwnsPool());
  alloc->SetMaxBuffers(2);
  alloc->SetBatchSize(1);
  uint8_t* a = alloc->Acquire(64);
  ASSERT_NE(a, nullptr);
  // The allocator exposes only the callback interface; the cast is valid because it created this
  // pool itself.
  auto* pool = static_cast<qrtCNativeCallBack*>(alloc->Callback());
  EXPECT_EQ(alloc->AddRef(a), 0);
  EXPECT_EQ(alloc->Release(a, 1), 0);  // host-only release: nothing for an owned pool
  EXPECT_EQ(pool->FreeCount(), 0);
  // A single release frees the buffer although AddRef was called, which shows that the earlier
  // AddRef never reached the pool.
  EXPECT_EQ(alloc->Release(a), 0);
  EXPECT_EQ(pool->FreeCount(), 1);
  qrtCNativeCallBack host;
  auto shared = qrtCAllocator::Create(&host);
  EXPECT_FALSE(shared->OwnsPool());
  shared->SetMaxBuffers(3);  // not its pool: ignored
  // The host pool still has a batch size of 0, so it reports success without a buffer and the
  // allocator returns null.
  EXPECT_EQ(shared->Acquire(64), nullptr);
}

TEST(AlignedAlloc, AlignmentZeroAndRealloc) {
  // A request for zero bytes still yields an aligned pointer that has to be freed.
  void* z = qrtAlignedMalloc(0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % 32, 0u);
  qrtAlignedFree(z);
  auto* p = static_cast<uint8_t*>(qrtAlignedMallocZero(100));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  // Growing must keep the first 100 bytes and the 32-byte alignment; the shrink below must keep
  // the 10 that remain.
  p = static_cast<uint8_t*>(qrtAlignedRealloc(p, 1000));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], i);
  p = static_cast<uint8_t*>(qrtAlignedRealloc(p, 10));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(p[i], i);
  // Resizing to zero returns null, and p is not used again.
  EXPECT_EQ(qrtAlignedRealloc(p, 0), nullptr);
  qrtAlignedFree(nullptr);
  EXPECT_EQ(qrtAlignUp32(33), 64u);
  // Zero passes this test, so callers that cannot accept it must check for it themselves.
  EXPECT_TRUE(qrtIsPowerOfTwo(0));
  EXPECT_FALSE(qrtIsPowerOfTwo(6));
  EXPECT_EQ(qrtMemCompare("ab", "ac", 2), -1);
}

}  // namespace
}  // namespace ns_util
