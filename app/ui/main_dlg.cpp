/*
 * Runs the main window, which shows the video picture above an optional strip of song texts, and
 * owns the instruction, passcode and message windows. Interface calls may come from other threads:
 * they leave their values in a locked record, an atomic field or a posted task, and the window
 * work follows on the loop's thread. create_main_window has to come first, on the thread that will
 * call run_loop, because it makes the loop that tasks are posted to. The end of a session and
 * fit_to_instructions bring the window back to the home size, which the instruction window
 * records.
 */
#include "app/ui/main_dlg.h"

#include "app/app_log.h"
#include "app/system_helpers.h"
#include "app/ui/ui_resources.h"
#include "app/ui/window_layout.h"
#include "app/video_window_control.h"

#include "engine/render/video_renderer.h"
#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t k_strip_text = 0xE9E9E9;
const char* const k_default_caption = "Share iPhone/iPad Screen";

// At most max_chars characters of UTF-8 text.
std::string cut_chars(const std::string& s, size_t max_chars) {
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three; other values from 0x80 up count as four. The min below keeps i inside the
    // string when the last sequence is short.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (chars == max_chars) break;
    i = std::min(s.size(), i + len);
    ++chars;
  }
  return s.substr(0, i);
}

// The text need not end in a zero: strnlen looks no further than the smaller of length and
// max_bytes. A null text or a length of 0 or less gives an empty string.
std::string narrow(const char* text, int length, size_t max_bytes) {
  if (!text || length <= 0) return {};
  const size_t n = strnlen(text, std::min<size_t>(size_t(length), max_bytes));
  return bd_app::cut_utf8(std::string(text, n), max_bytes);
}

// Unlike in narrow, a length of 0 or less stands for zero-terminated text, still read for at most
// max_chars units. Callers here pass -1 for that.
std::string wide(const char16_t* text, int length, size_t max_chars) {
  if (!text) return {};
  size_t n = 0;
  const size_t limit = length > 0 ? std::min<size_t>(size_t(length), max_chars) : max_chars;
  while (n < limit && text[n]) ++n;
  return bd_app::utf16_to_utf8(text, n);
}

// Shared by apply_song, which measures the texts, and paint, which draws them, so that the strip
// is as wide as its texts need.
bd_ui::Font strip_font() {
  return bd_ui::Font{"Segoe UI", double(-bd_app::scale_y(30)), true, true};
}

}  // namespace

CMainDlg::CMainDlg(bool hosted, const bd_ui::LoopOptions& loop,
                   bd_app::standalone_app::maker make_app)
    : hosted_(hosted), loop_options_(loop), app_(std::move(make_app)) {}

CMainDlg::~CMainDlg() {
  // The window goes before the loop it was created on, while on_destroy can still use the other
  // members.
  if (window_ && window_->IsAlive()) window_->Destroy();
  render_child_.destroy();
  window_.reset();
  // post may run on another thread; under this lock it finds either a whole loop or none.
  std::lock_guard<std::mutex> hold(loop_lock_);
  loop_.reset();
}

// Returns false when there is no loop, and the task is then dropped. Tasks carry copies of their
// texts, because the caller's buffers may be gone by the time they run.
bool CMainDlg::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> hold(loop_lock_);
  // Queued even on the UI thread, so that it keeps its place behind posted messages.
  return loop_ && loop_->PostTask(std::move(fn));
}

bd_ui::Rect CMainDlg::screen_rect() {
  // The four fields are read under one lock, so a rectangle half written by set_screen_rect is not
  // seen.
  std::lock_guard<std::mutex> hold(rect_lock_);
  return bd_ui::Rect{screen_.left, screen_.top, screen_.width, screen_.height};
}

// --- the interface ---

