/*
 * Keeps one process-wide record of the picture and texts for the instruction theme and swaps it
 * when a theme loads. A load empties the old theme first, reads the picture, title and hint
 * without the lock, then fills the record under it. Drawing code works from copies taken under the
 * same lock.
 */
#include "app/ui/instruction_resources.h"

#include "app/app_log.h"
#include "app/system_helpers.h"
#include "app/ui/ui_resources.h"

namespace bd_app {

namespace {
// A string of the shell's table cut to max characters.
std::string table_string(int id, size_t max_chars) {
  char16_t buf[512] = {};
  const int n = get_res_string(id, buf, int(std::min<size_t>(max_chars, 511)));
  return utf16_to_utf8(buf, size_t(n));
}
}  // namespace

instruction_resources& instruction_res() {
  static instruction_resources r;
  return r;
}

void free_instruction_theme() {
  instruction_resources& r = instruction_res();
  std::lock_guard<std::mutex> hold(r.lock);
  r.picture = bd_ui::Image();
  // The passcode, network and receiver name are left alone, so they survive a change of theme.
  r.texts.theme = k_theme_none;
}

bool load_instruction_theme(int theme) {
  instruction_resources& r = instruction_res();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    bd_log("load res: %d, %d", r.texts.theme, theme);
    // Theme 0 is excluded, so asking for it on an empty record goes on and ends in false.
    if (theme == r.texts.theme && theme != k_theme_none) return true;
  }
  // This takes the lock itself and std::mutex is not recursive, so the scope above has to end
  // first.
  free_instruction_theme();
  bd_ui::Image picture;
  std::string title, hint;
  bool loaded = false;
  if (theme == k_theme_desktop) {
    loaded = load_png_image(k_png_desktop, &picture);
    title = table_string(60060, 64);
    hint = table_string(60054, 256);
  } else if (theme == k_theme_room) {
    loaded = load_png_image(k_png_room, &picture);
    title = table_string(60066, 64);
    hint = table_string(60067, 256);
  }
  bd_log("load resource: %x, %x", theme == k_theme_room && loaded ? 1u : 0u, loaded ? 1u : 0u);
  if (!loaded) return false;
  std::lock_guard<std::mutex> hold(r.lock);
  r.picture = std::move(picture);
  instruction_texts& t = r.texts;
  t.theme = theme;
  t.title = title;
  t.hint = hint;
  for (int i = 0; i < 5; ++i) t.steps[i] = table_string(60061 + i, 32);
  t.airplay = table_string(60055, 16);
  t.mirroring = table_string(60056, 16);
  t.restart_note = table_string(60057, 64);
  t.text_colour = 0x26303A;
  t.value_colour = 0x000000;
  t.note_colour = 0x808080;
  return true;
}

instruction_texts instruction_snapshot() {
  instruction_resources& r = instruction_res();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.texts;
}

}  // namespace bd_app
