/*
 * Exercises the log against real files: scratch folders under /tmp, real locks and modes, and
 * child processes where a test changes process-wide state. The fixture builds a root with a bin
 * folder and no logs folder, so a log opens in the fallback unless the test creates logs first.
 * Lines go in through log_line, which forwards to write(), and come back through read_all, to be
 * checked by is_log_line or counted by count_of. Tests that write more than 100 lines of one shape
 * raise the repeat limit first, except the one that tests the limit itself. The last test goes
 * through bd_log and the engine route in a child.
 */
#include "airplay/log/air_log.h"
#include "app/airplay_log_route.h"
#include "app/app_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Turns a variadic call into the va_list that write() takes. The result counts prefix, text and CR
// LF, so a positive value means the line reached the file and 0 that it was dropped or only
// counted.
int log_line(app_log_t& log, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = log.write(format, args);
  va_end(args);
  return n;
}

// Binary mode keeps the CR LF endings as written. A file that cannot be opened reads as an empty
// string, so an empty result does not prove that the file exists.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "[M-D-hh:mm:ss:mmm][tid]" followed by `text`; std::regex trips GCC 12 warnings under ASan.
bool is_log_line(const std::string& line, const std::string& text) {
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0, tid = 0;
  int used = 0;
  // %n stores how many characters were consumed and does not add to the count returned, hence 7
  // for eight targets.
  if (sscanf(line.c_str(), "[%u-%u-%2u:%2u:%2u:%3u][%u]%n", &month, &day, &hour, &minute, &second,
             &milli, &tid, &used) != 7)
    return false;
  // Scanning accepts fields without their leading zeros, so the numbers are printed again and
  // compared. "[3-7-9:05:01:007][42]" scans well, but prints with hour "09" and is refused.
  const std::string prefix = line.substr(0, static_cast<size_t>(used));
  char expected[64];
  snprintf(expected, sizeof expected, "[%u-%u-%02u:%02u:%02u:%03u][%u]", month, day, hour, minute,
           second, milli, tid);
  return prefix == expected && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
         line.substr(prefix.size()) == text;
}

// lstat reports on a link itself rather than its target. The mask drops the file type bits and
// keeps the permissions, so the result compares directly with 0600 or 0700.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AppLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bd-applog-XXXXXX";
    root_ = mkdtemp(pattern);
    program_ = root_ + "/bin";
    // The bin folder must exist although nothing is put in it: the log opens bin/../logs, and the
    // kernel resolves ".." only through a real folder.
    fs::create_directories(program_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string root_, program_;
};

