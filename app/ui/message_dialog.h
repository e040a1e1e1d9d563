// The message dialog: a small modeless window with an icon, a text and an OK button, owned by
// the main window. OK (or closing it) hides it; after an error message (kind 16) it also closes
// the main window.
//
// Threads: the UI thread (the loop that made it) uses it.
#pragma once

#include "platform/ui/ui_window.h"

#include <memory>
#include <string>

namespace bd_app {

enum : int { k_message_error = 16, k_message_warning = 48, k_message_info = 64 };

class message_dialog final : private bd_ui::MessageTarget {
 public:
  static constexpr int k_id_ok = 1;

  message_dialog() = default;
  ~message_dialog();

  bool create(bd_ui::MessageLoop* loop, bd_ui::Handle owner);
  void destroy();
  // Kind 16 shows the error icon, 48 the warning icon (others keep the icon shown); the text
  // goes into the dialog and the dialog shows, centred on its owner.
  void show_message(int kind, const std::string& utf8);
  bd_ui::UiWindow* window() const { return window_.get(); }
  int kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The OK button in client coordinates.
  bd_ui::Rect ok_button() const;

 private:
  intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) override;
  void paint();
  void command(int id);

  std::unique_ptr<bd_ui::UiWindow> window_;
  bd_ui::Handle owner_ = 0;
  int kind_ = 0;
  int icon_ = 0;  // 0 none, 16 error, 48 warning
  std::string text_ = "beamdock Ap";
  bool pressed_ = false;
};

}  // namespace bd_app
