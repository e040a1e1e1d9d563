#pragma once
// Result codes of the base runtime: 0 is success, everything else a reason.
#include <cstdint>

namespace wdn {

using result_t = int32_t;

enum : result_t {
  r_ok = 0,
  r_alloc_failed = 1,
  r_invalid_arg = 2,
  r_full = 3,
  r_not_found = 5,
  r_not_open = 6,
  r_empty = 7,
  r_out_of_range = 8,
  r_not_ready = 9,
  r_already = 10,
  r_partial = 11,
  r_wrong_thread = 12,
  r_stopping = 13,
  r_nothing_pending = 15,
  r_timeout = 16,
  r_buffer_too_small = 24,
  r_abandoned = 26,
  r_sem_release_failed = 34,
  r_failure = 999,
};

// A short English name of a result code, for logs.
const char* result_name(result_t r);

}  // namespace wdn