uint64_t CMainDlg::create_main_window() {
  if (window_ && window_->IsAlive()) return window_->handle();
  {
    std::lock_guard<std::mutex> hold(loop_lock_);
    if (!loop_) loop_ = std::make_unique<bd_ui::MessageLoop>(loop_options_);
  }
  // The window has to live on the loop's thread; a call from another thread gets 0 and creates
  // nothing.
  if (!loop_->IsOwnerThread()) return 0;
  bd_app::init_dpi(loop_->display());
  bd_ui::WindowSpec spec;
  spec.name = "air render";
  spec.class_name = "BeamDockMainWindow";
  // The last two values are sizes: the window starts at 100, 100 and is 924 by 668, until
  // on_create centres it.
  spec.rect = bd_ui::Rect{100, 100, 1024 - 100, 768 - 100};
  const bool ok = bd_ui::UiWindow::Create(loop_.get(), spec, this, &window_);
  const uint64_t handle = ok ? window_->handle() : 0;
  // When hosted, on_create leaves these two unset, so they are set here. After a failed creation
  // this also clears them.
  handle_ = handle;
  alive_ = ok;
  bd_log("create main window: %llx, %x", static_cast<unsigned long long>(handle), ok ? 1u : 0u);
  return handle;
}

// The result does not tell whether the theme loaded: that happens later in on_load_theme. Without
// a window nothing is posted.
bool CMainDlg::load_theme() {
  const bd_ui::Handle h = handle_.load();
  if (h) bd_ui::PostMessage(h, k_msg_load_theme, 0, 0);
  return true;
}

Morvia::IVideoInput* CMainDlg::get_main_render() { return &main_render_; }

bool CMainDlg::show_render(bool show, int kind) {
  const render_change c = renders_.show_render(show, kind);
  if (c.resizable && !room_.load()) bd_log("set window resizable: %d", 1);
  if (c.ended) {
    bd_log("set window resizable: %d", 0);
    // The window is blank before it shrinks, so no corner of the last picture shows at the
    // home size. A surface kept from this session would show that picture, stretched to the
    // home size, when the next session's window first appears. The picture is dropped on the
    // window's thread: this may be the servers' worker, which must not wait for a drawing.
    post([this] {
      main_render_.draw_background();
      restore_home_size();
      main_render_.renew_surface();
      // The delay leaves the ended session time to free its buffers before the timer handler trims
      // the heap.
      if (window_) bd_ui::SetTimer(window_->handle(), k_timer_give_back, k_give_back_ms);
    });
    main_render_.forget_picture_size();
  }
  if (c.changed)
    post([this] {
      if (bd_ui::UiWindow* child = render_child_.window()) child->Invalidate();
    });
  return c.changed;
}

bool CMainDlg::is_single_render(int) { return renders_.is_single(); }

void CMainDlg::set_passcode(const char* text, int length) {
  // A length of 16 or more is refused as a whole and the old passcode stays, instead of a
  // shortened one being shown. A length of 0 clears it.
  if (!text || length >= 16 || length < 0) return;
  {
    bd_app::instruction_resources& r = bd_app::instruction_res();
    std::lock_guard<std::mutex> hold(r.lock);
    r.texts.passcode = narrow(text, length, 15);
  }
  // Posted after the record is written and the lock released, so the redraw finds the new passcode
  // and can take the lock.
  post([this] { instructions_.redraw(); });
}

bool CMainDlg::show_passcode(const char* text, int length) {
  const bool visible = shown_.load();
  // While the main window is visible and no session has started, the passcode window is not
  // brought up, yet the call reports true.
  if (visible && !render_started().load()) return visible;
  if (!text || length < 0) return false;
  bd_ui::Rect screen = screen_rect();
  bool set;
  {
    std::lock_guard<std::mutex> hold(rect_lock_);
    set = screen_set_;
  }
  // The window's result is not waited for: it shows when the screen is large enough and the
  // passcode window exists.
  const bool expected = !set || (screen.width >= 201 && screen.height >= 201);
  const std::string copy = narrow(text, length, 64);
  post([this, screen, set, copy] {
    bd_ui::Rect s = screen;
    if (!set && window_) {
      // No screen rectangle from the meeting client: the main window's monitor.
      s = bd_ui::MonitorNearest(loop_->display(), window_->WindowRect()).bounds;
    }
    passcode_.show_passcode(s, copy.c_str());
  });
  return expected;
}

void CMainDlg::hide_passcode() {
  post([this] { passcode_.hide_passcode(); });
}