TEST_F(AppLog, WritesPrefixedLinesBesideTheProgramWithPrivateMode) {
  fs::create_directories(root_ + "/logs");
  app_log_t log;
  ASSERT_TRUE(log.open(program_, root_ + "/fallback"));
  // path() keeps the "bin/../logs" spelling it was opened with, so it is made canonical before the
  // comparison.
  EXPECT_EQ(fs::canonical(log.path()), fs::path(root_ + "/logs/beamdock-problem.log"));
  EXPECT_GT(log_line(log, "teardown mediatype: %d", 96), 0);
  EXPECT_GT(log_line(log, "second"), 0);
  log.close();

  const std::string text = read_all(root_ + "/logs/beamdock-problem.log");
  const size_t first_end = text.find("\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_TRUE(is_log_line(text.substr(0, first_end), "teardown mediatype: 96")) << text;
  EXPECT_TRUE(is_log_line(text.substr(first_end + 2), "second\r\n")) << text;
  EXPECT_EQ(mode_of(root_ + "/logs/beamdock-problem.log"), 0600u);
  EXPECT_FALSE(fs::exists(root_ + "/fallback"));
}

TEST_F(AppLog, MissingLogsFolderFallsBackToPrivateStateFolder) {
  const std::string fallback = root_ + "/state/vexo/logs";
  app_log_t log;
  // O_CREAT makes a file but not its folder, so the open beside the program fails and the fallback
  // is built, one missing level after another.
  ASSERT_TRUE(log.open(program_, fallback));
  EXPECT_EQ(log.path(), fallback + "/beamdock-problem.log");
  EXPECT_EQ(mode_of(fallback), 0700u);
  EXPECT_GT(log_line(log, "x"), 0);
  log.close();
  // close() leaves path_ in place, so the name can still be asked for afterwards.
  EXPECT_EQ(mode_of(log.path()), 0600u);
  EXPECT_FALSE(fs::exists(root_ + "/logs"));
}

TEST_F(AppLog, NothingWritableDropsEveryLine) {
  app_log_t log;
  // With no logs folder and an empty fallback there is nowhere to go; open() clears the path and
  // later writes return 0.
  EXPECT_FALSE(log.open(program_, ""));
  EXPECT_EQ(log_line(log, "dropped %s", "line"), 0);
  EXPECT_TRUE(log.path().empty());
}

// What keeps the log from being written is told once, in words that name it.
TEST_F(AppLog, ALogThatCannotBeOpenedSaysWhyOnce) {
  const std::string fb = root_ + "/fb";
  std::vector<std::unique_ptr<app_log_t>> holders;
  // A flock belongs to the open file, not to the process, so nine logs in one process shut each
  // other out just as nine receivers would. They take up the whole range of names for the last row
  // below.
  for (int n = 0; n < app_log_t::max_files; ++n) {
    holders.push_back(std::make_unique<app_log_t>());
    ASSERT_TRUE(holders.back()->open(program_, fb));
    // A missing logs folder beside the program is no trouble as long as the fallback serves.
    EXPECT_EQ(holders.back()->take_trouble(), "");
  }
  // As a parent folder this fails one level down: mkdir on "plain" gives EEXIST, which is
  // accepted, and then "plain/logs" gives ENOTDIR.
  std::ofstream(root_ + "/plain") << "a file, not a folder";
  const struct {
    std::string fallback, said;
  } rows[] = {
      {"", "no log: no folder for it (neither XDG_STATE_HOME nor HOME is set)"},
      {root_ + "/plain/logs",
       "no log: cannot make the folder " + root_ + "/plain/logs: Not a directory"},
      {fb, "no log: every name it may take in " + fb +
               " (beamdock-problem.log to beamdock-problem-9.log) is held by another receiver of "
               "this user"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fallback);
    app_log_t log;
    EXPECT_FALSE(log.open(program_, r.fallback));
    EXPECT_EQ(log.take_trouble(), r.said + "; the receiver runs without one");
    EXPECT_EQ(log_line(log, "dropped"), 0);
    EXPECT_EQ(log.take_trouble(), "") << "told once";
  }
}

// A line that does not fit (here past the file size limit, as on a full disk) is left out whole:
// the file ends with whole lines; the trouble is told once and the lines that fit still come.
TEST_F(AppLog, ALineWithoutRoomIsLeftOutWholeAndToldOnce) {
  const std::string fb = root_ + "/fb";
  // The file size limit and the ignored signal apply to a whole process, so a child takes them on
  // and the test runner stays unlimited.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process; ignored, the write fails with EFBIG instead and the log
    // can handle it.
    signal(SIGXFSZ, SIG_IGN);
    app_log_t log;
    log.set_repeat_limit(1000);
    const std::string filler(60, 'x');
    bool ok = log.open(program_, fb) && log_line(log, "line %d %s", 0, filler.c_str()) > 0;
    // Room for four more such lines and half of one.
    const rlim_t line = fs::file_size(fb + "/beamdock-problem.log");
    const rlimit limit{5 * line + line / 2, 5 * line + line / 2};
    ok = ok && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    for (int i = 1; i < 9; ++i) log_line(log, "line %d %s", i, filler.c_str());
    const std::string trouble = log.take_trouble();
    ok = ok && trouble == "cannot write the log " + fb +
                              "/beamdock-problem.log: File too large; lines that do not fit are "
                              "left out";
    ok = ok && log.take_trouble().empty();
    // The half line of room left after the cut is enough for this one, which shows that a failure
    // does not stop the log.
    ok = ok && log_line(log, "%s", "short") > 0;
    // Assertions that fail in the child would not reach the parent, so its findings are gathered
    // in ok and handed over as the exit status.
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = read_all(fb + "/beamdock-problem.log");
  std::istringstream in(text);
  std::vector<std::string> lines;
  // getline removes the LF and leaves the CR, which is why the expected texts end in "\r".
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u) << text;
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(
        is_log_line(lines[i], "line " + std::to_string(i) + " " + std::string(60, 'x') + "\r"))
        << lines[i];
  EXPECT_TRUE(is_log_line(lines.back(), "short\r")) << text;
}

