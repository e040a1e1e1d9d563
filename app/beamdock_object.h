// The application object that the meeting client drives, one per RPC context: it owns a
// worker thread with the four servers on it, starts, stops and publishes them, keeps the
// service name and the passcode, turns server messages into main-window actions and reports
// events to the client's sink as numbered messages 769-777.
#pragma once

#include "app/app_servers.h"
#include "app/main_window.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The meeting client's event sink.
class if_beamdock_sink {
 public:
  virtual int32_t on_data(const void* data, uint32_t length) = 0;
  virtual int32_t on_message(int32_t code, int32_t value, const void* data, uint32_t length) = 0;

 protected:
  ~if_beamdock_sink() = default;
};

// Sink message codes.
enum bd_sink_code : int32_t {
  k_sink_created = 769,  // value: the process id
  k_sink_window = 770,   // value: the main window's handle; -9999 refuses the start
  k_sink_first_activity = 771,
  k_sink_started = 772,        // value 1
  k_sink_service_info = 773,   // data: bd_service_info
  k_sink_new_passcode = 774,   // data: the passcode and its NUL
  k_sink_window_shown = 775,   // value 1 for the rodozev share
  k_sink_window_closed = 776,  // value: the close kind
  k_sink_passcode_text = 777,  // data: the passcode text the server gave
};
constexpr int32_t k_sink_refused = -9999;

struct bd_service_info {
  char network[128];
  char name[128];    // UTF-8, at most 63 bytes
  char passcode[8];  // at most 7 characters
};
static_assert(sizeof(bd_service_info) == 264);

// The render-window record of operate_render_window, in and out.
struct bd_render_window_record {
  int32_t operation;
  bd_rect rect;
  int32_t id;  // 0: every video window
};
static_assert(sizeof(bd_render_window_record) == 24);

// Capability codes of set_caps.
enum bd_caps_code : int32_t {
  k_caps_name = 48,
  k_caps_passcode = 49,
  k_caps_pass_type = 50,
  k_caps_suppress_passcode_window = 51,
  k_caps_screen_rect = 52,
  k_caps_theme = 53,
  k_caps_window_option = 54,
  k_caps_rodozev_password = 55,
};
// A passcode travels in the 8-byte field of bd_service_info.
constexpr size_t k_max_passcode = 7;

class if_beamdock {
 public:
  virtual int32_t add_ref() = 0;
  virtual int32_t release() = 0;
  // 0 with *out set (and a reference added), or -1 for an unknown id.
  virtual int32_t query_interface(uint32_t id, void** out) = 0;
  virtual bool create(if_beamdock_sink* sink) = 0;
  virtual bool destroy() = 0;
  virtual bool start(uint32_t flags) = 0;
  virtual bool stop() = 0;
  virtual bool publish(bool on) = 0;
  virtual bool show(int32_t flag) = 0;
  // False for a buffer shorter than the record; the record comes back with a new video
  // window's id after operation 1.
  virtual bool operate_render_window(void* record, size_t length) = 0;
  virtual bool set_caps(int32_t code, const void* data, uint32_t length) = 0;

 protected:
  virtual ~if_beamdock() = default;
};

constexpr uint32_t k_iid_object = 0x10000;
constexpr uint32_t k_iid_beamdock = 0x71000000;
constexpr uint32_t k_iid_server_sink = 0x71100000;

// A new object holding one reference, or null. Without arguments it gets the real servers and
// the process's main window.
if_beamdock* create_beamdock_object();
if_beamdock* create_beamdock_object(std::unique_ptr<bd_app_servers> servers,
                                    if_main_window* window);

// 32 hex digits from the system's random source; empty when it gives nothing.
std::string make_link_password();

// Four decimal digits, uniform over 0000-9999, from the system's random source.
void make_passcode(char out[5]);