void CMainDlg::set_receiver_name(const char16_t* name, int length) {
  // A length of 0 changes nothing; a negative one means that the name is read up to its zero.
  if (!name || length == 0) return;
  {
    bd_app::instruction_resources& r = bd_app::instruction_res();
    std::lock_guard<std::mutex> hold(r.lock);
    r.texts.receiver_name = wide(name, length, 64);
  }
  post([this] { instructions_.redraw(); });
}

void CMainDlg::set_network_name(const char* name, int length) {
  if (!name || length == 0) return;
  bd_app::instruction_resources& r = bd_app::instruction_res();
  std::lock_guard<std::mutex> hold(r.lock);
  // No redraw is posted here: the name appears with the next one, such as the one set_passcode
  // posts.
  r.texts.network_name = narrow(name, length, 63);
}

void CMainDlg::set_sender_caption(const char16_t* name, bool on) {
  if (on) {
    // The task appends to the title the window has then, so going on after a refused claim would
    // add a second sender.
    if (!name || !renders_.claim_caption()) return;
    const std::string sender = wide(name, -1, 256);
    post([this, sender] {
      // Gives, for example, "Share iPhone/iPad Screen - iPad". The title is read inside the task,
      // after the title changes queued before it.
      if (window_) window_->SetTitle(cut_chars(window_->Title(), 256) + " - " + sender);
    });
    return;
  }
  renders_.clear_caption();
  post([this] {
    if (window_) window_->SetTitle(k_default_caption);
  });
}

void CMainDlg::set_song_info(const song_info* info) {
  if (!info) return;
  auto take = [](const char* s) { return s ? cut_chars(std::string(s), 255) : std::string(); };
  const std::string title = take(info->title), artist = take(info->artist),
                    album = take(info->album);
  bd_log("convert album name: %s, %d", album.c_str(), int(album.size()));
  bd_log("song info: %s, %s, %s", album.c_str(), title.c_str(), artist.c_str());
  // Three null pointers leave the strip as it is, while empty strings are applied and blank its
  // rows.
  if (!info->title && !info->artist && !info->album) return;
  post([this, title, artist, album] { apply_song(title, artist, album); });
}

void CMainDlg::show_message(const char16_t* text, int kind) {
  // This is the theme asked for through set_window_option, which on_load_theme may not have loaded
  // yet.
  if (theme_.load() != bd_app::k_theme_desktop) return;
  const int icon = kind == 1   ? bd_app::k_message_error
                   : kind == 2 ? bd_app::k_message_warning
                   : kind == 3 ? bd_app::k_message_info
                               : 0;
  const std::string t = wide(text, -1, 512);
  post([this, icon, t] { dialog_.show_message(icon, t); });
}

void CMainDlg::fit_to_instructions() {
  post([this] {
    // Has to come first: fit changes the recorded width and height that restore_home_size then
    // reads. In the room theme they stay as load_theme set them.
    if (theme_.load() == bd_app::k_theme_desktop) instructions_.fit();
    restore_home_size();
  });
}

uint64_t CMainDlg::get_window() { return handle_.load(); }

bool CMainDlg::show_ui_window(int which, bool show) {
  bd_log("main window show window: %d, %d", which, show ? 1 : 0);
  if (which != k_ui_main_window && which != k_ui_instruction_window) return false;
  // Set ahead of the task, so that is_visible and show_passcode follow the request at once.
  // show_ui later replaces it with the window's real state.
  if (which == k_ui_main_window) shown_ = show;
  post([this, which, show] { show_ui(which, show); });
  return true;
}

void CMainDlg::show_ui(int which, bool show) {
  if (!window_) return;
  if (which == k_ui_main_window) {
    if (show) {
      // Hidden before the other window shows. Both windows set the system's wake state from their
      // show messages, so the one being shown should report last; the branch for the instruction
      // window keeps the same order.
      instructions_.show(false);
      window_->Show(true, true);
    } else if (window_->IsShown()) {
      bd_log("hide dlg window: %d", 1);
      window_->Show(false);
      bd_log("hide dlg window end: %d, %d", 1, window_->IsShown() ? 1 : 0);
    }
    shown_ = window_->IsShown();
    return;
  }
  if (show) {
    window_->Show(false);
    shown_ = false;
    instructions_.show(true);
    if (instructions_.window()) instructions_.window()->BringToForeground();
  } else {
    instructions_.show(false);
  }
}

