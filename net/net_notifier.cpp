/*
 * Watches for interfaces that rise, fall, appear or vanish and reports them to a callback. A
 * watcher thread waits on a netlink socket or a timeout, then report_change moves the check to the
 * thread that started detection, or runs it in place. The check takes a new snapshot and compares
 * it with the previous one by name and up state. m_lock guards the snapshots and settings, while
 * the shared token lets posted checks outlive the notifier.
 */
#include "net/net_notifier.h"

#include "net/net_adaptors.h"
#include "net/net_base.h"
#include "net/net_msg.h"
#include "common/platform/util/thread_hooks.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wdn {
namespace {

std::mutex g_instance_lock;
net_notifier_t* g_instance = nullptr;

// Subscribes to link changes and to IPv4 and IPv6 address changes. Non-blocking mode matters,
// because drain_route_socket reads until nothing is left.
int open_route_socket() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Empties the socket; true when any link or address message arrived (or the kernel
// dropped some, which may have hidden one).
bool drain_route_socket(int fd) {
  bool changed = false;
  alignas(nlmsghdr) char buf[8192];
  // The bound keeps a steady stream of messages from holding the watcher here for good.
  for (int i = 0; i < 1024; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;
    }
    if (n == 0) break;
    // One datagram may hold several messages; NLMSG_NEXT also lowers n by the length it steps
    // over.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
          changed = true;
          break;
        default:
          break;
      }
    }
  }
  return changed;
}

}  // namespace

net_notifier_t* net_notifier_t::instance() {
  std::lock_guard<std::mutex> g(g_instance_lock);
  if (!g_instance) g_instance = new net_notifier_t;
  return g_instance;
}

bool net_notifier_t::exists() {
  std::lock_guard<std::mutex> g(g_instance_lock);
  return g_instance != nullptr;
}

net_notifier_t::net_notifier_t() : m_token(std::make_shared<token_t>()) {
  m_token->notifier = this;
  take_snapshot();
  // The second call moves the first list to m_previous and reads a new one, so both start out
  // filled.
  take_snapshot();
}

net_notifier_t::~net_notifier_t() {
  // The watcher uses this object, so it has to be joined before anything is torn down. Clearing
  // the token afterwards waits for a posted check in progress and turns later ones into no-ops.
  stop_auto_detect();
  {
    std::lock_guard<std::mutex> g(m_token->lock);
    m_token->notifier = nullptr;
  }
  free_devices(m_previous);
  free_devices(m_current);
}

void net_notifier_t::free_devices(std::vector<net_device_t*>& v) {
  for (auto* d : v) delete d;
  v.clear();
}

// Rotates the lists: the old m_previous is freed, m_current takes its place, and the swap leaves
// m_current empty for new copies. Outside the constructor, callers hold m_lock.
int net_notifier_t::take_snapshot() {
  free_devices(m_previous);
  m_previous.swap(m_current);
  net_adaptors_t* list = net_adaptors_t::enum_netadaptors();
  for (auto* r = list; r; r = r->m_next) {
    auto* d = new (std::nothrow) net_device_t;
    if (!d) {
      net_adaptors_t::free_list(list);
      return 1;
    }
    d->m_name = r->m_name;
    d->m_description = r->m_description;
    d->m_type = r->m_type;
    d->m_ip = r->m_ip;
    d->m_ipv6 = r->m_ipv6;
    d->m_up = r->m_status == 1;
    d->m_mac = net_adaptors_t::get_mac_hex(r);
    m_current.push_back(d);
  }
  net_adaptors_t::free_list(list);
  return 0;
}

int net_notifier_t::check_device_changes(net_change_callback_t cb, uintptr_t value) {
  // The callback gets copies and runs outside the lock.
  std::vector<net_device_t*> up, down;
  int flags = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!cb) cb = m_callback;
    if (!value) value = m_value;
    if (take_snapshot() != 0) return 1;
    // Copies are needed because a later snapshot frees the originals. They are deleted after the
    // callback returns, so it must copy whatever it wants to keep.
    auto copy = [](const net_device_t* d) { return new net_device_t(*d); };
    for (auto* d : m_current) {
      const net_device_t* before = nullptr;
      for (auto* p : m_previous)
        if (p->m_name == d->m_name) {
          before = p;
          break;
        }
      // A new name counts as a change in either state: a new interface that is down goes to the
      // down list. An address change alone is not reported.
      if (before && before->m_up == d->m_up) continue;
      if (d->m_up) {
        up.push_back(copy(d));
        flags |= flag_up;
      } else {
        down.push_back(copy(d));
        flags |= flag_down;
      }
    }
    for (auto* p : m_previous) {
      bool still = false;
      for (auto* d : m_current)
        if (d->m_name == p->m_name) {
          still = true;
          break;
        }
      // A vanished interface is reported down from its old record, even if it was down already.
      if (!still) {
        down.push_back(copy(p));
        flags |= flag_down;
      }
    }
  }
  if (cb && (!up.empty() || !down.empty())) cb(up, down, value, flags);
  free_devices(up);
  free_devices(down);
  return 0;
}

