/*
 * Maps each result code to a fixed English text for logs.
 */
#include "common/platform/util/result.h"

namespace wdn {

// Returns string literals, so the pointer stays valid for the whole run and the caller must not
// free it. A new code needs a case here as well as in the enum, or it is logged as "unknown".
const char* result_name(result_t r) {
  switch (r) {
    case r_ok:
      return "ok";
    case r_alloc_failed:
      return "allocation failed";
    case r_invalid_arg:
      return "invalid argument";
    case r_full:
      return "full";
    case r_not_found:
      return "not found";
    case r_not_open:
      return "not open";
    case r_empty:
      return "empty";
    case r_out_of_range:
      return "out of range";
    case r_not_ready:
      return "not ready";
    case r_already:
      return "already present";
    case r_partial:
      return "partial";
    case r_wrong_thread:
      return "wrong thread";
    case r_stopping:
      return "stopping";
    case r_nothing_pending:
      return "nothing pending";
    case r_timeout:
      return "time-out";
    case r_buffer_too_small:
      return "buffer too small";
    case r_abandoned:
      return "abandoned";
    case r_sem_release_failed:
      return "semaphore release failed";
    case r_failure:
      return "failure";
    // Also catches the gaps in the numbering, such as 4 or 14.
    default:
      return "unknown";
  }
}

}  // namespace wdn