bool CMainDlg::set_screen_rect(const bd_rect* rect) {
  if (!rect) return false;
  {
    std::lock_guard<std::mutex> hold(rect_lock_);
    screen_ = *rect;
    screen_set_ = true;
  }
  bd_log("set screen rect: %d, %d, %d, %d", rect->left, rect->top, rect->width, rect->height);
  const bd_ui::Handle h = handle_.load();
  // The message carries no rectangle: apply_screen_rect reads the stored one, so after several
  // quick calls the last rectangle counts.
  if (h) bd_ui::SendNotifyMessage(h, k_msg_screen_rect, 0, 0);
  return true;
}

bool CMainDlg::set_window_option(int key, int value) {
  // Other keys are accepted without effect. A theme is just recorded here and takes effect with
  // load_theme.
  if (key != k_option_theme) return true;
  // Only the two themes have pictures: another value would leave the instructions blank.
  if (value == bd_app::k_theme_desktop || value == bd_app::k_theme_room) {
    theme_ = value;
  } else {
    bd_log("theme %d unknown: theme %d stays", value, theme_.load());
  }
  return true;
}

bool CMainDlg::is_visible() { return shown_.load(); }
bool CMainDlg::is_window() { return alive_.load(); }

// This and the video window calls below do nothing, or give 0 or null, when there is no window
// control.
int CMainDlg::add_video_window(const bd_rect* rect) {
  if_video_window_control* c = video_window_control();
  return c && rect ? c->add_window_auto(rect) : 0;
}

void CMainDlg::remove_video_window(int id) {
  if (if_video_window_control* c = video_window_control()) c->remove_window(id);
}

void CMainDlg::attach_video_window(int id, bool attach) {
  if (if_video_window_control* c = video_window_control()) c->attach_window(id, attach);
}

void CMainDlg::move_video_window(int id, const bd_rect* rect) {
  if_video_window_control* c = video_window_control();
  if (c && rect) c->move_window(id, rect);
}

void CMainDlg::show_video_window(int id, bool show) {
  bd_log("show render window: %d, %d", id, show ? 1 : 0);
  if (if_video_window_control* c = video_window_control()) c->show_window(id, show);
}

Morvia::IVideoInput* CMainDlg::get_video_window_render(int id) {
  if_video_window_control* c = video_window_control();
  Morvia::IVideoInput* r = c ? c->get_window_render(id) : nullptr;
  bd_log("get render window: %d, %p", id, static_cast<void*>(r));
  return r;
}

void CMainDlg::post_close() {
  const bd_ui::Handle h = handle_.load();
  // The quit message destroys the window and then ends the loop. Without a window, or when posting
  // fails, the loop is ended directly so that run_loop still returns.
  if (h && bd_ui::PostMessage(h, k_msg_quit, 0, 0)) return;
  std::lock_guard<std::mutex> hold(loop_lock_);
  if (loop_) loop_->Quit(0);
}

int CMainDlg::run_loop() {
  if (!loop_ || !loop_->IsOwnerThread()) return 0;
  const int code = loop_->Run();
  bd_log("main window closed");
  return code;
}

// --- the frame sink's size reports (delivering thread) ---

int CMainDlg::on_video_size(int* width, int* height) {
  const render_state::strip s = renders_.strip_size();
  // Changes the caller's width and height in place, so that the picture is as wide as the strip.
  // The strip's height is then added for the client area: a picture of 800 by 450 over a strip of
  // 150 asks for 800 by 600.
  if (s.width != 0 && s.height != 0) bd_app::scale_to_strip(s.width, width, height);
  const bd_ui::Handle h = handle_.load();
  if (h) {
    bd_ui::SendNotifyMessage(h, k_msg_client_size, 0,
                             bd_ui::MakeLParam(*width, *height + s.height));
  }
  return 0;
}

// --- window messages (UI thread) ---

