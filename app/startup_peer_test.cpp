// beamdock's own options and its start-up failures, each case in a network namespace of its own
// (root; skipped otherwise): what a user meets before any receiver runs.
#include "app/testing/standalone_beamdock.h"
#include "common/platform/util/testing/temp_folder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bd_app::test;

struct answer {
  int status = -1;  // 124: still running after the time-out
  std::string out, err;
};

// The shell command that runs beamdock with args (shell words), headless, in the runtime folder
// runtime, with state, settings and cache in the folder state; its output goes to out and err,
// its exit status into status. Killed when not ended within 20 s.
std::string beamdock_command(const std::string& runtime, const std::string& state,
                             const std::string& args, const std::string& out,
                             const std::string& err, const std::string& status) {
  return "{ env -u DISPLAY -u TMPDIR BEAMDOCK_NO_DNSSD_DAEMON=1 BEAMDOCK_AUDIO_DEVICE=null "
         "XDG_RUNTIME_DIR=" +
         runtime + " XDG_STATE_HOME=" + state + " XDG_CONFIG_HOME=" + state +
         " XDG_CACHE_HOME=" + state + " timeout 20 " BD_BEAMDOCK " " + args + " >" + out + " 2>" +
         err + "; echo $? >" + status + "; }";
}

// Runs beamdock once for each of args, all side by side; their answers in the same order. Their
// output lands in the folder work.
std::vector<answer> run_beamdocks(const std::string& runtime, const std::string& state,
                                  const std::vector<std::string>& args, const std::string& work) {
  std::string script;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string base = work + "/answer" + std::to_string(i);
    script +=
        beamdock_command(runtime, state, args[i], base + ".out", base + ".err", base + ".status") +
        " & ";
  }
  run(script + "wait");
  std::vector<answer> answers(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string base = work + "/answer" + std::to_string(i);
    answers[i].status = std::atoi(read_file(base + ".status").c_str());
    answers[i].out = read_file(base + ".out");
    answers[i].err = read_file(base + ".err");
  }
  return answers;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// --help, --version and options it does not know are answered at once, take neither the lock nor
