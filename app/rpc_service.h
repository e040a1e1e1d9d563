// The served RPC interface: the manager routines that forward the meeting client's calls to
// application objects, the registry of live contexts, and the sink client through which each
// context reports back. A context handle is a random 64-bit value, valid only on the
// connection that created it; that connection's end runs the context down (stop, destroy).
#pragma once

#include "app/beamdock_object.h"

#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_wire.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// The meeting client's sink endpoint, one connection per context.
class rpc_snx_client final : public if_beamdock_sink {
 public:
  // Sink calls wait at most this long for their reply.
  static constexpr int k_call_timeout_ms = 5000;

  // Connects to <runtime dir>/snxhostsink<uid><client_pid> (or endpoint when given).
  explicit rpc_snx_client(pid_t client_pid, const std::string& endpoint = {});
  ~rpc_snx_client();
  void set_client_value(int32_t v) { client_value_ = v; }
  bool bound() { return client_.connected(); }

  // 1 without a binding or with client value 0; -9999 when the call failed or timed out.
  int32_t on_data(const void* data, uint32_t length) override;
  int32_t on_message(int32_t code, int32_t value, const void* data, uint32_t length) override;

 private:
  int32_t call(const bd_rpc::sink_request& r);
  bd_rpc::frame_client client_;
  int32_t client_value_ = 0;
};

class beamdock_rpc_service {
 public:
  using object_factory = std::function<if_beamdock*()>;
  // Builds the sink client of a new context; tests point it elsewhere.
  using sink_factory = std::function<std::unique_ptr<rpc_snx_client>(pid_t client_pid)>;

  beamdock_rpc_service();
  ~beamdock_rpc_service();
  void set_object_factory(object_factory f) { make_object_ = std::move(f); }
  void set_sink_factory(sink_factory f) { make_sink_ = std::move(f); }

  // Serves on endpoint (a socket path); on_last_rundown runs when a rundown empties the
  // registry. False with errno when the endpoint could not be made.
  bool start(const std::string& endpoint, std::function<void()> on_last_rundown);
  // Ends every connection (their contexts run down) and stops serving.
  void stop();
  size_t context_count();
  // The client made contexts and destroyed every one itself: none was run down by a lost
  // connection and none is left. Its end is then a normal one.
  bool client_done();
  uint64_t refused_peers() const { return server_.refused_peers(); }

  // One request body in, one reply body out (exposed for the hostile-frame tests).
  std::vector<uint8_t> handle(uint64_t connection, pid_t peer_pid,
                              const std::vector<uint8_t>& request);
  void rundown(uint64_t connection);

 private:
  struct context {
    if_beamdock* object = nullptr;
    std::unique_ptr<rpc_snx_client> client;
    uint64_t connection = 0;
  };
  if_beamdock* find(uint64_t handle, uint64_t connection);
  bool destroy(uint64_t handle, uint64_t connection);
  uint64_t new_handle();

  object_factory make_object_;
  sink_factory make_sink_;
  std::function<void()> on_last_rundown_;
  std::mutex lock_;  // guards registry_
  std::map<uint64_t, context> registry_;
  bool created_any_ = false;  // guarded by lock_
  bool ran_down_any_ = false;  // guarded by lock_
  bd_rpc::frame_server server_;
};
