// Who is rendering: the render users that the main window counts through show_render,
// the process-wide `render_started` flag that the frame sinks read, the caption-or-render flag
// and the size of the information strip. The main window owns one render_state; frame sinks
// read render_started() on their delivering threads.
//
// Threads: show_render comes from the application object's threads (RPC threads, its worker,
// the UI thread); the values are read on the UI thread and on the delivering threads. Every
// value is an atomic; show_render's steps run under a lock of their own so that two callers
// cannot interleave one's increment with the other's clearing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// True while at least one render user is counted.
std::atomic<bool>& render_started();

// What show_render asks of the window once the counts have moved.
struct render_change {
  bool changed = false;        // the result of show_render: invalidate the render child
  bool resizable = false;      // a user arrived: the window may be resized (not in the room)
  bool ended = false;          // the last user left: restore the home size, clear the picture
  bool strip_cleared = false;  // the strip size went to 0 x 0
};

class render_state {
 public:
  // kind above 0 on show clears the strip; k_close_all (9) on hide ends every user at once.
  render_change show_render(bool show, int kind);
  int count() const { return count_.load(); }
  bool is_single() const { return count_.load() == 1; }

  // The caption-or-render flag. claim_caption sets it when it was clear and says whether it did.
  bool caption_or_render() const { return caption_or_render_.load(); }
  bool claim_caption();
  void clear_caption() { caption_or_render_.store(false); }

  // The strip size, read and written as one pair.
  struct strip {
    int32_t width = 0;
    int32_t height = 0;
  };
  strip strip_size() const;
  void set_strip_size(strip s);

 private:
  std::mutex show_lock_;  // serialises show_render's steps
  std::atomic<int> count_{0};
  std::atomic<bool> caption_or_render_{false};
  std::atomic<uint64_t> strip_{0};  // width in the low half, height in the high half
};
