// The main window: the process's one top-level window ("air render", class
// "BeamDockMainWindow"). It shows the mirrored picture through its render child and the main
// frame sink, a black strip with the song's title, album and artist while AirTunes audio plays,
// and owns the instruction window, the passcode window and the message dialog.
//
// Threads: create_main_window makes the UI thread's message loop on the calling thread, which
// then runs run_loop; every window, the song texts, the drag state and the render area size
// belong to that thread. The application object calls the if_main_window operations from its
// threads: they change the windows only through tasks and messages posted to the loop (never
// waiting for it, so a UI thread that waits on the application object cannot lock up), and read
// the atomics below. The screen rectangle is guarded by `rect_lock_`; the instruction texts by
// their record's lock.
#pragma once

#include "app/main_window.h"
#include "app/ui/instruction_window.h"
#include "app/ui/message_dialog.h"
#include "app/ui/password_window.h"
#include "app/render_state.h"
#include "app/standalone_app.h"
#include "app/ui/video_render.h"
#include "app/ui/video_render_window.h"
#include "app/ui/window_drag.h"

#include "platform/ui/message_loop.h"
#include "platform/ui/ui_window.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CMainDlg final : public if_main_window,
                       private video_render_sink,
                       private bd_ui::MessageTarget {
 public:
  // Window messages of the main window.
  enum : uint32_t {
    k_msg_client_size = 1034,  // lparam: width | height << 16
    k_msg_quit = 1035,
    k_msg_reset_size = 1036,
    k_msg_load_theme = 1037,
    k_msg_screen_rect = 1038,
    k_msg_hide = 1039,
  };
  static constexpr int k_strip_height = 150;
  // A while after the last render user left, freed memory goes back to the system.
  static constexpr uint32_t k_timer_give_back = 1;
  static constexpr uint32_t k_give_back_ms = 2000;
  static constexpr int k_option_theme = 53;

  // hosted: started by the meeting client (closing hides the window); otherwise the window runs
  // the application object itself (made by make_app, by default the real one) and closing ends
  // the loop.
  explicit CMainDlg(bool hosted, const bd_ui::LoopOptions& loop = {},
                    bd_app::standalone_app::maker make_app = nullptr);
  ~CMainDlg();
  CMainDlg(const CMainDlg&) = delete;
  CMainDlg& operator=(const CMainDlg&) = delete;

  uint64_t create_main_window() override;
  bool load_theme() override;
  Morvia::IVideoInput* get_main_render() override;
  bool show_render(bool show, int kind) override;
  bool is_single_render(int kind) override;
  void set_passcode(const char* text, int length) override;
  bool show_passcode(const char* text, int length) override;
  void hide_passcode() override;
  void set_receiver_name(const char16_t* name, int length) override;
  void set_network_name(const char* name, int length) override;
  void set_sender_caption(const char16_t* name, bool on) override;
  void set_song_info(const song_info* info) override;
  void show_message(const char16_t* text, int kind) override;
  void fit_to_instructions() override;
  uint64_t get_window() override;
  bool show_ui_window(int which, bool show) override;
  bool set_screen_rect(const bd_rect* rect) override;
  bool set_window_option(int key, int value) override;
  bool is_visible() override;
  bool is_window() override;
  int add_video_window(const bd_rect* rect) override;
  void remove_video_window(int id) override;
  void attach_video_window(int id, bool attach) override;
  void move_video_window(int id, const bd_rect* rect) override;
  void show_video_window(int id, bool show) override;
  Morvia::IVideoInput* get_video_window_render(int id) override;
  void post_close() override;
  int run_loop() override;

  // The UI thread's parts (tests, on that thread).
  bd_ui::MessageLoop* loop() const { return loop_.get(); }
  bd_ui::UiWindow* window() const { return window_.get(); }
  bd_ui::UiWindow* render_child() const { return render_child_.window(); }
  bd_app::instruction_window& instructions() { return instructions_; }
  bd_app::password_window& passcode_window() { return passcode_; }
  bd_app::message_dialog& dialog() { return dialog_; }
  render_state& renders() { return renders_; }
  int strip_height() const { return renders_.strip_size().height; }
  int theme() const { return theme_.load(); }
  bool room() const { return room_.load(); }

 private:
  intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) override;
  int on_video_size(int* width, int* height) override;
  void on_create();
  void on_destroy();
  void on_size();
  void paint();
  void on_close();
  void set_client_size(int w, int h);
  intptr_t on_load_theme();
  void apply_screen_rect();
  void restore_home_size();
  void apply_song(const std::string& title, const std::string& artist, const std::string& album);
  void show_ui(int which, bool show);
  // Queues fn for the UI thread. False without a loop.
  bool post(std::function<void()> fn);
  bd_ui::Rect screen_rect();

  const bool hosted_;
  const bd_ui::LoopOptions loop_options_;
  std::unique_ptr<bd_ui::MessageLoop> loop_;
  std::mutex loop_lock_;  // guards loop_ for other threads' posts
  std::unique_ptr<bd_ui::UiWindow> window_;
  std::atomic<bd_ui::Handle> handle_{0};
  std::atomic<bool> shown_{false};
  std::atomic<bool> alive_{false};

  bd_app::message_dialog dialog_;
  bd_app::standalone_app app_;  // UI thread; up only without a meeting client
  bd_app::window_drag drag_;
  // Hands its notices to the main frame sink and its mouse messages to the main window.
  video_render_window render_child_{&main_render_};
  main_video_render main_render_{this};
  bd_app::instruction_window instructions_;
  bd_app::password_window passcode_;
  render_state renders_;

  std::mutex rect_lock_;
  bd_rect screen_;                   // guarded by rect_lock_
  bool screen_set_ = false;          // guarded by rect_lock_
  int render_w_ = 0, render_h_ = 0;  // UI thread
  std::atomic<int> theme_{bd_app::k_theme_desktop};
  std::atomic<bool> room_{false};
  std::string title_, artist_, album_;  // UI thread
};

// Registers CMainDlg as the main window that start-up makes when a display is there.
void register_main_dlg();
