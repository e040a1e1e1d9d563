// The main window without a display: it keeps what it is told so that tests and headless runs
// can read it, counts render users, hands out random window and video-window ids, and runs a
// main loop that ends on post_close(). Once a video window controller is installed the
// video-window operations go to it instead.
#pragma once

#include "app/main_window.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

class headless_main_window : public if_main_window {
 public:
  struct video_window {
    bd_rect rect;
    bool attached = false;
    bool shown = false;
  };
  struct state {
    uint64_t handle = 0;
    int render_users = 0;
    bool visible = false;
    bool instructions_visible = false;
    bool passcode_visible = false;
    std::string passcode;  // kept only to compare in tests, never printed
    std::u16string receiver_name;
    std::string network_name;
    std::u16string sender_caption;
    std::string song;  // "title / artist / album"
    std::u16string message;
    int message_kind = 0;
    int theme = 0;
    bd_rect screen;
    std::map<int, video_window> videos;
    bool closed = false;
  };

  headless_main_window() = default;
  virtual ~headless_main_window() = default;

  uint64_t create_main_window() override;
  bool load_theme() override { return true; }
  Morvia::IVideoInput* get_main_render() override { return nullptr; }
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
  void fit_to_instructions() override {}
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

  state snapshot();

 private:
  // Under lock_: counts the renders shown; true when that changed what is shown.
  bool update_render_users(bool show, int kind);

  std::mutex lock_;
  std::condition_variable closed_cv_;
  state s_;
};
