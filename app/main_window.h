// The main window as the application object and the start-up drive it. The process holds one
// main window object, reached through main_window(); its operations may be called from any
// thread of the application (RPC threads, the worker, the main thread).
#pragma once

#include <cstdint>

namespace Morvia {
struct IVideoInput;
}

// left, top, width, height
struct bd_rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Optional UTF-8 texts; null when not given.
struct song_info {
  const char* title = nullptr;
  const char* artist = nullptr;
  const char* album = nullptr;
};

enum : int { k_ui_instruction_window = 1, k_ui_main_window = 2 };
// show_render(false, k_close_all) ends every stream.
constexpr int k_close_all = 9;

class if_main_window {
 public:
  virtual uint64_t create_main_window() = 0;                             // 0: handle, 0 on failure
  virtual bool load_theme() = 0;                                         // 1
  virtual Morvia::IVideoInput* get_main_render() = 0;                    // 2
  virtual bool show_render(bool show, int kind) = 0;                     // 3
  virtual bool is_single_render(int kind) = 0;                           // 4
  virtual void set_passcode(const char* text, int length) = 0;           // 5
  virtual bool show_passcode(const char* text, int length) = 0;          // 6
  virtual void hide_passcode() = 0;                                      // 7
  virtual void set_receiver_name(const char16_t* name, int length) = 0;  // 8
  virtual void set_network_name(const char* name, int length) = 0;       // 9
  virtual void set_sender_caption(const char16_t* name, bool on) = 0;    // 10
  virtual void set_song_info(const song_info* info) = 0;                 // 11
  virtual void show_message(const char16_t* text, int kind) = 0;         // 12
  virtual void fit_to_instructions() = 0;                                // 13
  virtual uint64_t get_window() = 0;                                     // 14
  virtual bool show_ui_window(int which, bool show) = 0;                 // 15
  virtual bool set_screen_rect(const bd_rect* rect) = 0;                 // 16
  virtual bool set_window_option(int key, int value) = 0;                // 17
  virtual bool is_visible() = 0;                                         // 18
  virtual bool is_window() = 0;                                          // 19
  virtual int add_video_window(const bd_rect* rect) = 0;                 // 20
  virtual void remove_video_window(int id) = 0;                          // 21
  virtual void attach_video_window(int id, bool attach) = 0;             // 22
  virtual void move_video_window(int id, const bd_rect* rect) = 0;       // 23
  virtual void show_video_window(int id, bool show) = 0;                 // 24
  virtual Morvia::IVideoInput* get_video_window_render(int id) = 0;      // 25

  // Asks the main loop to end (the close message 1035); any thread, never waits.
  virtual void post_close() = 0;
  // Runs the main loop on the calling thread until post_close(); returns the loop's result.
  virtual int run_loop() = 0;

 protected:
  ~if_main_window() = default;
};

// The process's main window: headless until a windowed one is installed.
if_main_window* main_window();
// Installs the window main_window() hands out (null: back to the headless one). At start-up,
// before any thread uses it.
void set_main_window(if_main_window* window);

// Whether the meeting client started the process: true at start; start-up clears it, before the
// main window exists, when the command line holds nothing but the program's path. Without a
// meeting client the main window runs the application object itself.
bool process_hosted();
void set_process_hosted(bool hosted);

// The main window on a display: start-up makes it when DISPLAY is set and a maker is registered
// (the windows library registers one from main), else the headless window stays. make returns
// null when it cannot make one; hosted tells whether the meeting client started the process.
struct windowed_main_window_hooks {
  if_main_window* (*make)(bool hosted) = nullptr;
  void (*destroy)(if_main_window* window) = nullptr;
};
void set_windowed_main_window_hooks(windowed_main_window_hooks hooks);
windowed_main_window_hooks windowed_main_window();