TEST_F(AppLog, ReopeningEmptiesTheFileAndTightensItsMode) {
  fs::create_directories(root_ + "/logs");
  const std::string path = root_ + "/logs/beamdock-problem.log";
  std::ofstream(path) << "old run\n";
  // The mode given to open() counts only for a file it creates; an existing one keeps 0644 until
  // the log's fchmod.
  chmod(path.c_str(), 0644);
  app_log_t log;
  ASSERT_TRUE(log.open(program_, ""));
  log.close();
  EXPECT_EQ(read_all(path), "");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(AppLog, PlantedLinkIsNotFollowed) {
  fs::create_directories(root_ + "/logs");
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, root_ + "/logs/beamdock-problem.log");
  app_log_t log;
  // O_NOFOLLOW makes the open fail, which is not the same as a held name: take_in leaves the
  // folder at once instead of trying "-2", and the fallback is used.
  ASSERT_TRUE(log.open(program_, root_ + "/fallback"));
  EXPECT_EQ(log.path(), root_ + "/fallback/beamdock-problem.log");
  log.close();
  EXPECT_EQ(read_all(victim), "keep");
}

TEST_F(AppLog, OverlongLineIsCutToTheBufferAndStillEnded) {
  app_log_t log;
  ASSERT_TRUE(log.open(program_, root_ + "/fb"));
  const std::string big(3 * app_log_t::line_capacity, 'a');
  // The text gets line_capacity less the prefix and 2 bytes for CR LF, so a cut line has exactly
  // 10240 bytes whatever the length of its prefix.
  EXPECT_EQ(log_line(log, "%s", big.c_str()), static_cast<int>(app_log_t::line_capacity));
  log.close();
  const std::string text = read_all(log.path());
  ASSERT_EQ(text.size(), app_log_t::line_capacity);
  EXPECT_EQ(text.substr(text.size() - 3), "a\r\n");
}

// Each thread formats into a buffer on its own stack and takes the lock before the file is
// touched, so lines may come in any order but stay whole.
TEST_F(AppLog, LinesFromManyThreadsDoNotInterleave) {
  app_log_t log;
  ASSERT_TRUE(log.open(program_, root_ + "/fb"));
  log.set_repeat_limit(1000);  // the lines share one shape
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log_line(log, "thread %d line %d %s", t, i, std::string(300, 'x').c_str());
    });
  for (auto& th : threads) th.join();
  log.close();
  std::istringstream in(read_all(log.path()));
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    const size_t text = l.find("thread ");
    ASSERT_NE(text, std::string::npos) << l;
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(sscanf(l.c_str() + text, "thread %d line %d %n", &t, &i, &used), 2) << l;
    // The line is rebuilt from its parsed head and the 300 fillers; a piece of another thread's
    // line inside it would break the match.
    ASSERT_TRUE(
        is_log_line(l, l.substr(text, static_cast<size_t>(used)) + std::string(300, 'x') + "\r"))
        << l;
  }
  EXPECT_EQ(count, 800);
}

