/*
 * Routes buffer requests to one callback, either the caller's, which is never deleted here, or a
 * native one created and owned by the allocator.
 */
#include "codec/base/qrt_allocator.h"
#include "codec/base/qrt_status_codes.h"

#include <new>

namespace ns_util {

std::unique_ptr<qrtCAllocator> qrtCAllocator::Create(qrtIBufferCallBack* callback) {
  std::unique_ptr<qrtCAllocator> a(new (std::nothrow) qrtCAllocator);
  if (!a) return nullptr;
  if (callback) {
    a->callback_ = callback;
  } else {
    // If this allocation fails, Create still returns an object; Acquire then yields null, and
    // AddRef and Release return their no-callback codes.
    a->callback_ = new (std::nothrow) qrtCNativeCallBack;
    a->owns_ = a->callback_ != nullptr;
  }
  return a;
}

qrtCAllocator::~qrtCAllocator() {
  if (owns_) delete callback_;
}

void qrtCAllocator::SetMaxBuffers(int n) {
  // The cast holds because owns_ is set only for a qrtCNativeCallBack.
  if (owns_) static_cast<qrtCNativeCallBack*>(callback_)->SetMaxBuffers(n);
}

void qrtCAllocator::SetBatchSize(int n) {
  if (owns_) static_cast<qrtCNativeCallBack*>(callback_)->SetBatchSize(n);
}

uint8_t* qrtCAllocator::Acquire(int size) {
  if (!callback_) return nullptr;
  uint8_t* p = nullptr;
  if (qrtFailed(callback_->Acquire(&p, size, 32))) return nullptr;
  return p;
}

qrtStatus qrtCAllocator::AddRef(uint8_t* buffer) {
  if (!callback_) return ns_status::kAllocatorAddRefNoCallback;
  if (owns_ || !buffer) return 0;
  return callback_->AddRef(buffer);
}

qrtStatus qrtCAllocator::Release(uint8_t* buffer, int host_only) {
  if (!callback_) return ns_status::kAllocatorReleaseNoCallback;
  // AddRef takes no reference on an owned callback, so its matching Release must pass host_only to
  // do nothing as well.
  if (host_only && owns_) return 0;
  if (!buffer) return 0;
  return callback_->Release(buffer);
}

}  // namespace ns_util
