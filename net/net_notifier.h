#pragma once
// Watches the machine's adaptors and reports the ones that came up or went down.
// Linux: a netlink route socket (link and address groups) on a watcher thread; a
// periodic check in timer mode.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wdn {

class thread_wrapper_t;

struct net_device_t {
  std::string m_name;
  uint32_t m_type = 0;
  std::string m_ip;
  std::string m_ipv6;
  std::string m_description;
  std::string m_mac;
  bool m_up = false;
};

using net_change_callback_t = void (*)(std::vector<net_device_t*> up,
                                       std::vector<net_device_t*> down, uintptr_t value, int flags);

class net_notifier_t {
 public:
  enum : int { flag_down = 2, flag_up = 4 };

  static net_notifier_t* instance();
  static bool exists();

  // mode -1: kernel change notifications; mode > 0: a check every mode ms; 0: 2.
  // A second start while running answers 12. When the caller is a wdn thread, reports
  // are made on that thread; otherwise on the watcher thread.
  int start_auto_detect(int mode, net_change_callback_t cb, uintptr_t value);
  void stop_auto_detect();
  // Takes a fresh snapshot and reports the differences to the callback (the stored one
  // when cb is null). The callback gets copies of the records and runs outside the lock;
  // a report posted to the delivery thread runs under the token's lock, so the callback
  // must not destroy the notifier.
  int check_device_changes(net_change_callback_t cb = nullptr, uintptr_t value = 0);

  ~net_notifier_t();

 private:
  // Lets a report already posted to the delivery thread find out that the notifier is gone.
  struct token_t {
    std::mutex lock;
    net_notifier_t* notifier;
  };

  net_notifier_t();
  void report_change();
  // Caller holds m_lock.
  int take_snapshot();
  void thread_routine(int mode);
  static void free_devices(std::vector<net_device_t*>& v);

  // Guards the snapshots, the callback and its value, the watcher and its wake descriptor.
  std::mutex m_lock;
  std::vector<net_device_t*> m_previous, m_current;
  net_change_callback_t m_callback = nullptr;
  uintptr_t m_value = 0;
  std::thread m_watcher;
  int m_wake_fd = -1;
  std::atomic<bool> m_stop{false};
  thread_wrapper_t* m_delivery = nullptr;
  std::shared_ptr<token_t> m_token;
};

int start_net_notifier(net_change_callback_t cb, uintptr_t value, int mode);
int stop_net_notifier();

}  // namespace wdn