// set_clock takes a plain function pointer, which cannot carry state, so the time it reports is
// kept in a global.
int64_t g_fake_now = 0;
int64_t fake_now() { return g_fake_now; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The log stays open during both reads, so text held back until close() would be missed here.
TEST_F(AppLog, EachLineReachesTheFileAtOnce) {
  app_log_t log;
  ASSERT_TRUE(log.open(program_, root_ + "/fb"));
  log_line(log, "first line");
  EXPECT_NE(read_all(log.path()).find("first line\r\n"), std::string::npos);
  log_line(log, "second line");
  EXPECT_NE(read_all(log.path()).find("second line\r\n"), std::string::npos);
}

TEST_F(AppLog, RepeatsPastTheLimitAreCountedAndSummarised) {
  app_log_t log;
  ASSERT_TRUE(log.open(program_, root_ + "/fb"));
  g_fake_now = 50'000;
  log.set_clock(fake_now);
  const uint32_t limit = app_log_t::default_repeat_limit;
  // A flood of one line with changing numbers, another line among it.
  for (uint32_t i = 0; i < 10 * limit; ++i) {
    log_line(log, "record %u from 0x%x to an unbound adaptor", i, i * 16);
    if (i % 100 == 0) log_line(log, "other %u", i);
  }
  std::string text = read_all(log.path());
  EXPECT_EQ(count_of(text, "to an unbound adaptor\r\n"), limit);
  EXPECT_EQ(count_of(text, "other "), 10u);
  EXPECT_EQ(count_of(text, "left out"), 0u);
  // The next window starts with the count of what the last one left out.
  g_fake_now += app_log_t::repeat_window_ms;
  // Exactly 1000 ms later the window has ended. The sweep at the start of this write puts the
  // summary in the file before the new line, and the "other" shape, with nothing left out, gets
  // none.
  EXPECT_GT(log_line(log, "record %u from 0x%x to an unbound adaptor", 7u, 1u), 0);
  text = read_all(log.path());
  const size_t summary = text.find("left out 900 lines like: record # from # to an unbound adaptor\r\n");
  ASSERT_NE(summary, std::string::npos) << text.substr(text.size() - 400);
  EXPECT_NE(text.find("record 7 from 0x1 to an unbound adaptor", summary), std::string::npos);
  EXPECT_EQ(count_of(text, "left out"), 1u);
  // What a window left out when nothing follows is summarised at close.
  for (uint32_t i = 0; i < limit + 5; ++i) log_line(log, "tail %u", i);
  log.close();
  text = read_all(root_ + "/fb/beamdock-problem.log");
  EXPECT_NE(text.find("left out 5 lines like: tail #\r\n"), std::string::npos);
}

TEST_F(AppLog, SizeCapRotatesIntoOneOlderFile) {
  app_log_t log;
  ASSERT_TRUE(log.open(program_, root_ + "/fb"));
  const uint64_t cap = 64 * 1024;
  log.set_size_cap(cap);
  log.set_repeat_limit(1'000'000);
  const std::string filler(200, 'x');
  for (int i = 0; i < 5000; ++i) log_line(log, "line %d %s", i, filler.c_str());
  const std::string path = log.path();
  log.close();
  EXPECT_LT(fs::file_size(path), cap);
  EXPECT_GE(fs::file_size(path + ".1"), cap);
  // The size is checked after a line is written, so a full file passes the cap by less than one
  // line, and these lines are shorter than 400 bytes.
  EXPECT_LT(fs::file_size(path + ".1"), cap + 400);
  EXPECT_FALSE(fs::exists(path + ".2"));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path + ".1"), 0600u);
  // The newest line is in the current file, the older ones just before it in the other.
  EXPECT_NE(read_all(path).find("line 4999 "), std::string::npos);
  const std::string older = read_all(path + ".1");
  const size_t first = older.find("line ");
  ASSERT_NE(first, std::string::npos);
  const int first_number = std::atoi(older.c_str() + first + 5);
  EXPECT_GT(first_number, 4000);
}

