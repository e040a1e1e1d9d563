#include "net/net_notifier.h"
#include "net/net_test_util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace wdn {
namespace {

std::atomic<int> g_up{0}, g_down{0}, g_wrong_thread{0};
std::thread::id g_delivery;

void on_change(std::vector<net_device_t*> up, std::vector<net_device_t*> down, uintptr_t, int) {
  if (std::this_thread::get_id() != g_delivery) ++g_wrong_thread;
  for (auto* d : up)
    if (d->m_name == "bddummy0") ++g_up;
  for (auto* d : down)
    if (d->m_name == "bddummy0") ++g_down;
}

bool wait_for(std::atomic<int>& v, int want) {
  for (int i = 0; i < 100 && v.load() < want; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return v.load() >= want;
}

// In a private network namespace of a child process: a dummy interface brought up and
// down is reported by the netlink watcher. The namespace goes away with the child.
TEST(NetNotifierPeer, DummyInterfaceUpAndDown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // A dummy link where the kernel has the module, else one end of a veth pair.
    if (std::system("ip link add bddummy0 type dummy 2>/dev/null") != 0 &&
        std::system("ip link add bddummy0 type veth peer name bddummy1 2>/dev/null"
                    " && ip link set bddummy1 up") != 0)
      _exit(77);
    // Started from a worker thread, the reports come on that thread.
    net_env_t env;
    if (!env.start()) _exit(1);
    int rc = -1;
    env.run([&] {
      g_delivery = std::this_thread::get_id();
      rc = start_net_notifier(on_change, 1, -1);
    });
    if (rc != 0) _exit(1);
    if (std::system("ip link set bddummy0 up") != 0) _exit(2);
    if (!wait_for(g_up, 1)) _exit(3);
    if (std::system("ip link set bddummy0 down") != 0) _exit(4);
    if (!wait_for(g_down, 1)) _exit(5);
    if (g_wrong_thread.load() != 0) _exit(6);
    env.run([] { stop_net_notifier(); });
    env.stop();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces or dummy links here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace wdn
