#pragma once
// Numbered thread-local slots over one thread-local table per thread.
#include <cstdint>

#include "common/platform/util/result.h"

namespace wdn {

using tls_cleanup_fn = void (*)(uintptr_t value);

result_t tls_slot_alloc(uint32_t* slot);
// Frees the slot and clears it in every thread (running each holder's clean-up).
result_t tls_slot_free(uint32_t slot);
result_t tls_slot_set(uint32_t slot, uintptr_t value, tls_cleanup_fn cleanup);
// 0 with the value, 5 when it is 0, 9 without a table, 8 out of range.
result_t tls_slot_get(uint32_t slot, uintptr_t* value);
// A thread's exit step: every entry with a value and a clean-up has it called.
void tls_slot_release_thread();

}  // namespace wdn
