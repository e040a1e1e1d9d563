// Pictures and pointer shapes with geometry from the input, as a receive channel would hand
// them on, into the AS view (headless, software drawing) and the still-image renderer: every
// rectangle, size and length claim is checked against the bytes actually given.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/render/as_view.h"
#include "engine/render/still_image_renderer.h"
#include "platform/ui/ui_window.h"

using namespace Morvia;

namespace {

class NoMessages final : public bd_ui::MessageTarget {
 public:
  intptr_t Deliver(uint32_t, uintptr_t, intptr_t, bool* handled) override {
    *handled = false;
    return 0;
  }
};

// Reads from what the renderer reports: one byte in every 64 of a picture and the last byte of a
// pointer image, so an overstated length leads to a read past the buffer's end.
class Sink final : public IStillImageObserver {
 public:
  void OnPictureImage(const StillImageRecord& r, uint32_t, uint32_t, uint32_t) override {
    for (uint32_t i = 0; i < r.length; i += 64) total += r.data[i];
  }
  void OnPointerImage(const uint8_t* png, uint32_t length, int32_t, int32_t,
                      const StillPointerPosition&) override {
    if (length) total += png[length - 1];
  }
  void OnPointerMoved(const StillPointerPosition& p) override { total += uint32_t(p.x); }
  uint32_t total = 0;
};

// Takes big-endian numbers off the front of the input and yields zeros once it runs out, so short
// inputs still give full records. With 01 02 left, Take(2) is 258; with 01 alone it is 256.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t Take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n ? *p : 0);
      if (n) ++p, --n;
    }
    return v;
  }
};

struct Fixture {
  Fixture() {
    bd_ui::LoopOptions o;
    o.headless = true;
    loop = std::make_unique<bd_ui::MessageLoop>(o);
    bd_ui::WindowSpec s;
    s.rect = bd_ui::Rect{0, 0, 96, 72};
    s.visible = true;
    bd_ui::UiWindow::Create(loop.get(), s, &target, &parent);
    IWdNUnknown* u = nullptr;
    if (parent && CreateASView(parent->handle(), 0, &u) == kOk) {
      // The queried interface holds its own reference, so u can be released and used again for the
      // second object.
      u->QueryInterface(&IID_IASView, reinterpret_cast<void**>(&view));
      ComPtr<IASViewWin> win;
      if (QueryAs(u, IID_IASViewWin, win) == kOk) win->SetRenderMethod(0);
      u->Release();
    }
    if (CreateASWebClientLiteRender(&sink, &u) == kOk) {
      u->QueryInterface(&IID_IASInput, reinterpret_cast<void**>(&still));
      u->Release();
    }
  }
  std::unique_ptr<bd_ui::MessageLoop> loop;
  NoMessages target;
  std::unique_ptr<bd_ui::UiWindow> parent;
  IASView* view = nullptr;
  Sink sink;
  IASInput* still = nullptr;
};

}  // namespace

// The low bit of the first byte picks a pointer shape or a picture. The view outlives a single
// run, so earlier shapes, sequence numbers and screen copies affect later inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture;  // kept for the whole run: one window, one view
  if (!f->view || !f->still) return 0;
  Reader r{data, size};
  const uint32_t kind = r.Take(1);
  if (kind & 1) {
    ASCursorRecord c;
    // Signed bytes allow negative and zero sizes as well as small positive ones.
    c.hot_x = int8_t(r.Take(1));
    c.hot_y = int8_t(r.Take(1));
    c.width = int8_t(r.Take(1));
    c.height = int8_t(r.Take(1));
    c.stride = int8_t(r.Take(1));
    c.bits_per_pixel = uint8_t(r.Take(1));
    // Braced lists are evaluated left to right, which fixes the order in which these Take calls
    // consume the input; arguments of a function call would not.
    ASSize display{int16_t(r.Take(2)), int16_t(r.Take(2))};
    ASPoint at{int16_t(r.Take(2)), int16_t(r.Take(2))};
    const uint32_t id = r.Take(1);
    std::vector<uint8_t> planes(r.p, r.p + r.n);
    // With an odd count the spare byte goes to plane1: 5 bytes split into 2 and 3.
    const size_t half = planes.size() / 2;
    c.plane0 = planes.data();
    c.plane0_length = uint32_t(half);
    c.plane1 = planes.data() + half;
    c.plane1_length = uint32_t(planes.size() - half);
    f->view->SetCursor(id, &c, &display, &at, 0);
    f->still->SetCursor(id, &c, &display, &at, 0);
    return 0;
  }
  static const uint32_t codes[] = {1, 2, 3, 6, 0, 4};
  VideoFormat format{codes[r.Take(1) % 6], r.Take(1) % 97, r.Take(1) % 97};
  // An edge may reach 255 while the picture's sides stop at 96, so rectangles outside the picture
  // occur.
  VideoRect visible{r.Take(1), r.Take(1), r.Take(1), r.Take(1)};
  const uint32_t sequence = r.Take(1);
  const uint32_t count = r.Take(1) % 5;
  VideoRect rects[4];
  for (uint32_t i = 0; i < count; ++i)
    rects[i] = VideoRect{r.Take(1), r.Take(1), r.Take(1), r.Take(1)};
  ASSize screen{int32_t(r.Take(1)), int32_t(r.Take(1))};
  // The picture's bytes: exactly what is left, so every length claim meets its real end.
  std::vector<uint8_t> pixels(r.p, r.p + r.n);
  const uint8_t* bytes = pixels.empty() ? nullptr : pixels.data();
  f->view->SetPicture(sequence, bytes, uint32_t(pixels.size()), &format, &visible,
                      count ? rects : nullptr, count, &screen, 0);
  f->still->SetPicture(sequence, bytes, uint32_t(pixels.size()), &format, &visible,
                       count ? rects : nullptr, count, &screen, 0);
  // Handles messages the view posted, such as the one for a changed screen size, before the next
  // input adds more.
  f->loop->RunPending();
  return 0;
}