intptr_t CMainDlg::Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) {
  switch (id) {
    case bd_ui::msg::kCreate:
      on_create();
      return 0;
    case bd_ui::msg::kDestroy:
      on_destroy();
      return 0;
    case bd_ui::msg::kSize:
      on_size();
      return 0;
    case bd_ui::msg::kPaint:
      paint();
      return 0;
    case bd_ui::msg::kClose:
      on_close();
      return 0;
    case bd_ui::msg::kEraseBackground:
      // paint fills the whole client area with black itself, so a separate erase is not needed.
      return 1;
    case bd_ui::msg::kShowWindow:
      bd_app::set_system_wake(wparam != 0);
      shown_ = wparam != 0;
      return 0;
    case bd_ui::msg::kLButtonDown:
      drag_.begin(window_.get(), bd_ui::LoSigned(lparam), bd_ui::HiSigned(lparam));
      return 0;
    case bd_ui::msg::kMouseMove:
      drag_.move(window_.get(), bd_ui::LoSigned(lparam), bd_ui::HiSigned(lparam));
      return 0;
    case bd_ui::msg::kLButtonUp:
      drag_.end();
      return 0;
    case bd_ui::msg::kLButtonDblClk:
      if (window_) bd_ui::PostMessage(window_->handle(), k_msg_reset_size, 0, 0);
      return 0;
    case bd_ui::msg::kTimer:
      if (wparam != k_timer_give_back) {
        *handled = false;
        return 0;
      }
      // Killed at the first tick, so one ended session leads to one trim.
      if (window_) bd_ui::KillTimer(window_->handle(), k_timer_give_back);
      // The ended session's decoders, frames and buffers have gone by now: what they held goes
      // back to the system instead of staying with the allocator until the next session.
      if (!render_started().load()) bd_log("memory given back: %d", ::malloc_trim(0));
      return 0;
    case k_msg_client_size:
      set_client_size(bd_ui::LoUnsigned(lparam), bd_ui::HiUnsigned(lparam));
      return 0;
    case k_msg_quit:
      // Ends the window for good even when hosted, where on_close would merely hide it.
      bd_log("get close message.");
      if (window_) window_->Destroy();
      loop_->Quit(0);
      return 0;
    case k_msg_reset_size:
      if (render_started().load() && window_) {
        bd_log("reset to original: %d, %d", render_w_, render_h_);
        bd_ui::PostMessage(window_->handle(), k_msg_client_size, 1,
                           bd_ui::MakeLParam(render_w_, render_h_));
      }
      return 0;
    case k_msg_load_theme:
      return on_load_theme();
    case k_msg_screen_rect:
      apply_screen_rect();
      return 0;
    case k_msg_hide:
      bd_log("on hide main window: %d, %d", int(wparam), int(lparam));
      if (window_) window_->Show(false);
      bd_app::set_system_wake(false);
      return 0;
    default:
      *handled = false;
      return 0;
  }
}

void CMainDlg::on_create() {
  bd_ui::UiWindow* w = window_.get();
  // Centred before the instruction window is created, because that one takes over this window's
  // rectangle.
  bd_app::centre_window(w);
  instructions_.create(loop_.get(), w->handle(), w->WindowRect());
  const bd_ui::Rect client = w->ClientRect();
  bd_ui::WindowSpec child;
  child.name = "air render";
  child.parent = w->handle();
  child.rect = client;
  child.visible = true;
  render_child_.create(loop_.get(), child);
  render_w_ = client.width;
  render_h_ = client.height;
  const bool rendering = main_render_.create(render_child_.window());
  bd_log("main window on the display, renderer %d", rendering ? 1 : 0);
  if (!rendering) {
    char16_t text[512] = {};
    bd_app::get_res_string(60053, text, 512);
    dialog_.create(loop_.get(), w->handle());
    // The message is posted and shows once the loop runs, by which time the dialog created above
    // exists.
    show_message(text, 1);
  } else if (!hosted_) {
    // The application object asks for the window's handle while it starts.
    handle_ = w->handle();
    alive_ = true;
    app_.bring_up(this);
  }
  bd_log("set window resizable: %d", 0);
  // The dialog already exists when the renderer failed, since the error message needed it earlier.
  if (!dialog_.window()) dialog_.create(loop_.get(), w->handle());
  bd_app::set_window_icons(w);
  w->SetProperty("BeamDock", 1);
  bd_log("create main window: %llx", static_cast<unsigned long long>(w->handle()));
}

