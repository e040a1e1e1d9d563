#include "platform/crash/crash_handler.h"

#include "common/platform/util/thread_hooks.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/testing/temp_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string temp_folder() { return bd_test::NewTempFolder("bd_crash_test_"); }

std::vector<std::string> reports_in(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, "wdncrash_", 9) == 0) out.push_back(folder + "/" + e->d_name);
  ::closedir(d);
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A store to an unmapped page near zero, out of the sanitizers' sight so the fault is real.
__attribute__((no_sanitize("address", "undefined"), noinline)) void fault() {
  volatile uintptr_t where = 8;
  *reinterpret_cast<volatile int*>(where) = 1;
}

// The wait status of pid, or -1 when it has not ended within 30 s (it is killed then).
int wait_bounded(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// (Used only where no sanitizer owns the signal stacks.)
[[maybe_unused]] bool ended_by(int status, int sig) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}
bool ended_with_crash_status(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == bd_crash::k_crash_exit;
}

// Runs body in a child with the handler installed (and no core file); returns the child's wait
// status, -1 when it did not end in time.
template <class F>
int run_child(const std::string& folder, F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    if (!bd_crash::install(folder)) ::_exit(90);
    bd_crash::add_attachment("/var/log/beamdock-problem.log", "beamdock-problem.log");
    body();
    ::_exit(91);
  }
  return wait_bounded(pid);
}

TEST(CrashHandler, AFaultWritesAPrivateReportAndEndsWithTheCrashStatus) {
  const std::string folder = temp_folder() + "/logs";
  const int status = run_child(folder, [] {
    // A secret that lives in memory must not reach the report (its letters are no hex digits, so
    // no address or register value can hold them by chance).
    volatile char secret[] = "passcode-qzxv";
    (void)secret;
    fault();
  });
  EXPECT_TRUE(ended_with_crash_status(status)) << status;
  const auto reports = reports_in(folder);
  ASSERT_EQ(reports.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = read_all(reports[0]);
  for (const char* section :
       {"Log Begin", "Signal: 11 [SIGSEGV]", "Fault address: 0000000000000008",
        "Registers:", "RIP: ", "Call Stack:\n\t", "Modules List:", "platform_crash_test",
        "beamdock-problem.log: /var/log/beamdock-problem.log", "Log End"})
    EXPECT_NE(text.find(section), std::string::npos) << section << "\n" << text;
  EXPECT_EQ(text.find("qzxv"), std::string::npos);
}

volatile int g_depth_limit = 1 << 30;

// Recurses until the thread's stack runs out.
__attribute__((noinline)) int recurse(int n) {
  volatile char pad[4096];
  pad[n % 4096] = static_cast<char>(n);
  if (n >= g_depth_limit) return pad[0];
  return recurse(n + 1) + pad[n % 7];
}

void overflow_on_a_worker() {
  wdn::thread_base_t worker;
  worker.start([](void*) { recurse(0); }, nullptr, 0, 0);
  worker.join();
}

// A stack overflow leaves no stack to run the handler on: each thread of the base runtime gets
// a signal stack of its own through the start hook, and its overflow is reported.
TEST(CrashHandler, AStackOverflowOnAWorkerThreadIsReported) {
  const std::string folder = temp_folder();
  const int status = run_child(folder, [] {
    wdn::set_thread_start_hook(&bd_crash::prepare_thread);
    overflow_on_a_worker();
  });
  EXPECT_TRUE(ended_with_crash_status(status)) << status;
  const auto reports = reports_in(folder);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(read_all(reports[0]).find("Signal: 11 [SIGSEGV]"), std::string::npos);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Without the hook (and without a sanitizer's own signal stacks) the kernel kills it silently.
  const std::string bare = temp_folder();
  const int unhooked = run_child(bare, [] { overflow_on_a_worker(); });
  EXPECT_TRUE(ended_by(unhooked, SIGSEGV)) << unhooked;
  EXPECT_TRUE(reports_in(bare).empty());
#endif
}

TEST(CrashHandler, ASegvSentByAnotherProcessIsReportedToo) {
  const std::string folder = temp_folder();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!bd_crash::install(folder)) ::_exit(90);
    const char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(92);
    for (int i = 0; i < 500; ++i) ::usleep(10000);
    ::_exit(91);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(pid, SIGSEGV);
  const int status = wait_bounded(pid);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(ended_with_crash_status(status)) << status;
  const auto reports = reports_in(folder);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(read_all(reports[0]).find("sent by pid " + std::to_string(::getpid())),
            std::string::npos);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (The sanitizers own the heap in their builds and report a double free themselves.)
// A block freed twice while another thread runs: the allocator finds its heap corrupt and
// aborts holding the heap's lock. The report still completes (it needs no heap) and the
// process ends with the crash status.
TEST(CrashHandler, HeapCorruptionIsReportedAndEndsTheProcess) {
  const std::string folder = temp_folder();
  const int status = run_child(folder, [] {
    std::thread idle([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
    idle.detach();
    // Beyond the per-thread caches, so the second free reaches the arena's checks.
    void* volatile block = std::malloc(64 * 1024 - 64);
    void* volatile after = std::malloc(64);
    std::free(block);
    std::free(block);
    (void)after;
  });
  EXPECT_TRUE(ended_with_crash_status(status)) << status;
  const auto reports = reports_in(folder);
  ASSERT_EQ(reports.size(), 1u);
  const std::string text = read_all(reports[0]);
  EXPECT_NE(text.find("Signal: 6 [SIGABRT]"), std::string::npos) << text;
  EXPECT_NE(text.find("Log End"), std::string::npos) << text;
}
#endif

// A report that cannot go on (here: its first line waits on a full pipe nobody reads) is cut
// short by its time limit, and the process still ends with the crash status.
TEST(CrashHandler, AReportThatHangsIsCutShortByItsTimeLimit) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const auto started = std::chrono::steady_clock::now();
  const int status = run_child(temp_folder(), [&] {
    bd_crash::set_report_seconds(1);
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
    static const char fill[4096] = {};
    while (::write(pipe_fds[1], fill, sizeof fill) > 0) {
    }
    ::fcntl(pipe_fds[1], F_SETFL, 0);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    fault();
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(ended_with_crash_status(status)) << status;
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(CrashHandler, RequestedReportsNeverReplaceAnExistingFile) {
  const std::string folder = temp_folder();
  const int status = run_child(folder, [] {
    const std::string a = bd_crash::generate_report();
    const std::string b = bd_crash::generate_report();
    ::_exit(!a.empty() && !b.empty() && a != b ? 0 : 1);
  });
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto reports = reports_in(folder);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(read_all(reports[0]).find("Report requested"), std::string::npos);
}

TEST(CrashHandler, AFolderThatIsNotOursOrIsALinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const std::string base = temp_folder();
  const std::string foreign = base + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::string link = base + "/link";
  ASSERT_EQ(::symlink(base.c_str(), link.c_str()), 0);
  const int status = run_child(foreign, [] {});
  EXPECT_EQ(WEXITSTATUS(status), 90);
  const int status2 = run_child(link, [] {});
  EXPECT_EQ(WEXITSTATUS(status2), 90);
}

}  // namespace
