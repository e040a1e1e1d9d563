// The arithmetic of the windows' placement and text layout, kept apart from the windows so that
// it can be checked on its own.
#pragma once

#include "platform/ui/window.h"

#include <functional>
#include <string>
#include <vector>

namespace bd_app {

// Centres window on reference, then keeps it inside limit: pushed left or up off the right or
// bottom edge, then right or down off the left or top edge (the second wins on a too small
// limit). The size is kept.
bd_ui::Rect centre_rect(const bd_ui::Rect& window, const bd_ui::Rect& reference,
                        const bd_ui::Rect& limit);

// A window of outer size w x h that starts at current's top-left, kept inside the work area;
// a size larger than the work area is first shrunk to fit it with its aspect kept.
bd_ui::Rect clamp_to_work_area(const bd_ui::Rect& current, int w, int h, const bd_ui::Rect& work);

// The passcode window's top-left: centred across the work area, 60 below its top.
void passcode_position(const bd_ui::Rect& work, int width, int* x, int* y);

// text when x + its width stays within limit; otherwise text cut by whole characters, ending
// in "...", as long as still fits (just "..." when nothing does).
std::string fit_with_ellipsis(const std::string& text, double x, double limit,
                              const std::function<double(const std::string&)>& width);

// Where the restart note goes: after the value (2 right of its end, 11 down), or when it would
// pass limit, back at the row's start 34 lower.
void note_position(double row_x, double row_y, double value_end, double note_width, double limit,
                   double* x, double* y);

// The instruction window's recorded size after a fit: the width grows to needed when smaller,
// the height grows by 20 on every call.
void grow_to_fit(int needed_width, int* width, int* height);

// The main window's client height when the song strip opens: the render area keeps its aspect
// at the strip's width, plus the strip's 150.
int strip_client_height(int strip_width, int render_width, int render_height);
// A picture size scaled to the strip's width with its aspect kept (unchanged for a 0 width).
void scale_to_strip(int strip_width, int* width, int* height);

}  // namespace bd_app

namespace bd_app {
// Breaks text into lines no wider than width at spaces (a word wider than the line stays whole
// on its own line); explicit line breaks are kept.
std::vector<std::string> wrap_text(const std::string& text, double width,
                                   const std::function<double(const std::string&)>& measure);
}  // namespace bd_app
