/*
 * Lets a test drive a session by hand, without a network. The test sets room before a write to
 * force a partial send, then reads written, closed and the sink's vectors. None of the lower
 * socket's overrides calls a sink, so any further sending after a refused write has to be brought
 * on by the test.
 */
#pragma once
// Stand-ins around a pkg session: a lower socket that records what is written, and an
// upper sink that records what is delivered.
#include <cstdint>
#include <string>
#include <vector>

#include "net/async_socket.h"

namespace wdn {

// Takes what the session writes; can refuse part of it to act like a full socket.
class fake_lower_t : public async_socket_base_t {
 public:
  explicit fake_lower_t(bool stream) : m_stream(stream) {
    m_local = create_socket_ctx("127.0.0.1", 1, stream ? ctx_tcp | ctx_pkg : ctx_pkg, 0, 0);
    m_remote = create_socket_ctx("127.0.0.1", 2, stream ? ctx_tcp | ctx_pkg : ctx_pkg, 0, 0);
  }
  ~fake_lower_t() override {
    m_local->release();
    m_remote->release();
  }
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override {
    // The hook runs before the length and bytes are taken, so the record shows the data as it
    // stands after the hook.
    postpone_it::call_and_dispose(hook, data);
    std::string bytes(data->length(), '\0');
    data->peek(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // With room 5 and a write of 12 bytes, the first 5 are recorded, m_send_len becomes 5 and the
    // result is 11. Room is then 0, so the next nonempty write is refused whole with m_send_len 0.
    // A write that fits leaves m_send_len untouched.
    if (room < bytes.size()) {
      written += bytes.substr(0, room);
      param->m_send_len = static_cast<uint32_t>(room);
      room = 0;
      return 11;
    }
    room -= bytes.size();
    written += bytes;
    return 0;
  }
  int close(int) override {
    closed = true;
    return 0;
  }
  int get_option(int type, void** out) override {
    if (type == opt_local_ctx) *out = m_local;
    if (type == opt_remote_ctx) *out = m_remote;
    // This answer is a single byte written where out points, not a pointer, so the caller passes
    // the address of a uint8_t.
    if (type == opt_is_udp) *reinterpret_cast<uint8_t*>(out) = m_stream ? 0 : 1;
    return 0;
  }
  int set_option(int, void*) override { return 0; }

  bool m_stream;
  socket_ctx_t* m_local;
  socket_ctx_t* m_remote;
  std::string written;
  size_t room = SIZE_MAX;
  bool closed = false;
};

class upper_sink_t : public ref_count_t<null_lock>, public async_socket_sink_it {
 public:
  void* query_it(uint32_t id, uint32_t flag) override {
    // The casts pick the right base of the two; a void pointer can no longer be adjusted by its
    // receiver.
    if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }
  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  void on_connect_ex(int r, async_socket_it*, thread_wrapper_t*, socket_ctx_t*) override {
    connects.push_back(r);
  }
  int on_data_indicate(msg_db_t* d, async_socket_it*, socket_ctx_t*) override {
    std::string s(d->length(), '\0');
    d->peek(0, s.data(), static_cast<uint32_t>(s.size()));
    units.push_back(s);
    return 0;
  }
  void on_send(int c, async_socket_it*) override { sends.push_back(c); }
  void on_close(int r, async_socket_it*) override { closes.push_back(r); }
  std::vector<int> connects, sends, closes;
  std::vector<std::string> units;
};

}  // namespace wdn
