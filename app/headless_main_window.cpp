/*
 * Serves as the process's main window until another is installed, and holds the process-wide
 * pointers and hooks through which the other window code is reached. Calls on the headless window
 * record what they are given in one state struct guarded by lock_, and snapshot() copies it out.
 * Video-window calls look for an installed controller first and fall back to the recorded map.
 * Showing and hiding renders also drives the shared render_started() flag. A main loop blocks in
 * run_loop() until post_close() marks the window closed, and create_main_window() clears that
 * mark.
 */
#include "app/headless_main_window.h"

#include "app/app_log.h"
#include "app/render_state.h"
#include "app/video_window_control.h"

#include <malloc.h>
#include <sys/random.h>

#include <atomic>

namespace {

// A non-zero positive id from the system's random source.
int random_id() {
  // A short or interrupted read draws again. The mask clears the sign bit, so 0x80000000 becomes 0
  // and is drawn again too: 0 stands for "no window yet" as a handle and for "all windows" in the
  // video calls.
  for (;;) {
    uint32_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) continue;
    v &= 0x7fffffff;
    if (v) return static_cast<int>(v);
  }
}

headless_main_window& headless_instance() {
  // Built on first use, and the language makes that first use safe from several threads at once.
  static headless_main_window window;
  return window;
}

// Borrowed pointers: nothing here deletes them, so an installed object must outlive its use or be
// replaced with null first. Null in g_installed selects the headless window.
std::atomic<if_main_window*> g_installed{nullptr};
std::atomic<if_video_window_control*> g_video_control{nullptr};
std::atomic<bool> g_hosted{true};

}  // namespace

if_main_window* main_window() {
  if_main_window* w = g_installed.load();
  return w ? w : &headless_instance();
}

void set_main_window(if_main_window* window) { g_installed.store(window); }

bool process_hosted() { return g_hosted.load(); }
void set_process_hosted(bool hosted) { g_hosted.store(hosted); }

void set_video_window_control(if_video_window_control* control) { g_video_control.store(control); }
if_video_window_control* video_window_control() { return g_video_control.load(); }

namespace {
// Plain structs, unlike the atomics above, so setting them must not overlap with a read or a start
// or stop on another thread.
video_window_hooks g_video_hooks;
windowed_main_window_hooks g_windowed_hooks;
}  // namespace
void set_windowed_main_window_hooks(windowed_main_window_hooks hooks) { g_windowed_hooks = hooks; }
windowed_main_window_hooks windowed_main_window() { return g_windowed_hooks; }
void set_video_window_hooks(video_window_hooks hooks) { g_video_hooks = hooks; }
void start_video_windows() {
  if (g_video_hooks.start) g_video_hooks.start();
}
void stop_video_windows() {
  if (g_video_hooks.stop) g_video_hooks.stop();
}

// A second call keeps the first handle and only reopens the window, so a handle already given out
// stays valid after a close.
uint64_t headless_main_window::create_main_window() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!s_.handle) s_.handle = static_cast<uint64_t>(random_id());
  s_.closed = false;
  return s_.handle;
}

bool headless_main_window::show_render(bool show, int kind) {
  bool changed;
  {
    // The lock ends with this block, so returning memory to the system, which can take a while,
    // does not hold up other callers.
    std::lock_guard<std::mutex> hold(lock_);
    changed = update_render_users(show, kind);
  }
  // A session ended: the player has let go of its pictures, decoders and buffers before this,
  // and what they held goes back to the system instead of staying with the allocator.
  if (!show && !render_started().load()) ::malloc_trim(0);
  return changed;
}

// The caller must hold lock_. After two shows, one hide leaves a count of 1 and k_close_all then
// brings it to 0, both returning true; a further hide returns false and the count never goes
// negative.
bool headless_main_window::update_render_users(bool show, int kind) {
  bool changed = true;
  if (show) {
    ++s_.render_users;
  } else if (kind == k_close_all) {
    changed = s_.render_users > 0;
    s_.render_users = 0;
  } else if (s_.render_users == 0) {
    changed = false;
  } else {
    --s_.render_users;
  }
  // The frame sinks draw only while somebody renders.
  render_started().store(s_.render_users > 0);
  return changed;
}

bool headless_main_window::is_single_render(int) {
  std::lock_guard<std::mutex> hold(lock_);
  return s_.render_users == 1;
}

void headless_main_window::set_passcode(const char* text, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  // Text of 16 or more characters is refused whole rather than cut, and the earlier passcode
  // stays.
  if (!text || length < 0 || length >= 16) return;
  s_.passcode.assign(text, static_cast<size_t>(length));
}

bool headless_main_window::show_passcode(const char* text, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  // Unusable text still makes the passcode visible, with the one stored before.
  if (text && length >= 0 && length < 16) s_.passcode.assign(text, static_cast<size_t>(length));
  s_.passcode_visible = true;
  return true;
}

void headless_main_window::hide_passcode() {
  std::lock_guard<std::mutex> hold(lock_);
  s_.passcode_visible = false;
}

