/*
 * Lifts the soft descriptor limit and tests the headroom left by briefly opening an eventfd and
 * reading its number.
 */
#include "app/descriptor_budget.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace bd_app {

uint64_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(r.rlim_cur);
}

// With a limit of 1024 and a reserve of 50, lowest 974 gives true, as taking it leaves 49; 973
// gives false.
bool descriptors_within_reserve(size_t reserve) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
  // A descriptor of no kind that needs a path or a standard stream open.
  const int lowest = ::eventfd(0, EFD_CLOEXEC);
  // No descriptor to be had counts as inside the reserve; other errors do not.
  if (lowest < 0) return errno == EMFILE || errno == ENFILE;
  ::close(lowest);
  return static_cast<uint64_t>(lowest) + reserve >= static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace bd_app
