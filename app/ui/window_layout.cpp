/*
 * Computes window rectangles and fits text to a width, using nothing but its arguments. Results
 * come back by value or through pointers, and no state is kept between calls. Text is measured by
 * a function the caller passes in, so the same code works with any font or, in a test, with plain
 * byte counts.
 */
#include "app/ui/window_layout.h"

#include <algorithm>
#include <cstdint>

namespace bd_app {

bd_ui::Rect centre_rect(const bd_ui::Rect& w, const bd_ui::Rect& ref, const bd_ui::Rect& limit) {
  bd_ui::Rect r = w;
  r.x = ref.x + (ref.width - w.width) / 2;
  r.y = ref.y + (ref.height - w.height) / 2;
  // The order matters for a window larger than limit: 2200 wide in 0..1920 is centred at -140,
  // pushed to -280 by the right edge, then set to 0 by the left one.
  if (r.x + r.width > limit.x + limit.width) r.x = limit.x + limit.width - r.width;
  if (r.y + r.height > limit.y + limit.height) r.y = limit.y + limit.height - r.height;
  if (r.x < limit.x) r.x = limit.x;
  if (r.y < limit.y) r.y = limit.y;
  return r;
}

bd_ui::Rect clamp_to_work_area(const bd_ui::Rect& cur, int w, int h, const bd_ui::Rect& work) {
  // A picture larger than the work area is shown whole: shrunk with its aspect kept.
  if (w > work.width || h > work.height) {
    // Compares the aspects by cross-multiplying in 64 bits, without rounding. In 1920 x 1040, 3840
    // x 1000 is limited by width and becomes 1920 x 500; 3000 x 2000 is limited by height and
    // becomes 1560 x 1040. The other side is computed first, while the old size is still there,
    // and stays at least 1.
    if (int64_t(w) * work.height > int64_t(h) * work.width) {
      h = std::max(1, int(int64_t(h) * work.width / w));
      w = work.width;
    } else {
      w = std::max(1, int(int64_t(w) * work.height / h));
      h = work.height;
    }
  }
  int left = std::max(cur.x, work.x);
  int top = std::max(cur.y, work.y);
  int right = left + w;
  int bottom = top + h;
  if (right > work.x + work.width) {
    right = work.x + work.width;
    left = right - w;
  }
  if (bottom > work.y + work.height) {
    bottom = work.y + work.height;
    top = bottom - h;
  }
  left = std::max(left, work.x);
  top = std::max(top, work.y);
  return bd_ui::Rect{left, top, w, h};
}

void passcode_position(const bd_ui::Rect& work, int width, int* x, int* y) {
  *x = work.x + (work.width - width) / 2;
  *y = work.y + 60;
}

namespace {
// Drops the last UTF-8 character.
void drop_last(std::string* s) {
  while (!s->empty()) {
    const unsigned char c = static_cast<unsigned char>(s->back());
    s->pop_back();
    // Bytes of the form 10xxxxxx continue a character, so popping goes on until its first byte is
    // gone: C3 A4 goes as a pair.
    if ((c & 0xC0) != 0x80) break;
  }
}
}  // namespace

std::string fit_with_ellipsis(const std::string& text, double x, double limit,
                              const std::function<double(const std::string&)>& width) {
  if (x + width(text) <= limit) return text;
  std::string cut = text;
  while (!cut.empty() && x + width(cut + "...") > limit) drop_last(&cut);
  return cut + "...";
}

void note_position(double row_x, double row_y, double value_end, double note_width, double limit,
                   double* x, double* y) {
  *x = value_end + 2;
  *y = row_y + 11;
  // With the value ending at 1000, a 100 wide note would reach 1102; past a limit of 1060 it goes
  // to row_x instead.
  if (*x + note_width > limit) {
    *x = row_x;
    *y = row_y + 34;
  }
}

void grow_to_fit(int needed_width, int* width, int* height) {
  if (*width < needed_width) *width = needed_width;
  *height += 20;
}

int strip_client_height(int strip_width, int render_width, int render_height) {
  // No picture yet: just the strip, and no division by zero.
  if (render_width <= 0) return 150;
  return int(int64_t(strip_width) * render_height / render_width) + 150;
}

void scale_to_strip(int strip_width, int* width, int* height) {
  // Leaves both values alone rather than divide by a zero width.
  if (strip_width <= 0 || *width <= 0) return;
  *height = int(int64_t(*height) * strip_width / *width);
  *width = strip_width;
}

}  // namespace bd_app

namespace bd_app {

std::vector<std::string> wrap_text(const std::string& text, double width,
                                   const std::function<double(const std::string&)>& measure) {
  std::vector<std::string> lines;
  size_t start = 0;
  // <= rather than <, so empty text gives one empty line and a closing line break gives an empty
  // last line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string para = text.substr(start, end - start);
    std::string line;
    size_t pos = 0;
    while (pos < para.size()) {
      size_t sp = para.find(' ', pos);
      if (sp == std::string::npos) sp = para.size();
      const std::string word = para.substr(pos, sp - pos);
      const std::string trial = line.empty() ? word : line + " " + word;
      // An empty line takes its word unmeasured, so a word that is too wide neither loops nor
      // leaves a blank line before it.
      if (!line.empty() && measure(trial) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = trial;
      }
      pos = sp + 1;
    }
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace bd_app