// the log (a running receiver's would be emptied) and leave the next plain start to run; they
// answer the same while a receiver runs.
TEST(StartupPeer, UserOptionsAnswerAtOnceAndAPlainStartFollows) {
  BD_IN_FRESH_NETWORK_NAMESPACE();
  const bd_test::TempFolder folder("bd_startup_");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const std::string lock = dir + "/beamdock.lock";
  const std::string log = dir + "/vexo/logs/beamdock-problem.log";
  struct row {
    const char* args;
    int status;
    const char* out;  // a part of the standard output ("" : none at all)
    const char* err;  // a part of the standard error ("" : none at all)
  };
  const row rows[] = {
      {"--help", 0, "usage: beamdock", ""},
      {"-h", 0, "exit status:\n  0    a normal end\n  1    ", ""},
      {"--version", 0, "beamdock 0.", ""},
      {"--hepl", 2, "", "beamdock: unknown option '--hepl'\nTry 'beamdock --help'"},
      {"-event", 2, "", "beamdock: -event needs a value"},
      {"-event 3 -pid x", 2, "", "beamdock: -pid takes a process id, not 'x'"},
      {"-pid 0", 2, "", "beamdock: -pid takes a process id, not '0'"},
      {"-evtname noslash", 2, "", "-evtname takes a semaphore name"},
  };
  const std::string work = dir + "/answers";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  auto check_rows = [&](const char* when, const std::string& state) {
    std::vector<std::string> args;
    for (const row& r : rows) args.push_back(r.args);
    const std::vector<answer> answers = run_beamdocks(dir, state, args, work);
    for (size_t i = 0; i < answers.size(); ++i) {
      const row& r = rows[i];
      const answer& a = answers[i];
      SCOPED_TRACE(std::string(when) + ": beamdock " + r.args);
      EXPECT_EQ(a.status, r.status) << a.out << a.err;
      if (*r.out) {
        EXPECT_TRUE(contains(a.out, r.out)) << a.out;
      } else {
        EXPECT_EQ(a.out, "");
      }
      if (*r.err) {
        EXPECT_TRUE(contains(a.err, r.err)) << a.err;
      } else {
        EXPECT_EQ(a.err, "");
      }
    }
  };
  check_rows("nothing running", dir);
  EXPECT_FALSE(exists(lock)) << "an option took the lock file";
  EXPECT_FALSE(exists(log)) << "an option opened the log";

  bare_setup setup;
  setup.runtime_folder = false;
  setup.env = {"XDG_RUNTIME_DIR=" + dir, "BEAMDOCK_AUDIO_DEVICE=null"};
  bare_beamdock receiver("", setup);
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(wait_for([] { return port_answers(7000); }, 15000)) << "the plain start is not up";
  ASSERT_TRUE(exists(lock));
  // In the receiver's own state folder: its log stays as it is.
  check_rows("a receiver running", receiver.dir());
  const answer second = run_beamdocks(dir, receiver.dir(), {""}, work).front();
  EXPECT_EQ(second.status, 3);
  EXPECT_EQ(second.err, "beamdock: already running (pid " + std::to_string(receiver.pid()) + ")\n");
  EXPECT_TRUE(port_answers(7000));
  ::kill(receiver.pid(), SIGTERM);
  int status = -1;
  ASSERT_TRUE(receiver.wait_end(15000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The receiver's log is whole: nothing after its start emptied it.
  const std::string text = receiver.log();
  EXPECT_TRUE(contains(text, "beamdock start: ")) << text;
  EXPECT_TRUE(contains(text, "beam dock exe quit: 0")) << text;
}

// beamdock started as a second receiver of the user: a runtime folder of its own (runtime), the
// state, settings and cache folder state, in a network namespace of its own, with args; its
// standard error goes into the file err when one is named. Its pid.
pid_t start_beside(const std::string& runtime, const std::string& state,
                   const std::vector<std::string>& args_after = {}, const std::string& err = "") {
  std::vector<std::string> env_text = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                       "XDG_RUNTIME_DIR=" + runtime,
                                       "XDG_STATE_HOME=" + state,
                                       "XDG_CONFIG_HOME=" + state,
                                       "XDG_CACHE_HOME=" + state,
                                       "BEAMDOCK_NO_DNSSD_DAEMON=1",
                                       "BEAMDOCK_AUDIO_DEVICE=null"};
  std::vector<std::string> args = {"unshare", "-n", BD_BEAMDOCK};
  args.insert(args.end(), args_after.begin(), args_after.end());
  std::vector<char*> envp, argv;
  for (std::string& v : env_text) envp.push_back(v.data());
  for (std::string& a : args) argv.push_back(a.data());
  envp.push_back(nullptr);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A second receiver of the user, started as README says (a runtime folder of its own, a network
// namespace of its own), shares the first one's state folder: each keeps a log of its own, whole
// from its start to its end, whichever ends first.
TEST(StartupPeer, TwoReceiversOfOneUserKeepALogEach) {
  BD_IN_FRESH_NETWORK_NAMESPACE();
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "the first ends first" : "the second ends first");
    bare_setup setup;
    setup.env = {"BEAMDOCK_AUDIO_DEVICE=null"};
    bare_beamdock first("", setup);
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_for([] { return port_answers(7000); }, 15000)) << "the first is not up";
    const bd_test::TempFolder runtime("bd_startup_second_");
    ASSERT_FALSE(runtime.path().empty());
    const std::string logs = first.dir() + "/vexo/logs/";
    pid_t second = start_beside(runtime.path(), first.dir());
    ASSERT_GT(second, 0);
    const bool up = wait_for(
        [&] { return contains(read_file(logs + "beamdock-problem-2.log"), "create main window"); },
        15000);
    if (!up) ::kill(second, SIGKILL);
    ASSERT_TRUE(up) << "the second is not up, or wrote no log of its own";
    const pid_t order[] = {first_ends_first ? first.pid() : second,
                           first_ends_first ? second : first.pid()};
    for (const pid_t pid : order) {
      // The moment the first's instance lock is free, a start could follow it: its log's name
      // is free by then too.
      const int instance = ::open((first.dir() + "/beamdock.lock").c_str(), O_RDONLY | O_CLOEXEC);
      std::future<bool> log_free;
      if (pid == first.pid())
        log_free = std::async(std::launch::async, [&] {
          if (::flock(instance, LOCK_EX) != 0) return false;
          const int log = ::open((logs + "beamdock-problem.log").c_str(), O_RDONLY | O_CLOEXEC);
          const bool taken = ::flock(log, LOCK_EX | LOCK_NB) == 0;
          ::close(log);
          return taken;
        });
      ::kill(pid, SIGTERM);
      if (log_free.valid()) {
        EXPECT_TRUE(log_free.get()) << "the log was held past the lock";
      }
      ::close(instance);
      int status = -1;
      if (pid == second) {
        ASSERT_TRUE(wait_for([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 15000));
      } else {
        ASSERT_TRUE(first.wait_end(15000, &status));
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const char* name : {"beamdock-problem.log", "beamdock-problem-2.log"}) {
      SCOPED_TRACE(name);
      const std::string text = read_file(logs + name);
      EXPECT_EQ(text.find('\0'), std::string::npos) << "a hole in the log";
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text[0], '[') << "its beginning is gone";
      EXPECT_LT(text.find("beamdock start: "), text.find("create main window")) << text;
      EXPECT_TRUE(contains(text, "beam dock exe quit: 0")) << text;
    }
  }
}

// Trouble with the log is said once on standard error, and the receiver runs on without the log:
// the tenth receiver of a user (nine hold every name the folder offers), a read-only folder, one
// without room and one that cannot be made. Hosted receivers (-pid) open the log and serve
// nothing until their meeting client drives them, which keeps ten of them cheap.
TEST(StartupPeer, ALogThatCannotBeWrittenIsSaidOnStandardError) {
  BD_IN_FRESH_NETWORK_NAMESPACE("mount --make-rprivate /");
  const bd_test::TempFolder folder("bd_startup_log_");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const std::vector<std::string> hosted = {"-pid", std::to_string(::getpid())};
  std::vector<pid_t> receivers;
  struct end_at_last {
    std::vector<pid_t>& pids;
    ~end_at_last() {
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);
      for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
  } end{receivers};
  auto runtime = [&] {
    const std::string path = dir + "/run" + std::to_string(receivers.size());
    ::mkdir(path.c_str(), 0700);
    return path;
  };
  const std::string shared = dir + "/shared", logs = shared + "/vexo/logs/";
  for (int n = 1; n <= 9; ++n) {
    receivers.push_back(start_beside(runtime(), shared, hosted));
    const std::string name =
        n == 1 ? "beamdock-problem.log" : "beamdock-problem-" + std::to_string(n) + ".log";
    ASSERT_TRUE(
        wait_for([&] { return contains(read_file(logs + name), "beamdock start: "); }, 15000))
        << name;
  }
  const std::string ro = dir + "/ro", full = dir + "/full", blocked = dir + "/blocked";
  ASSERT_EQ(run("mkdir -p " + ro + "/vexo/logs " + full +
                "/vexo/logs && mount -t tmpfs -o ro "
                "tmpfs " +
                ro + "/vexo/logs && mount -t tmpfs -o size=4k tmpfs " + full +
                "/vexo/logs && dd if=/dev/zero of=" + full +
                "/vexo/logs/filler bs=4k count=1 2>/dev/null; touch " + blocked + " && echo ok"),
            "ok\n");
  const struct {
    std::string state, said;
  } rows[] = {
      {shared, "no log: every name it may take in " + shared +
                   "/vexo/logs (beamdock-problem.log to beamdock-problem-9.log) is held by another "
                   "receiver of this user; the receiver runs without one"},
      {ro, "no log: cannot open " + ro +
               "/vexo/logs/beamdock-problem.log: Read-only file system; the receiver runs without "
               "one"},
      {full, "cannot write the log " + full +
                 "/vexo/logs/beamdock-problem.log: No space left on device; lines that do not fit "
                 "are left out"},
      {blocked, "no log: cannot make the folder " + blocked +
                    "/vexo/logs: Not a directory; the receiver runs without one"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.state);
    const std::string own = runtime(), err = own + "/err", lock = own + "/beamdock.lock";
    const pid_t pid = start_beside(own, r.state, hosted, err);
    receivers.push_back(pid);
    // Up, holding its lock, and past its first lines: the word came once.
    ASSERT_TRUE(wait_for([&] { return read_file(lock) == std::to_string(pid) + "\n"; }, 15000));
    EXPECT_TRUE(wait_for([&] { return contains(read_file(err), "\n"); }, 15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(err), "beamdock: " + r.said + "\n");
    EXPECT_EQ(::kill(pid, 0), 0) << "it ended";
  }
  // Every one ends as it should once asked to.
  for (const pid_t pid : receivers) ::kill(pid, SIGTERM);
  for (const pid_t pid : std::exchange(receivers, {})) {
    int status = -1;
    EXPECT_TRUE(wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 15000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  run("umount " + ro + "/vexo/logs " + full + "/vexo/logs 2>/dev/null");
}

// The process of -pid is the meeting client: beamdock ends when it does, also without -event, and
// one that has already ended (reaped, or a zombie its parent has not reaped yet) is answered at
// once, before the lock or the log is taken, as is a thread's id, which no end of a process
// could be seen by. Either way the next plain start runs.
TEST(StartupPeer, BeamdockEndsWithThePidsProcessAndAtOnceWhenItHasEnded) {
  BD_IN_FRESH_NETWORK_NAMESPACE();
  const bd_test::TempFolder folder("bd_startup_pid_");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  // This case has a process namespace of its own: an ended child's pid is not taken again soon.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Ended and left unreaped (WNOWAIT) while beamdock is asked to watch it.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  siginfo_t exited{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &exited, WEXITED | WNOWAIT), 0);
  const std::string work = dir + "/answers";
  ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
  for (const pid_t client : {ended, zombie}) {
    const std::string gone = std::to_string(client);
    const std::vector<std::string> args = {"-pid " + gone, "-event 3 -pid " + gone,
                                           "-evtname /bd_startup_pid -pid " + gone};
    const std::vector<answer> answers = run_beamdocks(dir, dir, args, work);
    for (size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(std::string(client == zombie ? "a zombie: " : "reaped: ") + "beamdock " +
                   args[i]);
      EXPECT_EQ(answers[i].status, 0);
      EXPECT_EQ(answers[i].err,
                "beamdock: the meeting client (pid " + gone + ") has already ended\n");
      EXPECT_EQ(answers[i].out, "");
    }
  }
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  EXPECT_FALSE(exists(dir + "/beamdock.lock")) << "an ended meeting client's start took the lock";
  EXPECT_FALSE(exists(dir + "/vexo/logs/beamdock-problem.log"));

  // A thread of this process: it runs on while beamdock is asked to watch it.
  std::promise<pid_t> thread_id;
  std::promise<void> release;
  std::thread thread([&] {
    thread_id.set_value(::gettid());
    release.get_future().wait();
  });
  const std::string tid = std::to_string(thread_id.get_future().get());
  const std::string pid = std::to_string(::getpid());
  const std::vector<std::string> thread_args = {"-pid " + tid, "-event 3 -pid " + tid};
  const std::vector<answer> refused = run_beamdocks(dir, dir, thread_args, work);
  release.set_value();
  thread.join();
  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE("beamdock " + thread_args[i]);
    EXPECT_EQ(refused[i].status, 2);
    // The process is named where /proc is this pid namespace's (it is not in this case's own).
    EXPECT_TRUE(refused[i].err == "beamdock: -pid " + tid + " is a thread of process " + pid +
                                      ", not a process\nTry 'beamdock --help' for the options.\n" ||
                refused[i].err == "beamdock: -pid " + tid +
                                      " is a thread, not a process\nTry 'beamdock --help' for "
                                      "the options.\n")
        << refused[i].err;
  }
  EXPECT_FALSE(exists(dir + "/beamdock.lock")) << "a thread's id took the lock";

  const pid_t client = ::fork();
  if (client == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(client, 0);
  bare_setup hosted;
  hosted.args = {"-pid", std::to_string(client)};
  bare_beamdock receiver("", hosted);
  ASSERT_TRUE(receiver.started());
  const std::string lock = receiver.dir() + "/beamdock.lock";
  const std::string holder = std::to_string(receiver.pid()) + "\n";
  const bool holds = wait_for([&] { return read_file(lock) == holder; }, 15000);
  ::kill(client, SIGKILL);
  ASSERT_EQ(::waitpid(client, nullptr, 0), client);
  ASSERT_TRUE(holds) << "beamdock -pid never took the lock";
  int status = -1;
  ASSERT_TRUE(receiver.wait_end(15000, &status)) << "beamdock -pid outlived its process";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = receiver.log();
  EXPECT_TRUE(contains(text, "the parent process ended: " + std::to_string(client))) << text;

  bare_setup plain;
  plain.runtime_folder = false;
  plain.env = {"XDG_RUNTIME_DIR=" + receiver.dir(), "BEAMDOCK_AUDIO_DEVICE=null"};
  bare_beamdock next("", plain);
  ASSERT_TRUE(next.started());
  EXPECT_TRUE(wait_for([] { return port_answers(7000); }, 15000)) << "the plain start is not up";
  ::kill(next.pid(), SIGTERM);
  ASSERT_TRUE(next.wait_end(15000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A runtime folder whose lock file cannot be opened is no running receiver: the error names the
// file and the system's reason, and the status is the start failure (1), at once. Tests run as
// root, whom a 0500 folder does not stop: a read-only bind mount (in this case's own mount
// namespace) and a folder where the lock file should be stand for it, and the user's own 0500
// folder is tried as another user (65534) where the program can be run as that user.
TEST(StartupPeer, AnUnusableRuntimeFolderGivesItsErrorAndTheStartFailureStatus) {
  BD_IN_FRESH_NETWORK_NAMESPACE("mount --make-rprivate /");
  const bd_test::TempFolder folder("bd_startup_ro_");
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const std::string read_only = dir + "/ro", blocked = dir + "/blocked";
  struct unmount_at_end {
    std::string path;
    ~unmount_at_end() { run("umount " + path + " 2>/dev/null"); }
  } unmount{read_only};
  ASSERT_EQ(run("mkdir -m 700 " + read_only + " " + blocked + " && mkdir -m 700 " + blocked +
                "/beamdock.lock && mount --bind " + read_only + " " + read_only +
                " && mount -o remount,bind,ro " + read_only + " " + read_only + " && echo ok"),
            "ok\n");
  const struct {
    std::string dir;
    std::string reason;
  } rows[] = {
      {read_only, "Read-only file system"},
      {blocked, "Is a directory"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir);
    // Its answer goes into the parent folder: the runtime folder itself takes nothing.
    const answer a = run_beamdocks(r.dir, dir, {""}, dir).front();
    EXPECT_EQ(a.status, 1);
    EXPECT_EQ(a.err, "beamdock: cannot take the instance lock " + r.dir +
                         "/beamdock.lock: " + r.reason + "\n");
    EXPECT_EQ(a.out, "");
    EXPECT_FALSE(port_answers(7000));
  }

  const std::string own = dir + "/own";
  const std::string as_other = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  if (run("chmod 711 " + dir + " && mkdir -m 500 " + own + " && chown 65534:65534 " + own + " && " +
          as_other + "test -x " BD_BEAMDOCK " && echo ok") != "ok\n") {
    std::printf("the 0500 folder is left out: user 65534 cannot run %s\n", BD_BEAMDOCK);
    return;
  }
  const std::string status =
      run("env -u DISPLAY -u TMPDIR BEAMDOCK_NO_DNSSD_DAEMON=1 XDG_RUNTIME_DIR=" + own +
          " XDG_STATE_HOME=" + own + " XDG_CONFIG_HOME=" + own + " XDG_CACHE_HOME=" + own +
          " timeout 20 " + as_other + BD_BEAMDOCK " >" + dir + "/out 2>" + dir + "/err; echo $?");
  EXPECT_EQ(std::atoi(status.c_str()), 1);
  EXPECT_EQ(read_file(dir + "/err"), "beamdock: cannot take the instance lock " + own +
                                         "/beamdock.lock: Permission denied\n");
  EXPECT_FALSE(port_answers(7000));
}

}  // namespace
