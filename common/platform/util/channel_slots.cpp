/*
 * Hands out ids from a queue filled at construction and falls back to a counter once the queue is
 * empty. Both sides work under the object's lock, and released ids join the back of the queue.
 */
#include "common/platform/util/channel_slots.h"

#include <sys/random.h>

#include "common/platform/util/singleton_life.h"

namespace wdn {

channel_slots_t* channel_slots_t::instance() {
  return process_instance_t<channel_slots_t>::instance();
}

channel_slots_t::channel_slots_t() {
  uint32_t r = 0;
  // A failed or short read counts as 0, which fill turns into a first id of 1.
  if (getrandom(&r, sizeof r, 0) != sizeof r) r = 0;
  fill(r);
}

channel_slots_t::channel_slots_t(uint32_t random_value) { fill(random_value); }

void channel_slots_t::fill(uint32_t random_value) {
  next_ = random_value & 0xFFFFFF;
  if (next_ == 0) next_ = 1;
  if (next_ < 0xFFFE7960u)
    for (uint32_t i = 0; i < 100000; ++i) free_.push_back(next_++);
}

uint32_t channel_slots_t::acquire() {
  scoped_lock_t g(obj_lock());
  if (!free_.empty()) {
    uint32_t id = free_.front();
    free_.pop_front();
    return id;
  }
  if (++next_ == 0) next_ = 1;
  return next_;
}

void channel_slots_t::release_id(uint32_t id) {
  scoped_lock_t g(obj_lock());
  free_.push_back(id);
}

}  // namespace wdn
