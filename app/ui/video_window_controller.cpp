/*
 * Keeps a locked map from identifiers to video windows and carries out add, show, attach, move and
 * remove on them. An entry starts as a reservation with created false, and add_window() later
 * gives it a real window and sets created. Operations look up a pointer under lock_, let go of the
 * lock and then call the window. Removal first takes the entry out of the map and then tears it
 * down, so other threads never find a window that is half gone.
 */
#include "app/ui/video_window_controller.h"

#include "app/app_log.h"
#include "app/ui/video_render.h"

#include <sys/random.h>

#include <vector>

namespace {

// A positive identifier from the system's random source (never 0, which means every window).
int random_id() {
  for (;;) {
    uint32_t v = 0;
    // A failed call returns -1, which also differs from the size, so errors and short reads are
    // both retried.
    if (::getrandom(&v, sizeof v, 0) != sizeof v) continue;
    // Clears the sign bit: 0x80000001 becomes 1, while 0x80000000 becomes 0 and is drawn again.
    v &= 0x7fffffff;
    if (v) return static_cast<int>(v);
  }
}

}  // namespace

bd_video_window_controller::bd_video_window_controller(window_factory make_window)
    : make_window_(std::move(make_window)) {}

bd_video_window_controller::~bd_video_window_controller() { remove_all(); }

if_video_window* bd_video_window_controller::find(int id) {
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : it->second.window.get();
}

// The factory runs before lock_ is taken, so it may use locks of its own. rect must not be null;
// add_window_auto() checks it first.
int bd_video_window_controller::reserve(const bd_rect* rect) {
  std::unique_ptr<if_video_window> window = make_window_ ? make_window_() : nullptr;
  if (!window) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  // Drawing, testing and inserting share one hold of the lock, so two threads cannot end up with
  // the same identifier.
  int id = random_id();
  while (table_.count(id)) id = random_id();
  entry& e = table_[id];
  e.window = std::move(window);
  e.rect = *rect;
  return id;
}

void bd_video_window_controller::drop_reservation(int id) {
  // Declared before the lock guard, so it is destroyed after it: the window object is deleted with
  // lock_ already free.
  std::unique_ptr<if_video_window> window;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = table_.find(id);
  // An entry whose window was created is left alone; that one needs the full teardown of
  // remove_window().
  if (it == table_.end() || it->second.created) return;
  window = std::move(it->second.window);
  table_.erase(it);
}

// Uses the reservation under *id if there is one, otherwise makes an entry. The window is then
// created unlocked, and the entry counts as created only afterwards.
bool bd_video_window_controller::add_window(int* id, const bd_rect* rect) {
  if (!id || !rect) return false;
  if_video_window* window = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = table_.find(*id);
    if (it != table_.end() && !it->second.created) window = it->second.window.get();
  }
  if (!window) {
    // Not reserved: a new entry, moved past any identifier already taken.
    std::unique_ptr<if_video_window> made = make_window_ ? make_window_() : nullptr;
    if (!made) return false;
    std::lock_guard<std::mutex> hold(lock_);
    // Steps over 0, which means every window, and over taken identifiers: with 5 and 6 in the
    // table, a request for 5 ends at 7. The caller reads the final value from *id.
    while (*id == 0 || table_.count(*id)) {
      ++*id;
      bd_log("index exist: %d", *id);
    }
    entry& e = table_[*id];
    e.window = std::move(made);
    e.rect = *rect;
    window = e.window.get();
  }
  const bool topmost = topmost_.load();
  window->create_window(rect, topmost);
  bd_log("add video window: %d, %d, %d, %d, %d, %d", *id, topmost ? 1 : 0, rect->left, rect->top,
         rect->width, rect->height);
  video_render* sink = window->create_render();
  size_t count = 0;
  {
    // Setting created and reading topmost_ again must share one hold of the lock. Say the window
    // was made with false and set_topmost(true) then skipped it as not created: the values differ
    // here and it is corrected. A walk that comes after this block finds created true and reaches
    // the window itself.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = table_.find(*id);
    it->second.created = true;
    // A set_topmost that walked the table before this entry counted as created.
    if (topmost_.load() != topmost) window->set_topmost(topmost_.load());
    count = table_.size();
  }
  bd_log("finish adding video window: %p, %d", static_cast<void*>(sink), static_cast<int>(count));
  if (!sink) {
    // *id cannot be 0 here, so this removes one entry and not the whole table.
    remove_window(*id);
    return false;
  }
  return true;
}

