/*
 * Carries orders to a server's worker thread: a counted payload and its kind go into a
 * bd_msg_param, a bd_msg keeps a copy of that param, and run hands it to the target's on_message.
 * The copies' references keep the payload alive until the message is gone. Start parameters are
 * filled here too, and built-in texts answer until a string loader is installed.
 */
#include "airplay/server/server_messages.h"

#include "airplay/log/air_log.h"

#include "net/async_socket.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

void copy_limited(char* out, size_t room, const char* text) {
  std::snprintf(out, room, "%s", text ? text : "");
}

std::atomic<server_string_loader> g_string_loader{nullptr};

}  // namespace

void set_server_string_loader(server_string_loader loader) { g_string_loader.store(loader); }

bool load_server_string(int id, char out[k_show_text_size]) {
  // Loaded once, so the test and the call use the same pointer. An installed loader decides alone:
  // after its false the built-in texts are not tried.
  if (const server_string_loader loader = g_string_loader.load()) return loader(id, out);
  const char* text = nullptr;
  if (id == k_str_mirror_port_busy)
    text =
        "zAveza/rOza Zeruz failed to start because TCP port 7100 is in use. Close other "
        "applications and try again.";
  else if (id == k_str_no_audio_device)
    text =
        "There is no sound. zAveza/rOza Zeruz failed to initialize PC audio device. Select "
        "another audio device and try again.";
  if (!text) return false;
  copy_limited(out, k_show_text_size, text);
  return true;
}

bd_start_server_info::~bd_start_server_info() {
  air_log(log_level::debug, "release start server info: %p", static_cast<void*>(this));
  std::memset(password, 0, sizeof password);
}

bool bd_start_server_info::set_password(const char* text) {
  // Tested first because copy_limited cuts silently: 15 bytes and the terminator fill the array,
  // 16 are refused. Null passes and gives an empty passcode.
  if (text && std::strlen(text) > k_max_password_length) {
    air_log(log_level::error, "passcode refused: longer than %zu characters",
            k_max_password_length);
    return false;
  }
  copy_limited(password, sizeof password, text);
  return true;
}

void bd_start_server_info::set_name(const char* text) { copy_limited(name, sizeof name, text); }

bd_msg_param::bd_msg_param(bd_msg_info* info, int kind) : kind_(kind), info_(info) {
  if (info_) info_->add_ref();
}

bd_msg_param::bd_msg_param(const bd_msg_param& other)
    : kind_(other.get_kind()), info_(other.get_info()) {
  if (info_) info_->add_ref();
}

bd_msg_param::~bd_msg_param() {
  air_log(log_level::debug, "server msg param released: %p", static_cast<void*>(this));
  if (info_) info_->release();
}

// The target is held without a reference and has to outlive the queued message.
bd_msg::bd_msg(const bd_msg_param& param, bd_msg_sink* target)
    : wdn::msg_it(0, 0), param_(param), target_(target) {
  air_log(log_level::debug, "build server msg: %d, info: %p, server:%p", param.get_kind(),
          static_cast<void*>(param.get_info()), static_cast<void*>(target));
}

void bd_msg::run() {
  if (target_) target_->on_message(&param_);
}

}  // namespace bd_air
