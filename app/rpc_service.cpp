/*
 * Carries requests from the frame server to application objects, and the objects' reports back to
 * the client that made them. The server callbacks set in start() feed each request body to
 * handle() and each connection's end to rundown(); both go through registry_, which ties a handle
 * to its object, sink client and connection. lock_ covers the registry and its two flags, and is
 * released before any call into an object.
 */
#include "app/rpc_service.h"

#include "app/app_log.h"

#include "platform/rpc/rpc_socket.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>

using namespace bd_rpc;

rpc_snx_client::rpc_snx_client(pid_t client_pid, const std::string& endpoint) {
  bd_log("create rpc proxy: %p, %d", static_cast<void*>(this), static_cast<int>(client_pid));
  std::string path = endpoint;
  // A given endpoint wins; otherwise the path is built from the pid. With neither, or when
  // connecting fails, the client stays unconnected and its sink calls return 1.
  if (path.empty() && client_pid > 0) {
    const std::string dir = runtime_dir();
    if (!dir.empty()) path = endpoint_path(dir, "snxhostsink", ::geteuid(), client_pid);
  }
  if (path.empty()) return;
  bd_log("start rpc client: %s", path.c_str());
  if (!client_.connect(path)) bd_log("sink endpoint not reachable: %s", path.c_str());
}

rpc_snx_client::~rpc_snx_client() { bd_log("destroy rpc proxy: %p", static_cast<void*>(this)); }

int32_t rpc_snx_client::call(const sink_request& r) {
  std::vector<uint8_t> body;
  sink_reply reply;
  // The reply is decoded only once the transport call succeeded. A transport failure, an
  // unreadable reply and a reply with a bad status all become k_call_failed.
  if (!client_.call(encode(r), &body, k_call_timeout_ms) ||
      decode(body.data(), body.size(), &reply) != k_status_ok || reply.status != k_status_ok) {
    bd_log("rpc exception happens: %d", r.code);
    return k_call_failed;
  }
  return reply.result;
}

int32_t rpc_snx_client::on_data(const void* data, uint32_t length) {
  if (!client_.connected() || client_value_ == 0) return 1;
  sink_request r;
  r.op = k_sink_on_data;
  r.client_value = client_value_;
  // Tells null apart from an empty buffer: a non-null pointer with length 0 sends has_data true
  // and no bytes.
  r.has_data = data != nullptr;
  if (data)
    r.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  return call(r);
}

int32_t rpc_snx_client::on_message(int32_t code, int32_t value, const void* data, uint32_t length) {
  if (!client_.connected() || client_value_ == 0) return 1;
  bd_log("sink on message: 0x%x, %d", code, value);
  sink_request r;
  r.op = k_sink_on_message;
  r.client_value = client_value_;
  r.code = code;
  r.value = value;
  r.has_data = data != nullptr;
  if (data)
    r.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  const int32_t result = call(r);
  std::fill(r.data.begin(), r.data.end(), 0);  // may hold a passcode
  return result;
}

beamdock_rpc_service::beamdock_rpc_service()
    : make_object_([] { return create_beamdock_object(); }),
      make_sink_([](pid_t pid) { return std::make_unique<rpc_snx_client>(pid); }) {}

beamdock_rpc_service::~beamdock_rpc_service() { stop(); }

bool beamdock_rpc_service::start(const std::string& endpoint, std::function<void()> on_last) {
  // Stored before serving begins, because a connection may end, and rundown() read it, as soon as
  // the server runs.
  on_last_rundown_ = std::move(on_last);
  return server_.start(
      endpoint,
      [this](const frame_server::connection_info& c, const std::vector<uint8_t>& req) {
        return handle(c.id, c.peer_pid, req);
      },
      [this](const frame_server::connection_info& c) { rundown(c.id); });
}

void beamdock_rpc_service::stop() { server_.stop(); }

size_t beamdock_rpc_service::context_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return registry_.size();
}

bool beamdock_rpc_service::client_done() {
  std::lock_guard<std::mutex> hold(lock_);
  return created_any_ && !ran_down_any_ && registry_.empty();
}

// Draws again on a failed or short read, on 0 and on a handle already in use. It takes lock_
// itself, so the caller must not hold it.
uint64_t beamdock_rpc_service::new_handle() {
  for (;;) {
    uint64_t h = 0;
    if (::getrandom(&h, sizeof h, 0) != sizeof h || h == 0) continue;
    std::lock_guard<std::mutex> hold(lock_);
    if (!registry_.count(h)) return h;
  }
}

// The pointer is used after lock_ is released, so it is good only until destroy() removes the same
// entry.
if_beamdock* beamdock_rpc_service::find(uint64_t handle, uint64_t connection) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = registry_.find(handle);
  // A handle of another connection is as unknown as a made-up one.
  if (it == registry_.end() || it->second.connection != connection) return nullptr;
  return it->second.object;
}