void CMainDlg::on_destroy() {
  bd_log("get window destroy message");
  passcode_.destroy();
  if (window_) {
    window_->RemoveProperty("BeamDock-Close");
    window_->RemoveProperty("BeamDock");
  }
  // Without a meeting client the window took the application object up: it goes down here,
  // while the renderer it draws into still exists.
  app_.take_down();
  bd_log("main window renderer took %u frames", main_render_.frames_taken());
  // The renderer was created on the render child, so it is released before that child is destroyed
  // below.
  main_render_.release();
  instructions_.destroy();
  dialog_.destroy();
  render_child_.destroy();
  alive_ = false;
  shown_ = false;
  // From here on get_window gives 0, and calls that test the handle first send nothing to the
  // destroyed window.
  handle_ = 0;
}

void CMainDlg::on_size() {
  bd_ui::UiWindow* child = render_child_.window();
  if (!window_ || !child) return;
  const bd_ui::Rect c = window_->ClientRect();
  render_w_ = c.width;
  // What the strip takes is lost to the picture: a client height of 600 with a strip of 150 leaves
  // 450. A client area lower than the strip gives 0 instead of a negative height.
  render_h_ = std::max(0, c.height - renders_.strip_size().height);
  child->Move(bd_ui::Rect{0, 0, render_w_, render_h_});
  window_->Invalidate();
}

void CMainDlg::paint() {
  bd_ui::UiWindow* w = window_.get();
  if (!w) return;
  const bd_ui::Rect c = w->ClientRect();
  cairo_t* cr = w->BeginPaint();
  bd_ui::FillRect(cr, 0, 0, c.width, c.height, 0x000000);
  if (renders_.strip_size().height > 0) {
    bd_ui::SetFont(cr, strip_font());
    // The render child ends at render_h_, as on_size placed it, so the strip begins there. The
    // rows lie 20, 60 and 100 below it, scaled.
    const int bottom = render_h_;
    const int x = bd_app::scale_x(100);
    bd_ui::DrawText(cr, x, bottom + bd_app::scale_y(20), title_, k_strip_text);
    bd_ui::DrawText(cr, x, bottom + bd_app::scale_y(60), album_, k_strip_text);
    bd_ui::DrawText(cr, x, bottom + bd_app::scale_y(100), artist_, k_strip_text);
    bd_log("paint info: %s, %d", title_.c_str(), int(title_.size()));
  }
  w->EndPaint();
}

void CMainDlg::on_close() {
  if (!window_) return;
  // A hosted window is hidden and marked with a property, so the handle given out stays valid. On
  // its own, the window is destroyed and run_loop returns.
  if (hosted_) {
    window_->SetProperty("BeamDock-Close", 1);
    window_->Show(false);
    shown_ = false;
    return;
  }
  window_->Destroy();
  loop_->Quit(0);
}

void CMainDlg::set_client_size(int w, int h) {
  if (!window_) return;
  const bd_ui::Rect cur = window_->WindowRect();
  const bd_ui::Monitor m = bd_ui::MonitorNearest(loop_->display(), cur);
  bd_log("set window size: %d, (%d, %d, %d, %d), %d, %d", room_.load() ? 1 : 0, m.bounds.x,
         m.bounds.y, m.bounds.width, m.bounds.height, w, h);
  // The room theme fills the whole monitor, whatever size was asked for.
  if (room_.load()) {
    window_->Move(m.bounds);
    return;
  }
  // A pop-up without a frame: the outer size is the client size.
  const bd_ui::Rect r = bd_app::clamp_to_work_area(cur, w, h, m.work);
  // Video size reports can repeat the same size; an unchanged rectangle ends here without a move
  // or another centring.
  if (r.x == cur.x && r.y == cur.y && r.width == cur.width && r.height == cur.height) return;
  bd_log("new client rc: %d, %d, %d, %d, %d, %d, %d", r.x, r.y, r.width, r.height, w, h, 0);
  window_->Move(r);
  bd_app::centre_window(window_.get());
}

