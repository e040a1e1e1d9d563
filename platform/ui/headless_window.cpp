/*
 * Plays the part of a window in memory, with a picture for a screen and a queue for events.
 * Invalidate, Resize, SetVisible and the Simulate calls put events in the queue through Post, and
 * Pump hands them to the WindowEvents object on the calling thread. A back buffer draws in its own
 * memory, and its Present copies that into the screen through Blit, where ReadBack finds it. One
 * mutex guards the queue and the screen, and it is not held while handlers run.
 */
#include "platform/ui/headless_window.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace bd_ui {
namespace {

// Holds a plain pointer to its window, so the window must outlive the last Present.
class HeadlessWindowBackBuffer final : public BackBuffer {
 public:
  HeadlessWindowBackBuffer(HeadlessWindow* window, int32_t width, int32_t height)
      : window_(window), memory_(size_t(width) * size_t(height) * 4) {
    data_ = memory_.data();
    width_ = width;
    height_ = height;
    stride_ = width * 4;
  }
  bool Present(int32_t x, int32_t y) override {
    window_->Blit(data_, stride_, width_, height_, x, y);
    return true;
  }

 private:
  HeadlessWindow* window_;
  std::vector<uint8_t> memory_;
};

}  // namespace

HeadlessWindow::HeadlessWindow(const WindowOptions& options, WindowEvents* events)
    : events_(events),
      visible_(options.visible),
      screen_(std::max(options.width, 1), std::max(options.height, 1)) {
  screen_.fill(0xFF000000u);
}

HeadlessWindow::~HeadlessWindow() = default;

Rect HeadlessWindow::ClientRect() const {
  std::lock_guard<std::mutex> l(lock_);
  return Rect{0, 0, screen_.width(), screen_.height()};
}

bool HeadlessWindow::IsVisible() const {
  std::lock_guard<std::mutex> l(lock_);
  return visible_;
}

void HeadlessWindow::Post(Event e) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (e == Event::kPaint) {
      // Repaints are merged: while one waits in the queue, further Invalidate calls add nothing.
      // The other events are queued each time.
      if (paint_queued_) return;
      paint_queued_ = true;
    }
    queue_.push_back(e);
  }
  wake_.notify_all();
}

void HeadlessWindow::Invalidate() { Post(Event::kPaint); }
void HeadlessWindow::SimulateScreenChange() { Post(Event::kRecreate); }
void HeadlessWindow::SimulateClose() { Post(Event::kClose); }

bool HeadlessWindow::Pump(int32_t timeout_ms) {
  std::deque<Event> events;
  {
    std::unique_lock<std::mutex> l(lock_);
    // The predicate is tested first, so waiting events are taken without a sleep. A negative
    // time-out counts as 0.
    wake_.wait_for(l, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                   [&] { return !queue_.empty(); });
    // Taking the whole queue at once means that events posted by a handler wait for the next Pump,
    // so a handler that invalidates again cannot hold this one forever.
    events.swap(queue_);
    // Cleared before dispatch, so that an Invalidate from inside OnPaint queues a new paint.
    paint_queued_ = false;
  }
  for (Event e : events) {
    if (!events_) continue;
    switch (e) {
      case Event::kPaint:
        events_->OnPaint();
        break;
      case Event::kSize: {
        // The size is read now, not when the event was queued: after two quick resizes both OnSize
        // calls report the latest one. ClientRect takes the lock, which is free at this point.
        Rect r = ClientRect();
        events_->OnSize(r.width, r.height);
        break;
      }
      case Event::kRecreate:
        events_->OnRecreate();
        break;
      case Event::kClose:
        events_->OnClose();
        break;
    }
  }
  return true;
}

void HeadlessWindow::Resize(int32_t width, int32_t height) {
  {
    std::lock_guard<std::mutex> l(lock_);
    if (width == screen_.width() && height == screen_.height()) return;
    // The new screen starts black; the old picture is not carried over.
    screen_ = Image(std::max(width, 1), std::max(height, 1));
    screen_.fill(0xFF000000u);
  }
  // Post takes lock_ itself and the mutex is not recursive, so it has to be called after the block
  // above.
  Post(Event::kSize);
  Post(Event::kPaint);
}

void HeadlessWindow::SetVisible(bool visible) {
  {
    std::lock_guard<std::mutex> l(lock_);
    visible_ = visible;
  }
  if (visible) Post(Event::kPaint);
}

std::unique_ptr<BackBuffer> HeadlessWindow::CreateBackBuffer(int32_t width, int32_t height) {
  // The upper limit keeps the stride at 65536 bytes and the buffer at 1 GiB or less, well within
  // the integer types used.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  return std::make_unique<HeadlessWindowBackBuffer>(this, width, height);
}

void HeadlessWindow::Blit(const uint8_t* data, int32_t stride, int32_t width, int32_t height,
                          int32_t x, int32_t y) {
  std::lock_guard<std::mutex> l(lock_);
  // Counts each call, even when clipping leaves nothing to copy.
  ++presents_;
  int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
  int32_t x1 = std::min(x + width, screen_.width()), y1 = std::min(y + height, screen_.height());
  for (int32_t row = y0; row < y1; ++row) {
    // Skips the source pixels that clipping cut off. With x = -10, x0 is 0 and reading starts 10
    // pixels, or 40 bytes, into the row.
    const uint8_t* s = data + int64_t(row - y) * stride + int64_t(x0 - x) * 4;
    uint8_t* d = screen_.row(row) + int64_t(x0) * 4;
    for (int32_t i = 0; i < x1 - x0; ++i) {
      d[4 * i] = s[4 * i];
      d[4 * i + 1] = s[4 * i + 1];
      d[4 * i + 2] = s[4 * i + 2];
      // The screen stays opaque whatever alpha the buffer holds.
      d[4 * i + 3] = 0xFF;
    }
  }
}

int32_t HeadlessWindow::PresentCount() const {
  std::lock_guard<std::mutex> l(lock_);
  return presents_;
}

bool HeadlessWindow::ReadBack(Image* out) {
  if (!out) return false;
  std::lock_guard<std::mutex> l(lock_);
  *out = screen_;
  return true;
}

}  // namespace bd_ui