bool beamdock_rpc_service::destroy(uint64_t handle, uint64_t connection) {
  context c;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = registry_.find(handle);
    if (it == registry_.end() || it->second.connection != connection) return false;
    // Taking the entry out under the lock lets one caller win: a second destroy of the handle
    // finds nothing and returns false, so the object is released once. The moved context also
    // keeps the sink client alive until the object has been destroyed.
    c = std::move(it->second);
    registry_.erase(it);
  }
  c.object->destroy();
  c.object->release();
  bd_log("destroy beam dock: %p", static_cast<void*>(c.object));
  return true;
}

std::vector<uint8_t> beamdock_rpc_service::handle(uint64_t connection, pid_t peer_pid,
                                                  const std::vector<uint8_t>& request) {
  call_request req;
  call_reply reply;
  reply.status = decode(request.data(), request.size(), &req);
  if (reply.status != k_status_ok) {
    bd_log("rpc request refused: status %u", reply.status);
    return encode(reply);
  }
  if (req.op == k_op_create) {
    bd_log("beamdock create: %d, %d", static_cast<int>(peer_pid), req.arg);
    std::unique_ptr<rpc_snx_client> client = make_sink_(peer_pid);
    client->set_client_value(req.arg);
    // Asked before the object is made, so a refusal leaves nothing to undo. Only k_sink_refused
    // stops the creation; other results go on.
    if (client->on_message(k_sink_created, static_cast<int32_t>(::getpid()), nullptr, 0) ==
        k_sink_refused) {
      bd_log("fail to send back: %d", k_sink_refused);
      return encode(reply);
    }
    if_beamdock* object = make_object_();
    if (!object) return encode(reply);
    object->create(client.get());
    const uint64_t h = new_handle();
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Moving the unique_ptr does not move the client itself, so the raw pointer given to
      // create() stays good.
      registry_[h] = context{object, std::move(client), connection};
      created_any_ = true;
    }
    bd_log("beamdock create end: %p", static_cast<void*>(object));
    reply.result = 1;
    reply.handle = h;
    return encode(reply);
  }
  if (req.op == k_op_destroy) {
    reply.result = destroy(req.handle, connection) ? 1 : 0;
    if (!reply.result) reply.status = k_status_bad_handle;
    return encode(reply);
  }
  if_beamdock* object = find(req.handle, connection);
  if (!object) {
    reply.status = k_status_bad_handle;
    return encode(reply);
  }
  bool ok = false;
  // An op without a case here leaves ok false: the reply then has result 0 with an ok status,
  // unlike an unknown handle.
  switch (req.op) {
    case k_op_start:
      bd_log("start beamdock: %p", static_cast<void*>(object));
      ok = object->start(static_cast<uint32_t>(req.arg));
      break;
    case k_op_stop:
      bd_log("stop beamdock: %p", static_cast<void*>(object));
      ok = object->stop();
      break;
    case k_op_publish:
      bd_log("publish beamdock: %p, %d", static_cast<void*>(object), req.arg);
      ok = object->publish(req.arg != 0);
      break;
    case k_op_show:
      bd_log("show beamdock: %p, %d", static_cast<void*>(object), req.arg);
      ok = object->show(req.arg);
      break;
    case k_op_set_caps:
      bd_log("set caps: %p, %d", static_cast<void*>(object), req.arg);
      ok = object->set_caps(req.arg, req.has_data ? req.data.data() : nullptr,
                            static_cast<uint32_t>(req.data.size()));
      break;
    case k_op_operate_render_window:
      ok = object->operate_render_window(req.data.data(), req.data.size());
      if (ok) {
        bd_render_window_record r;
        std::memcpy(&r, req.data.data(), sizeof r);
        bd_log("operate render window: %p, %d, %d,(%d, %d, %d, %d)", static_cast<void*>(object),
               r.operation, r.id, r.rect.left, r.rect.top, r.rect.width, r.rect.height);
      }
      // Copied after the call, so changes made in place reach the client, and before the wipe
      // below, which would otherwise send back zeros.
      reply.data = req.data;
      break;
  }
  std::fill(req.data.begin(), req.data.end(), 0);
  reply.result = ok ? 1 : 0;
  return encode(reply);
}

// Collects the handles first and then works without the lock, since find() and destroy() lock the
// same non-recursive mutex.
void beamdock_rpc_service::rundown(uint64_t connection) {
  std::vector<uint64_t> handles;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [h, c] : registry_)
      if (c.connection == connection) handles.push_back(h);
  }
  // A client that destroyed its contexts itself stops here: the flag stays unset and
  // on_last_rundown_ does not run.
  if (handles.empty()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ran_down_any_ = true;
  }
  bool emptied = false;
  for (uint64_t h : handles) {
    bd_log("rundown: %zu", handles.size());
    if (if_beamdock* object = find(h, connection)) object->stop();
    if (destroy(h, connection)) {
      std::lock_guard<std::mutex> hold(lock_);
      // The last destroy decides: with two contexts left, both of this connection, the first gives
      // false and the second true. If another connection still has one, it stays false.
      emptied = registry_.empty();
    }
  }
  // Called without the lock, so the callback may use context_count() or client_done().
  if (emptied && on_last_rundown_) on_last_rundown_();
}
