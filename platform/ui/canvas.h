#pragma once
// Drawing helpers over cairo: fonts through fontconfig (the UI faces map to DejaVu Sans), UTF-8
// text measured and drawn from the top of its line, colours, pictures, and PNG decoding (libpng)
// into premultiplied ARGB32.

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/window.h"

namespace bd_ui {

struct Font {
  std::string family = "Segoe UI";
  // Positive: the height of the line (ascent + descent), as a cell height; negative: the em
  // size, as a character height.
  double height = 12;
  bool bold = false;
  bool antialias = true;
};

// The installed face that stands for a family ("Segoe UI", "Arial", "Tahoma" -> "DejaVu Sans").
std::string FaceFor(const std::string& family);
// Selects the font on cr.
void SetFont(cairo_t* cr, const Font& font);
// Width in pixels of UTF-8 text in the selected font (advance, not ink).
double TextWidth(cairo_t* cr, const std::string& utf8);
// Draws UTF-8 text with the top of its line at (x, y) in 0xRRGGBB (opaque).
void DrawText(cairo_t* cr, double x, double y, const std::string& utf8, uint32_t rgb);
// Fills a rectangle with 0xRRGGBB (opaque).
void FillRect(cairo_t* cr, double x, double y, double w, double h, uint32_t rgb);

// A cairo surface over an Image's memory (premultiplied BGRA is cairo's ARGB32 on this
// machine); destroy it before the image.
cairo_surface_t* SurfaceFor(Image* image);
// Draws a picture with its top-left at (x, y), scaled to w x h (w, h <= 0: its own size).
void DrawImage(cairo_t* cr, const Image& image, double x, double y, double w = 0, double h = 0);

// Frees cairo's and fontconfig's process-wide font caches (at exit, when no cairo object is
// left), so leak checkers see a clean exit.
void ReleaseTextCaches();

// Largest side a decoded PNG may have.
constexpr int32_t kMaxPngSide = 4096;
// Decodes a PNG into premultiplied ARGB32; false (out untouched) on a bad or too large file.
bool DecodePng(const uint8_t* data, size_t size, Image* out);

}  // namespace bd_ui