void headless_main_window::set_receiver_name(const char16_t* name, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!name) return;
  // The length counts 16-bit units: 80 is cut to 64 and -1 gives an empty name, while a null name
  // above leaves the old one in place.
  s_.receiver_name.assign(name, static_cast<size_t>(length < 0 ? 0 : length > 64 ? 64 : length));
}

void headless_main_window::set_network_name(const char* name, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!name) return;
  s_.network_name.assign(name, static_cast<size_t>(length < 0 ? 0 : length));
}

void headless_main_window::set_sender_caption(const char16_t* name, bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  // Switching the caption off or passing null clears it. No length is passed, so the name must end
  // in a zero unit.
  s_.sender_caption = on && name ? std::u16string(name) : std::u16string();
}

void headless_main_window::set_song_info(const song_info* info) {
  if (!info) return;
  std::lock_guard<std::mutex> hold(lock_);
  // Building a std::string from null is undefined, so a missing field becomes empty; the
  // separators stay, and a lone title "A" gives "A /  / ".
  auto text = [](const char* t) { return std::string(t ? t : ""); };
  s_.song = text(info->title) + " / " + text(info->artist) + " / " + text(info->album);
}

void headless_main_window::show_message(const char16_t* text, int kind) {
  std::lock_guard<std::mutex> hold(lock_);
  s_.message = text ? std::u16string(text) : std::u16string();
  s_.message_kind = kind;
}

uint64_t headless_main_window::get_window() {
  std::lock_guard<std::mutex> hold(lock_);
  return s_.handle;
}

bool headless_main_window::show_ui_window(int which, bool show) {
  std::lock_guard<std::mutex> hold(lock_);
  if (which == k_ui_instruction_window)
    s_.instructions_visible = show;
  else if (which == k_ui_main_window)
    s_.visible = show;
  else
    return false;
  return true;
}

bool headless_main_window::set_screen_rect(const bd_rect* rect) {
  if (!rect) return false;
  std::lock_guard<std::mutex> hold(lock_);
  s_.screen = *rect;
  return true;
}

bool headless_main_window::set_window_option(int key, int value) {
  std::lock_guard<std::mutex> hold(lock_);
  // Other keys are accepted and dropped, and still answer true.
  if (key == 53) s_.theme = value;
  return true;
}

bool headless_main_window::is_visible() {
  std::lock_guard<std::mutex> hold(lock_);
  return s_.visible;
}

bool headless_main_window::is_window() {
  std::lock_guard<std::mutex> hold(lock_);
  return s_.handle != 0 && !s_.closed;
}

int headless_main_window::add_video_window(const bd_rect* rect) {
  if (!rect) return 0;
  // The controller is called before lock_ is taken, here and in the other video calls, so one that
  // calls back into this window cannot deadlock on the non-recursive mutex.
  if (auto* c = video_window_control()) return c->add_window_auto(rect);
  std::lock_guard<std::mutex> hold(lock_);
  // An id already in the map is redrawn, or the next line would overwrite that window's rectangle.
  int id = random_id();
  while (s_.videos.count(id)) id = random_id();
  s_.videos[id].rect = *rect;
  return id;
}

void headless_main_window::remove_video_window(int id) {
  if (auto* c = video_window_control()) {
    c->remove_window(id);
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Id 0 removes every recorded window; an unknown id removes nothing.
  if (id == 0)
    s_.videos.clear();
  else
    s_.videos.erase(id);
}

void headless_main_window::attach_video_window(int id, bool attach) {
  if (auto* c = video_window_control()) {
    c->attach_window(id, attach);
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  // find() rather than [] keeps an unknown id from creating an entry.
  auto it = s_.videos.find(id);
  if (it != s_.videos.end()) it->second.attached = attach;
}

void headless_main_window::move_video_window(int id, const bd_rect* rect) {
  if (!rect) return;
  if (auto* c = video_window_control()) {
    c->move_window(id, rect);
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  auto it = s_.videos.find(id);
  if (it != s_.videos.end()) it->second.rect = *rect;
}

void headless_main_window::show_video_window(int id, bool show) {
  bd_log("show render window: %d, %d", id, show ? 1 : 0);
  if (auto* c = video_window_control()) {
    c->show_window(id, show);
    return;
  }
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [key, v] : s_.videos)
    if (id == 0 || key == id) v.shown = show;
}

void headless_main_window::post_close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the lock so that run_loop() cannot test the flag, miss the change and then sleep
    // through the notification.
    s_.closed = true;
  }
  closed_cv_.notify_all();
}

int headless_main_window::run_loop() {
  std::unique_lock<std::mutex> hold(lock_);
  // The wait releases lock_, so the other calls keep working meanwhile. The condition covers
  // spurious wakeups and a post_close() that came before the loop, which then returns at once.
  closed_cv_.wait(hold, [&] { return s_.closed; });
  bd_log("main window closed");
  return 0;
}

Morvia::IVideoInput* headless_main_window::get_video_window_render(int id) {
  auto* c = video_window_control();
  Morvia::IVideoInput* render = c ? c->get_window_render(id) : nullptr;
  bd_log("get render window: %d, %p", id, static_cast<void*>(render));
  return render;
}

headless_main_window::state headless_main_window::snapshot() {
  std::lock_guard<std::mutex> hold(lock_);
  return s_;
}
