/*
 * Draws text, rectangles and pictures on a cairo context and decodes PNG data into an Image.
 * SetFont leaves its choice on the context, and TextWidth and DrawText use whatever font is
 * selected there, so it has to run first. SurfaceFor and DrawImage wrap an Image's own memory
 * instead of copying it, which is why the pixels must be premultiplied. DecodePng delivers them in
 * that form.
 */
#include "platform/ui/canvas.h"

#include <fontconfig/fontconfig.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace bd_ui {

// The match is exact and case-sensitive; an empty family also gets the default face, and other
// names go to cairo unchanged.
std::string FaceFor(const std::string& family) {
  if (family == "Segoe UI" || family == "Arial" || family == "Tahoma" || family.empty()) {
    return "DejaVu Sans";
  }
  return family;
}

void SetFont(cairo_t* cr, const Font& font) {
  cairo_select_font_face(cr, FaceFor(font.family).c_str(), CAIRO_FONT_SLANT_NORMAL,
                         font.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_font_options_set_antialias(o, font.antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_SLIGHT);
  cairo_set_font_options(cr, o);
  cairo_font_options_destroy(o);
  double size = font.height < 0 ? -font.height : font.height;
  // Height 0 falls back to an em of 12 and skips the cell-height step below.
  if (size <= 0) size = 12;
  cairo_set_font_size(cr, size);
  if (font.height > 0) {
    // A cell height: shrink the em so that ascent + descent fill it.
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    const double line = fe.ascent + fe.descent;
    // Font extents grow about in step with the em. With height 12 and a measured line of 14, the
    // em becomes 12 * 12 / 14, about 10.3, and the line comes out near 12.
    if (line > 0) cairo_set_font_size(cr, size * size / line);
  }
}

double TextWidth(cairo_t* cr, const std::string& utf8) {
  if (utf8.empty()) return 0;
  cairo_text_extents_t te;
  cairo_text_extents(cr, utf8.c_str(), &te);
  return te.x_advance;
}

void DrawText(cairo_t* cr, double x, double y, const std::string& utf8, uint32_t rgb) {
  if (utf8.empty()) return;
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0,
                       (rgb & 255) / 255.0);
  // Cairo places text by its baseline, so the ascent is added to make y the top of the line.
  cairo_move_to(cr, x, y + fe.ascent);
  cairo_show_text(cr, utf8.c_str());
}

void FillRect(cairo_t* cr, double x, double y, double w, double h, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0,
                       (rgb & 255) / 255.0);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

cairo_surface_t* SurfaceFor(Image* image) {
  return cairo_image_surface_create_for_data(image->data(), CAIRO_FORMAT_ARGB32, image->width(),
                                             image->height(), image->stride());
}

void DrawImage(cairo_t* cr, const Image& image, double x, double y, double w, double h) {
  if (image.empty()) return;
  // Cairo takes a non-const pointer, but the surface is a source here and is not drawn on.
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(const_cast<uint8_t*>(image.data()), CAIRO_FORMAT_ARGB32,
                                          image.width(), image.height(), image.stride());
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // Translating before scaling keeps x and y in the caller's units. A 100-pixel-wide image with w
  // = 50 gets a factor of 0.5. If either w or h is not positive, neither is applied.
  if (w > 0 && h > 0 && (w != image.width() || h != image.height())) {
    cairo_scale(cr, w / image.width(), h / image.height());
  }
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

void ReleaseTextCaches() {
  // Cairo's font caches hold fontconfig objects, so they must go before FcFini takes fontconfig
  // down.
  cairo_debug_reset_static_data();
  FcFini();
}

bool DecodePng(const uint8_t* data, size_t size, Image* out) {
  if (!data || size < 8 || !out) return false;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) return false;
  // The size is checked from the header, before memory for the pixels is allocated.
  if (img.width == 0 || img.height == 0 || img.width > uint32_t(kMaxPngSide) ||
      img.height > uint32_t(kMaxPngSide)) {
    png_image_free(&img);
    return false;
  }
  img.format = PNG_FORMAT_BGRA;
  // Decoding goes into a local image, so a failure in the pixel data leaves *out as it was.
  Image result(int32_t(img.width), int32_t(img.height));
  if (!png_image_finish_read(&img, nullptr, result.data(), result.stride(), nullptr)) {
    png_image_free(&img);
    return false;
  }
  // Straight alpha to premultiplied.
  for (int32_t y = 0; y < result.height(); ++y) {
    uint8_t* p = result.row(y);
    for (int32_t x = 0; x < result.width(); ++x, p += 4) {
      const uint32_t a = p[3];
      if (a == 255) continue;
      // Adding 127 rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      // Alpha 0 turns the colour to 0.
      for (int c = 0; c < 3; ++c) p[c] = uint8_t((p[c] * a + 127) / 255);
    }
  }
  *out = std::move(result);
  return true;
}

}  // namespace bd_ui
