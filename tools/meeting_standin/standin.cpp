/*
 * Runs the meeting client's side of a local session: it answers the receiver's messages on one
 * socket, launches the receiver, and sends it requests on another. serve_sink is meant to come
 * before spawn, so that the endpoint is there when the child starts; spawn then connects the
 * client, and create obtains the handle that the later requests carry until destroy. Each request
 * is encoded, sent and checked in one shared helper. Messages arriving at the sink are stored
 * under a lock, handed to the printer and signalled to waiters.
 */
#include "tools/meeting_standin/standin.h"

#include "platform/rpc/rpc_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace bd_standin {

using namespace bd_rpc;

namespace {

// Stops at the first zero byte or at n, so a field that fills its whole width without a terminator
// is still read within bounds.
std::string text_field(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

std::string describe(const sink_message& m, bool show_codes) {
  std::string s = "sink message " + std::to_string(m.code) + " value " + std::to_string(m.value);
  // The exact size check guards the fixed offsets below: text at 0 and 128, a flag byte at 256. A
  // 773 message of another size falls through to the plain byte count.
  if (m.code == 773 && m.data.size() == 264) {
    s.append(": network \"").append(text_field(m.data.data(), 128));
    s.append("\" name \"").append(text_field(m.data.data() + 128, 128));
    s.append("\" passcode ").append(m.data[256] ? "(set)" : "(none)");
  } else if (m.code == 774 || m.code == 777) {
    s += ": passcode ";
    if (show_codes)
      s.append(1, '"').append(text_field(m.data.data(), m.data.size())).append(1, '"');
    else
      s += "(set)";
  } else if (!m.data.empty()) {
    s += ": " + std::to_string(m.data.size()) + " bytes";
  }
  return s;
}

standin::~standin() {
  // beamdock is not ended here: it watches this process and ends by itself once it is gone.
  client_.close();
  sink_.stop();
}

bool standin::serve_sink() {
  std::string why;
  const std::string dir = runtime_dir(&why);
  if (dir.empty()) {
    std::fprintf(stderr, "beamdock-standin: %s\n", why.c_str());
    return false;
  }
  const std::string path = endpoint_path(dir, "snxhostsink", ::geteuid(), ::getpid());
  return sink_.start(
      path,
      [this](const frame_server::connection_info&, const std::vector<uint8_t>& body) {
        sink_request r;
        sink_reply reply;
        // A body that fails to decode still gets a reply, which carries the decode status; nothing
        // is stored for it.
        reply.status = decode(body.data(), body.size(), &r);
        if (reply.status == k_status_ok && r.op == k_sink_on_message) {
          sink_message m{r.code, r.value, r.data};
          std::function<void(const sink_message&)> p;
          {
            // The printer is copied under the lock but called after it is released, so a printer
            // that calls messages() does not deadlock on this non-recursive mutex.
            std::lock_guard<std::mutex> hold(lock_);
            messages_.push_back(m);
            p = printer_;
          }
          changed_.notify_all();
          if (p) p(m);
        }
        return encode(reply);
      },
      nullptr);
}

bool standin::spawn(const std::string& program, std::vector<std::string> extra) {
  const int event = ::eventfd(0, EFD_CLOEXEC);
  if (event < 0) return false;
  // The event goes over as a descriptor number in text. Fork keeps that number valid in the child,
  // where close-on-exec is then cleared for the child's copy alone.
  std::vector<std::string> args = {program, "-event", std::to_string(event), "-pid",
                                   std::to_string(::getpid())};
  args.insert(args.end(), extra.begin(), extra.end());
  // Built before the fork, so that the child allocates nothing between fork and exec. The pointers
  // refer into args, which must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(event);
    return false;
  }
  if (pid == 0) {
    // Only the event crosses into the child.
    ::fcntl(event, F_SETFD, 0);
    // A process group of its own: the terminal's Ctrl-C reaches the stand-in alone, which then
    // stops and destroys as the meeting client does; the receiver ends when the stand-in has.
    ::setpgid(0, 0);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that no signal to our group can reach it before exec
  child_ = pid;
  reaped_ = false;
  // Wait for the listening signal, or the child's end.
  bool listening = false;
  // Up to 100 polls of 100 ms, about 10 seconds. A child that ends early, for example with 127
  // when exec fails, is noticed after a poll that brings no event.
  for (int i = 0; i < 100 && !listening; ++i) {
    pollfd p{event, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      uint64_t v = 0;
      listening = ::read(event, &v, sizeof v) == sizeof v;
    } else if (wait_child(0) != -1) {
      break;
    }
  }
  ::close(event);
  if (!listening) return false;
  const std::string path = endpoint_path(runtime_dir(), "beamdock", ::geteuid(), pid);
  return client_.connect(path);
}

// Returns the raw wait status, where 0 means a clean exit, or -1 while the child runs, when there
// is none, or once it has been reaped. With ms 0 it checks once without sleeping.
int standin::wait_child(int ms) {
  if (child_ <= 0 || reaped_) return -1;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    if (::waitpid(child_, &status, WNOHANG) == child_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// True means only that the exchange worked and both the decoding and the receiver's status are ok;
// callers test reply.result as well for the outcome of the operation.
bool standin::call(const call_request& r, call_reply* reply) {
  std::vector<uint8_t> body;
  if (!client_.call(encode(r), &body, 30000)) return false;
  return decode(body.data(), body.size(), reply) == k_status_ok && reply->status == k_status_ok;
}

bool standin::create(int32_t client_value) {
  call_request r;
  r.op = k_op_create;
  r.arg = client_value;
  call_reply reply;
  if (!call(r, &reply) || !reply.result) return false;
  handle_ = reply.handle;
  return true;
}

namespace {
call_request on(uint64_t handle, uint32_t op, int32_t arg = 0) {
  call_request r;
  r.op = op;
  r.handle = handle;
  r.arg = arg;
  return r;
}
}  // namespace

bool standin::start(uint32_t flags) {
  call_reply reply;
  return call(on(handle_, k_op_start, static_cast<int32_t>(flags)), &reply) && reply.result;
}

bool standin::stop() {
  call_reply reply;
  return call(on(handle_, k_op_stop), &reply) && reply.result;
}

bool standin::publish(bool on_) {
  call_reply reply;
  return call(on(handle_, k_op_publish, on_ ? 1 : 0), &reply) && reply.result;
}

bool standin::show(int32_t flag) {
  call_reply reply;
  return call(on(handle_, k_op_show, flag), &reply) && reply.result;
}

bool standin::set_caps(int32_t code, const void* data, uint32_t length) {
  call_request r = on(handle_, k_op_set_caps, code);
  // Null data is marked apart from data of length zero; with null, length is ignored.
  r.has_data = data != nullptr;
  if (data)
    r.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  call_reply reply;
  return call(r, &reply) && reply.result;
}

// The record is six 32-bit values, 24 bytes, with the id last at offset 20 (5 * 4). The id goes
// both ways: the caller's value is sent, and on success the reply's value replaces it. On failure
// *id is left as it was.
bool standin::operate(int32_t op, int32_t left, int32_t top, int32_t width, int32_t height,
                      int32_t* id) {
  call_request r = on(handle_, k_op_operate_render_window);
  const int32_t record[6] = {op, left, top, width, height, id ? *id : 0};
  r.has_data = true;
  r.data.assign(reinterpret_cast<const uint8_t*>(record),
                reinterpret_cast<const uint8_t*>(record) + sizeof record);
  call_reply reply;
  if (!call(r, &reply) || !reply.result || reply.data.size() != sizeof record) return false;
  if (id) std::memcpy(id, reply.data.data() + 20, 4);
  return true;
}

bool standin::destroy() {
  call_reply reply;
  if (!call(on(handle_, k_op_destroy), &reply) || !reply.result) return false;
  // Cleared only on success, so a failed destroy can be tried again with the same handle.
  handle_ = 0;
  return true;
}

std::vector<sink_message> standin::messages() {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

// Counts every stored message with this code, including those from before the call. With two
// already stored, n = 3 waits for one more and n = 2 returns true at once; false means the time
// ran out.
bool standin::wait_for(int32_t code, int n, int ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
    int c = 0;
    for (auto& m : messages_) c += m.code == code;
    return c >= n;
  });
}

}  // namespace bd_standin
