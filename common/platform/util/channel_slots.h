#pragma once
// Process-wide pool of 32-bit channel ids (never 0): returned ids are reused first in, first out.
#include <cstdint>
#include <deque>

#include "common/platform/util/locks.h"

namespace wdn {

class channel_slots_t : public safe_obj<channel_slots_t, thread_mutex> {
 public:
  // The pool, or null after the library's stop released it.
  static channel_slots_t* instance();
  // Starts at the low 24 bits of the given random value (0 becomes 1) with 100 000 ids ready.
  explicit channel_slots_t(uint32_t random_value);
  channel_slots_t();
  uint32_t acquire();
  void release_id(uint32_t id);
  void set_counter(uint32_t c) { next_ = c; }

 private:
  void fill(uint32_t random_value);
  uint32_t next_ = 0;
  std::deque<uint32_t> free_;
};

}  // namespace wdn