int bd_video_window_controller::add_window_auto(const bd_rect* rect) {
  if (!rect) return 0;
  int id = reserve(rect);
  if (!id) return 0;
  return add_window(&id, rect) ? id : 0;
}

// The entry must already be out of the table. It may also be a reservation that never got a
// window, so these calls have to cope with that.
void bd_video_window_controller::tear_down(int id, entry& e) {
  bd_log("remove window rect: %d, %d, %d, %d", e.rect.left, e.rect.top, e.rect.width,
         e.rect.height);
  // Off the player and the tees before the sink and its window go.
  e.window->attach_render(false);
  e.window->release_render();
  e.window->destroy_window();
  e.window.reset();
  (void)id;
}

bool bd_video_window_controller::remove_window(int id) {
  bd_log("remove video window: %d", id);
  if (id == 0) return remove_all();
  entry e;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = table_.find(id);
    if (it == table_.end()) return false;
    // Moved out so that the slow teardown runs without lock_.
    e = std::move(it->second);
    table_.erase(it);
  }
  tear_down(id, e);
  return true;
}

bool bd_video_window_controller::remove_all() {
  std::map<int, entry> gone;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The swap empties the table in one step; an entry added during the teardown below stays in
    // the new table.
    gone.swap(table_);
  }
  for (auto& [id, e] : gone) tear_down(id, e);
  return true;
}

// Identifier 0 covers created windows only, while a single identifier also matches a bare
// reservation. The result tells whether the identifier was found, not what show_video() returned.
bool bd_video_window_controller::show_window(int id, bool show) {
  bd_log("show window render: %d, %d", id, show ? 1 : 0);
  std::vector<if_video_window*> windows;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (id == 0) {
      for (auto& [key, e] : table_)
        if (e.created) windows.push_back(e.window.get());
    } else {
      if_video_window* w = find(id);
      if (!w) return false;
      windows.push_back(w);
    }
  }
  if (id != 0) {
    bd_log("show window render in rect: %d", id);
    windows.front()->show_video(show);
    return true;
  }
  // Every window: hiding reaches all, showing only the attached ones.
  for (if_video_window* w : windows)
    if (!show || w->is_attached()) w->show_video(show);
  return true;
}

// Identifier 0 has no special meaning here: it is never a key, so the answer is false.
bool bd_video_window_controller::attach_window(int id, bool attach) {
  if_video_window* w = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    w = find(id);
  }
  bd_log("attach window render: %d, %d, %p, %p", id, attach ? 1 : 0, static_cast<void*>(w),
         static_cast<void*>(w ? w->get_render() : nullptr));
  if (!w) return false;
  return w->attach_render(attach);
}

bool bd_video_window_controller::move_window(int id, const bd_rect* rect) {
  if (!rect) return false;
  bd_log("move video window: %d, %d, %d, %d, %d", id, rect->left, rect->top, rect->width,
         rect->height);
  if_video_window* w = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = table_.find(id);
    // An unknown identifier counts as success, unlike in the show, attach and remove calls.
    if (it == table_.end()) return true;
    it->second.rect = *rect;
    w = it->second.window.get();
  }
  bd_log("move window render in rect: %d", id);
  w->move_to(rect);
  return true;
}

Morvia::IVideoInput* bd_video_window_controller::get_window_render(int id) {
  std::lock_guard<std::mutex> hold(lock_);
  if_video_window* w = find(id);
  return w ? w->get_render() : nullptr;
}

void bd_video_window_controller::set_topmost(bool topmost) {
  // Stored before the walk, so a window that add_window() is making meanwhile picks up the new
  // value there.
  topmost_.store(topmost);
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [id, e] : table_)
    if (e.created) e.window->set_topmost(topmost);
}

size_t bd_video_window_controller::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return table_.size();
}

bool bd_video_window_controller::contains(int id) {
  std::lock_guard<std::mutex> hold(lock_);
  return table_.count(id) != 0;
}

bool bd_video_window_controller::rect_of(int id, bd_rect* out) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = table_.find(id);
  if (it == table_.end()) return false;
  if (out) *out = it->second.rect;
  return true;
}
