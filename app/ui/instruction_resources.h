// What the instruction and passcode windows show: the theme's picture, the texts of the steps,
// the Wi-Fi network, the receiver's name and the passcode. One process-wide record.
//
// Threads: the application object's threads write the passcode, network and receiver name; the
// UI thread loads themes and draws. Every field is guarded by `lock`.
#pragma once

#include "platform/ui/window.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace bd_app {

enum : int { k_theme_none = 0, k_theme_desktop = 32, k_theme_room = 33 };

struct instruction_texts {
  int theme = k_theme_none;
  std::string passcode;      // fewer than 16 bytes
  std::string network_name;  // at most 63 bytes
  std::string title;
  std::string steps[5];  // Wi-Fi, select, choose, enable, password
  std::string hint;
  std::string airplay;
  std::string mirroring;
  std::string restart_note;
  std::string receiver_name;  // at most 64 characters
  uint32_t text_colour = 0x26303A;
  uint32_t value_colour = 0x000000;
  uint32_t note_colour = 0x808080;
};

struct instruction_resources {
  mutable std::mutex lock;
  instruction_texts texts;  // guarded by lock
  bd_ui::Image picture;     // guarded by lock: the theme's picture, empty when none
};

instruction_resources& instruction_res();
// Loads a theme (32 or 33) into the record; false when its picture does not load (the record
// is then empty, theme 0). Loading the current theme again does nothing.
bool load_instruction_theme(int theme);
// Frees the picture and sets the theme to 0.
void free_instruction_theme();
// A copy of the texts (for drawing without holding the lock).
instruction_texts instruction_snapshot();

}  // namespace bd_app
