// Plays the meeting client: serves the sink endpoint, starts beamdock with its switches,
// waits for it to listen and drives the served interface; prints every sink message.
#pragma once

#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_wire.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bd_standin {

struct sink_message {
  int32_t code = 0;
  int32_t value = 0;
  std::vector<uint8_t> data;
};

// One line per sink message; passcodes are shown as "(set)" unless show_codes.
std::string describe(const sink_message& m, bool show_codes = false);

class standin {
 public:
  standin() = default;
  ~standin();

  // Serves <runtime>/snxhostsink<uid><own pid>.
  bool serve_sink();
  // Starts program with "-event <fd> -pid <own pid>" in a process group of its own and waits
  // (10 s at most) for it to signal that it listens, then connects to its endpoint.
  bool spawn(const std::string& program, std::vector<std::string> extra_args = {});
  pid_t child() const { return child_; }
  // Waits up to ms for the child to end; its wait status, or -1 when it still runs.
  int wait_child(int ms);

  // Served calls; false when the call failed.
  bool call(const bd_rpc::call_request& r, bd_rpc::call_reply* reply);
  bool create(int32_t client_value);
  bool start(uint32_t flags);
  bool stop();
  bool publish(bool on);
  bool show(int32_t flag);
  bool set_caps(int32_t code, const void* data, uint32_t length);
  bool set_caps_i32(int32_t code, int32_t v) { return set_caps(code, &v, 4); }
  // op 1 returns the new id in *id.
  bool operate(int32_t op, int32_t left, int32_t top, int32_t width, int32_t height, int32_t* id);
  bool destroy();
  void disconnect() { client_.close(); }
  uint64_t handle() const { return handle_; }

  void set_printer(std::function<void(const sink_message&)> p) { printer_ = std::move(p); }
  std::vector<sink_message> messages();
  bool wait_for(int32_t code, int n, int ms);

 private:
  bd_rpc::frame_server sink_;
  bd_rpc::frame_client client_;
  pid_t child_ = 0;
  bool reaped_ = false;
  uint64_t handle_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<sink_message> messages_;
  std::function<void(const sink_message&)> printer_;
};

}  // namespace bd_standin