intptr_t CMainDlg::on_load_theme() {
  const int theme = theme_.load();
  if (!instructions_.load_theme(theme)) return -1;
  // Set after the load has succeeded, so a failed load leaves the window behaving as under the
  // theme before. theme_ may therefore differ from room_ for a while.
  room_ = theme == bd_app::k_theme_room;
  // Created with the first room theme and kept when the theme changes again, hence the test.
  if (theme == bd_app::k_theme_room && !passcode_.exists()) passcode_.create(loop_.get());
  return 0;
}

void CMainDlg::apply_screen_rect() {
  const bd_ui::Rect s = screen_rect();
  bd_log("set screen rect in main: %d, %d, %d, %d", s.x, s.y, s.width, s.height);
  if (window_) {
    if (room_.load()) {
      window_->Move(s);
    } else {
      // Takes the window to the given corner so that centre_window finds the monitor nearest to
      // it. Its size stays, unlike in the room theme, where the window takes the whole rectangle.
      window_->MoveTo(s.x, s.y);
      bd_app::centre_window(window_.get());
    }
  }
  // Follows the main window, which is its owner: while the owner is shown, centre_window centres
  // on it and so needs its new place.
  if (bd_ui::UiWindow* iw = instructions_.window()) {
    iw->MoveTo(s.x, s.y);
    bd_app::centre_window(iw);
  }
}

void CMainDlg::restore_home_size() {
  if (!window_ || !window_->IsAlive()) return;
  const bd_ui::Rect s = screen_rect();
  // Position and size change in one move: the corner selects the monitor that centre_window works
  // on next, and the size is the one load_theme or fit recorded.
  window_->Move(bd_ui::Rect{s.x, s.y, instructions_.width(), instructions_.height()});
  bd_app::centre_window(window_.get());
  bd_log("original size: %d, %d", instructions_.width(), instructions_.height());
}

void CMainDlg::apply_song(const std::string& title, const std::string& artist,
                          const std::string& album) {
  title_ = title;
  artist_ = artist;
  album_ = album;
  // The texts are stored before this test, so a later paint has them even if nothing can be
  // resized now.
  if (!window_ || !render_child_.window()) return;
  const bd_ui::Rect client = window_->ClientRect();
  const bd_ui::Rect child = render_child_.window()->WindowRect();
  // Equal when the render child reaches the bottom of the window, so no strip is open yet. With
  // both at 600 the strip is opened; once the child is down to 450 in a client area of 600, a
  // further song just repaints.
  if (client.height == child.y + child.height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    bd_ui::SetFont(cr, strip_font());
    double widest = 0;
    for (const std::string* t : {&title_, &artist_, &album_}) {
      widest = std::max(widest, bd_ui::TextWidth(cr, *t));
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    // Leaves a margin of 100, scaled, on both sides, the left one being where paint starts its
    // texts. At a scale of 1 a widest text of 400.3 gives 400 + 200 = 600.
    const int strip_w = int(widest + 0.5) + 2 * bd_app::scale_x(100);
    // Recorded before the new size is posted, because on_size subtracts this height when the
    // window changes.
    renders_.set_strip_size({strip_w, k_strip_height});
    const int h = bd_app::strip_client_height(strip_w, child.width, child.height);
    bd_log("resize render win: %d, %d, %d", strip_w, h, k_strip_height);
    bd_ui::PostMessage(window_->handle(), k_msg_client_size, 0, bd_ui::MakeLParam(strip_w, h));
  }
  window_->Invalidate();
}

void register_main_dlg() {
  windowed_main_window_hooks hooks;
  // hosted: the process-wide flag that start-up decided.
  hooks.make = [](bool hosted) -> if_main_window* {
    Morvia::RegisterVideoRenderer();
    return new CMainDlg(hosted);
  };
  // Deleted as the type that make created, so its destructor runs whatever the interface declares.
  hooks.destroy = [](if_main_window* w) { delete static_cast<CMainDlg*>(w); };
  set_windowed_main_window_hooks(hooks);
}
