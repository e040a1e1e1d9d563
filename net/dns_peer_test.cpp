// The resolver against dnsmasq in a private network namespace. The outer test (root) sets up
// the namespace, its resolv.conf and the daemon, then runs this program again inside the
// namespace, where the inner test resolves through the system's getaddrinfo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/init.h"
#include "net/dns_provider.h"

namespace wdn {
namespace {

// Tells the two runs of this program apart: it is set only while the inner run is started, and
// each test skips itself in the wrong run.
const char* const inner_env = "BD_DNS_PEER_INNER";

std::vector<std::string> chain_of(const socket_ctx_t* c) {
  std::vector<std::string> out;
  for (; c; c = c->m_next) out.push_back(c->get_display_addr());
  return out;
}

std::string addr_text(const dns_entry_t& e) {
  sock_addr_t a = e.addr;
  return socket_ctx_t::addr_to_text(a, a.sa.sa_family == AF_INET ? 1 : 2);
}

// Returns the child's pid, or -1 if fork() failed. The child leaves with _exit() so that it does
// not flush the parent's buffered output or run its exit handlers; 127 is the shell's status for a
// command that was not found.
pid_t spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Exit status of a command, or -1 when it does not end within the time.
int run_for(const std::vector<std::string>& args, int seconds) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie is left behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(20 * 1000);
  }
  // A child ended by a signal also counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command is built into the shell, so it has to run through sh.
bool have(const char* program) {
  return run_for({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}, 5) == 0;
}

TEST(DnsPeer, DnsmasqInNamespace) {
  if (getenv(inner_env)) GTEST_SKIP() << "runs only outside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (!have("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed (scripts/deps/net.list)";
  // The process id keeps simultaneous runs from sharing a namespace.
  const std::string ns = "bddns" + std::to_string(getpid());
  if (run_for({"ip", "netns", "add", ns}, 10) != 0)
    GTEST_SKIP() << "ip netns add does not work here";
  const std::string etc = "/etc/netns/" + ns;
  // Loopback is down in a new namespace, and dnsmasq is to listen on 127.0.0.1.
  run_for({"ip", "-n", ns, "link", "set", "lo", "up"}, 10);
  run_for({"mkdir", "-p", etc}, 5);
  // ip netns exec mounts the files of this directory over those in /etc, so the system resolver
  // inside asks dnsmasq.
  std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n";
  pid_t dnsmasq =
      spawn({"ip", "netns", "exec", ns, "dnsmasq", "--keep-in-foreground", "--log-facility=-",
             "--no-resolv", "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1",
             "--user=root", "--pid-file=", "--host-record=three.bdtest,10.9.0.1",
             "--host-record=three.bdtest,10.9.0.2", "--host-record=three.bdtest,10.9.0.3",
             "--host-record=one.bdtest,10.9.1.1"});
  bool up = false;
  // Makes up to 50 tries with 100 ms between them, since dnsmasq needs a moment before it answers.
  for (int i = 0; i < 50 && !up; ++i) {
    up = run_for({"ip", "netns", "exec", ns, "getent", "hosts", "one.bdtest"}, 5) == 0;
    if (!up) usleep(100 * 1000);
  }
  int inner = -1;
  if (up) {
    setenv(inner_env, "1", 1);
    // readlink() adds no terminator; the zeroed buffer and the size less one provide it.
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    inner = run_for({"ip", "netns", "exec", ns, n > 0 ? self : "/proc/self/exe",
                     "--gtest_filter=DnsPeer.Inside"},
                    60);
    unsetenv(inner_env);
  }
  if (dnsmasq > 0) {
    // ip replaces itself with the command it runs, so this pid is that of dnsmasq.
    kill(dnsmasq, SIGTERM);
    waitpid(dnsmasq, nullptr, 0);
  }
  run_for({"ip", "netns", "del", ns}, 10);
  run_for({"rm", "-rf", etc}, 5);
  // Checked only after the clean-up, because a failed ASSERT leaves the function at once and would
  // keep the namespace and its files.
  ASSERT_TRUE(up) << "dnsmasq did not answer in the namespace";
  EXPECT_EQ(inner, 0);
}

TEST(DnsPeer, Inside) {
  if (!getenv(inner_env)) GTEST_SKIP() << "runs inside the namespace only";
  ASSERT_EQ(wdn::init(), 0);
  dns_provider_t* dns = dns_provider_t::instance();
  ASSERT_NE(dns, nullptr);
  // Records what the system answered, since dnsmasq rotates its records between answers.
  std::vector<std::string> answered;
  // Wraps the real system lookup, so the test still goes through getaddrinfo and dnsmasq.
  dns->set_lookup([&](const std::string& host, std::vector<dns_entry_t>& out) {
    int rc = dns_system_lookup(host, out);
    answered.clear();
    for (auto& e : out) answered.push_back(addr_text(e));
    return rc;
  });

  socket_ctx_t* c = create_socket_ctx("TCP://Three.BDTEST:8080", 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(dns->sync_resolve(c), 0);
  ASSERT_EQ(answered.size(), 3u);
  // The first answer first, then the others from the last back.
  EXPECT_EQ(chain_of(c), (std::vector<std::string>{answered[0], answered[2], answered[1]}));
  EXPECT_EQ(c->m_port, 8080);
  c->release();

  // A failed lookup returns before anything is cached, so the count must be the same afterwards.
  size_t cached = dns->cache_size();
  socket_ctx_t* bad = create_socket_ctx("TCP://nope.bdtest:80", 0, 0, nullptr);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(dns->sync_resolve(bad), dns_lookup_failed);
  EXPECT_FALSE(bad->m_resolved);
  EXPECT_EQ(dns->cache_size(), cached);
  bad->release();
  wdn::uninit();
}

}  // namespace
}  // namespace wdn