// Receivers of one user that run side by side (each with a runtime folder of its own) share the
// log folder: each holds a file of its own while it runs, through its rotations, and a start
// empties only a file nobody holds.
TEST_F(AppLog, LogsSideBySideKeepAFileEachAndNeverEmptyAnothers) {
  const std::string fb = root_ + "/fb";
  const uint64_t cap = 32 * 1024;
  app_log_t first, second;
  ASSERT_TRUE(first.open(program_, fb));
  ASSERT_TRUE(second.open(program_, fb));
  EXPECT_EQ(first.path(), fb + "/beamdock-problem.log");
  EXPECT_EQ(second.path(), fb + "/beamdock-problem-2.log");
  for (app_log_t* log : {&first, &second}) {
    log->set_size_cap(cap);
    log->set_repeat_limit(1'000'000);
  }
  const std::string filler(150, 'x');
  for (int i = 0; i < 1000; ++i) {
    log_line(first, "first %d %s", i, filler.c_str());
    // The last multiple of 3 below 1000 is 999, the number looked for at the end. The 334 lines
    // are enough to take the second log past its cap too.
    if (i % 3 == 0) log_line(second, "second %d %s", i, filler.c_str());
  }
  // A third start while both run takes a third name; one that ended leaves its name free again,
  // and the start that takes it empties it.
  {
    app_log_t third;
    ASSERT_TRUE(third.open(program_, fb));
    EXPECT_EQ(third.path(), fb + "/beamdock-problem-3.log");
    log_line(third, "third");
  }
  // The end of the block destroyed the third log and with it the lock, so the name is free while
  // the first two are still held.
  app_log_t again;
  ASSERT_TRUE(again.open(program_, fb));
  EXPECT_EQ(again.path(), fb + "/beamdock-problem-3.log");
  EXPECT_EQ(read_all(again.path()), "");
  // Lines follow the end of the file even after something else cut it short: no hole of NULs.
  ASSERT_EQ(::truncate(first.path().c_str(), 0), 0);
  log_line(first, "after the cut");
  first.close();
  second.close();
  again.close();
  const struct {
    std::string path, word;
  } files[] = {{fb + "/beamdock-problem-2.log", "second "},
               {fb + "/beamdock-problem-2.log.1", "second "},
               {fb + "/beamdock-problem.log.1", "first "}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const std::string text = read_all(f.path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\0'), std::string::npos);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      const size_t at = l.find(f.word);
      ASSERT_NE(at, std::string::npos) << l;
      // The length stops one short of the end to drop the CR, which is then added back to the
      // expected text.
      ASSERT_TRUE(is_log_line(l, l.substr(at, l.size() - at - 1) + "\r")) << l;
    }
  }
  EXPECT_NE(read_all(fb + "/beamdock-problem-2.log").find("second 999 "), std::string::npos);
  const std::string cut = read_all(fb + "/beamdock-problem.log");
  EXPECT_EQ(cut.find('\0'), std::string::npos);
  EXPECT_TRUE(is_log_line(cut, "after the cut\r\n")) << cut;

  // Every name held: nothing is taken, nothing emptied.
  std::vector<std::unique_ptr<app_log_t>> holders;
  // The three logs above are closed by now, so all nine names are free. Each holder writes a line,
  // so that a file emptied by the failed open below would show.
  for (int n = 0; n < app_log_t::max_files; ++n) {
    holders.push_back(std::make_unique<app_log_t>());
    ASSERT_TRUE(holders.back()->open(program_, fb));
    log_line(*holders.back(), "holder %d", n);
  }
  app_log_t none;
  EXPECT_FALSE(none.open(program_, fb));
  for (const auto& h : holders) EXPECT_FALSE(read_all(h->path()).empty()) << h->path();
}

TEST(AppLogDefaults, FallbackFollowsXdgStateHome) {
  // XDG_STATE_HOME wins while it holds an absolute path, so it must be unset before HOME is
  // consulted.
  setenv("XDG_STATE_HOME", "/srv/state", 1);
  EXPECT_EQ(app_log_t::default_fallback_dir(), "/srv/state/vexo/logs");
  unsetenv("XDG_STATE_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_log_t::default_fallback_dir(), "/home/u/.local/state/vexo/logs");
  EXPECT_FALSE(app_log_t::program_dir().empty());
}

}  // namespace

namespace {

TEST(AppLogProcess, FirstCallOpensTheFileAndTheEngineLinesFollow) {
  char pattern[] = "/tmp/bd-applog-XXXXXX";
  const std::string state = mkdtemp(pattern);
  const std::string path = state + "/vexo/logs/beamdock-problem.log";
  // A child process logs and exits: lines reach the file when the log closes at exit.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The process log is opened once and kept until exit, so a child gives it a first call of its
  // own and an exit that closes it.
  if (child == 0) {
    // This must come before the first bd_log, which chooses the folder; a later change would have
    // no effect.
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    bool ok = bd_log("first %d", 1) > 0;
    bd_route_airplay_log();
    bd_air::air_log(bd_air::log_level::info, "teardown mediatype: %d", 96);
    // The percent sign arrives as text in the engine's finished line. It survives because the
    // route hands that line on as an argument of "%s".
    bd_air::air_log(bd_air::log_level::info, "%s", "100% sure");
    // A logs folder beside the test binary's own folder would be preferred to the state folder,
    // and this comparison tells the two apart.
    ok = ok && bd_log_path() == path;
    std::exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the log beside the test binary was used";
  std::istringstream in(read_all(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(is_log_line(lines[0], "first 1\r"));
  EXPECT_TRUE(is_log_line(lines[1], "teardown mediatype: 96\r"));
  EXPECT_TRUE(is_log_line(lines[2], "100% sure\r"));
  EXPECT_EQ(mode_of(path), 0600u);
  fs::remove_all(state);
}

}  // namespace