// A positive mode is a check period in milliseconds and -1 asks for kernel notifications. Returns
// 2 for other modes, 12 when a watcher already runs and 999 when the wake descriptor cannot be
// made.
int net_notifier_t::start_auto_detect(int mode, net_change_callback_t cb, uintptr_t value) {
  if (mode == 0 || mode < -1) return 2;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_watcher.joinable()) return 12;
  int route_fd = -1;
  if (mode == -1) {
    route_fd = open_route_socket();
    // Without netlink (a sandbox) fall back to a periodic check.
    if (route_fd < 0) mode = 5000;
  }
  m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wake_fd < 0) {
    if (route_fd >= 0) ::close(route_fd);
    return 999;
  }
  m_callback = cb;
  m_value = value;
  m_stop = false;
  // Remembers the calling thread as the place for reports; when it is null, checks run on the
  // watcher.
  m_delivery = thread_wrapper_t::current();
  // Re-base the snapshot so that the first report covers changes after this call.
  take_snapshot();
  m_watcher = std::thread([this, mode, route_fd] {
    run_thread_start_hook();
    pollfd fds[2] = {{m_wake_fd, POLLIN, 0}, {route_fd, POLLIN, 0}};
    int nfds = route_fd >= 0 ? 2 : 1;
    while (!m_stop.load()) {
      // With netlink the wait has no timeout; otherwise it lasts one period, and r == 0 below
      // means that the period has passed.
      int r = ::poll(fds, nfds, mode > 0 ? mode : -1);
      if (m_stop.load()) break;
      if (r < 0 && errno != EINTR) break;
      if (r == 0) {
        report_change();
      } else if (nfds == 2 && (fds[1].revents & POLLIN)) {
        if (drain_route_socket(route_fd)) report_change();
      }
    }
    if (route_fd >= 0) ::close(route_fd);
  });
  return 0;
}

void net_notifier_t::report_change() {
  thread_wrapper_t* to = m_delivery;
  if (to && to->is_running()) {
    // The message holds the token and not this, so one that runs after the notifier is gone finds
    // a null pointer and does nothing.
    std::shared_ptr<token_t> token = m_token;
    msg_it* m = make_msg(0, [token] {
      std::lock_guard<std::mutex> g(token->lock);
      if (token->notifier) token->notifier->check_device_changes();
    });
    if (m && to->post_to_queue(m) == 0) return;
    if (m) m->release();
  }
  // Reached when there is no running delivery thread or the post was refused.
  check_device_changes();
}

void net_notifier_t::stop_auto_detect() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_watcher.joinable()) return;
    // Set before the write, so that the watcher sees it once poll wakes.
    m_stop = true;
    uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
    // Leaves m_watcher not joinable, so another stop returns early.
    t = std::move(m_watcher);
  }
  // Joined outside the lock: the watcher takes it to report a change.
  t.join();
  std::lock_guard<std::mutex> g(m_lock);
  ::close(m_wake_fd);
  // The descriptor is closed after the join because the watcher polls it until it exits.
  m_wake_fd = -1;
  m_callback = nullptr;
}

int start_net_notifier(net_change_callback_t cb, uintptr_t value, int mode) {
  return net_notifier_t::instance()->start_auto_detect(mode, cb, value);
}

// Detaches the instance under the lock but deletes it outside, since the destructor waits for the
// watcher. Without an instance this does nothing, and a later start makes a new one.
int stop_net_notifier() {
  net_notifier_t* n = nullptr;
  {
    std::lock_guard<std::mutex> g(g_instance_lock);
    n = g_instance;
    g_instance = nullptr;
  }
  delete n;
  return 0;
}

}  // namespace wdn
