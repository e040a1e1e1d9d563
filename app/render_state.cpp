/*
 * Counts render users up and down and turns each move into shared flags, which other threads read
 * without the lock, and a render_change that tells the caller what to do next. Only show_render
 * takes the lock; caption claims and strip writes each rest on a single atomic operation.
 */
#include "app/render_state.h"

#include "app/app_log.h"

namespace {
constexpr int k_render_close_all = 9;
}

std::atomic<bool>& render_started() {
  static std::atomic<bool> flag{false};
  return flag;
}

render_change render_state::show_render(bool show, int kind) {
  std::lock_guard<std::mutex> hold(show_lock_);
  render_change c;
  bd_log("show render start: %d, %d, %d, %d", render_started().load() ? 1 : 0, show ? 1 : 0, kind,
         count_.load());
  if (show) {
    if (count_.fetch_add(1) + 1 > 0) {
      c.resizable = true;
      if (kind > 0) {
        set_strip_size({});
        c.strip_cleared = true;
      }
      render_started().store(true);
      caption_or_render_.store(true);
      c.changed = true;
    }
  } else if (count_.load() > 0) {
    int left = count_.fetch_sub(1) - 1;
    if (left < 0) {
      count_.store(0);
      left = 0;
    }
    // Kind 9 ends everything whatever remains: at a count of 3, left is 2, yet the count goes to
    // 0. With another kind that hide only lowers the count and changed stays false.
    if (left == 0 || kind == k_render_close_all) {
      count_.store(0);
      render_started().store(false);
      caption_or_render_.store(false);
      set_strip_size({});
      c.strip_cleared = true;
      c.ended = true;
      c.changed = true;
    }
  }
  bd_log("show render: %d, %d, %d, %d, %d", render_started().load() ? 1 : 0, show ? 1 : 0, kind,
         count_.load(), c.changed ? 1 : 0);
  return c;
}

bool render_state::claim_caption() {
  bool clear = false;
  return caption_or_render_.compare_exchange_strong(clear, true);
}

render_state::strip render_state::strip_size() const {
  const uint64_t v = strip_.load();
  return {static_cast<int32_t>(static_cast<uint32_t>(v)),
          static_cast<int32_t>(static_cast<uint32_t>(v >> 32))};
}

void render_state::set_strip_size(strip s) {
  // Casting through uint32_t first keeps a negative width from sign-extending over the height
  // half.
  strip_.store(static_cast<uint64_t>(static_cast<uint32_t>(s.width)) |
               (static_cast<uint64_t>(static_cast<uint32_t>(s.height)) << 32));
}
