/*
 * Checks the log line layout, the memory sink's limits, module routing, file rotation and buffer
 * dumps. Line and dump tests write to the process-wide memory sink and read it back through
 * visit(); since it keeps text from earlier tests, they look at its end. The other tests build
 * their own sink or control, and the file test also redirects the state directory and replaces the
 * clock.
 */
#include "common/platform/util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <vector>
#include <sstream>
#include <string>

#include "common/platform/util/sysinfo.h"

namespace {

// The callback is a plain function pointer and cannot capture, so the result string travels
// through ctx.
std::string mem_log_text() {
  std::string out;
  wdn::mem_log_file::instance()->visit(&out, [](void* ctx, const char* b, uint32_t n) {
    static_cast<std::string*>(ctx)->assign(b, n);
    return 0;
  });
  return out;
}

// Expects a log that ends in a newline and searches for the one before it: for "a\nb\n" the search
// starts at index 2, finds index 1 and returns "b\n".
std::string last_line() {
  std::string t = mem_log_text();
  size_t end = t.size() - 1;
  size_t begin = t.rfind('\n', end - 1);
  return t.substr(begin == std::string::npos ? 0 : begin + 1);
}

TEST(Log, LineFormat) {
  int v = 42;
  WDN_ERROR("thing_t::op failed"
            << ", "
            << "code"
            << " = " << v);
  std::string line = last_line();
  std::vector<std::string> f;
  std::stringstream ss(line);
  for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
  ASSERT_EQ(f.size(), 5u) << line;
  unsigned mo, d, y, h, mi, se, ms;
  int used = 0;
  ASSERT_EQ(
      std::sscanf(f[0].c_str(), "%u/%u/%u %u:%u:%u:%u%n", &mo, &d, &y, &h, &mi, &se, &ms, &used),
      7);
  // %n stored how many characters were parsed and is not part of the 7 conversions; a match with
  // the field's size rules out trailing text.
  EXPECT_EQ(size_t(used), f[0].size());
  EXPECT_EQ(std::to_string(mo), f[0].substr(0, f[0].find('/')));  // no padding
  EXPECT_EQ(f[1], "VEXO");
  EXPECT_EQ(f[2], "[" + std::to_string(wdn::get_process_id()) + ":" +
                      std::to_string(wdn::current_thread_id()) + "]");
  EXPECT_EQ(f[3], "ERROR");
  EXPECT_EQ(f[4], "thing_t::op failed, code = 42\n");
}

TEST(Log, LongMessageIsCutWithoutNewline) {
  std::string big(3000, 'a');
  WDN_INFO(big.c_str());
  std::string t = mem_log_text();
  EXPECT_NE(t.back(), '\n');
  size_t start = t.rfind('\n') + 1;
  // The line buffer has 2049 bytes, the last for the terminator. Prefix and message share the
  // other 2048, so the newline no longer fits.
  EXPECT_EQ(t.size() - start, 2048u);
  WDN_INFO("after");  // later lines still land
  // The cut line has no newline, so the new one is joined to it and last_line() returns both;
  // hence a search and not a comparison.
  EXPECT_NE(last_line().find("after"), std::string::npos);
}

TEST(Log, MemorySinkDropsLinesThatDoNotFit) {
  wdn::mem_log_file m(16);
  EXPECT_EQ(m.write(0, 0, "0123456789", 10), 0);
  EXPECT_EQ(m.room(), 6u);
  EXPECT_EQ(m.write(0, 0, "abcdef", 6), 1);  // exactly the room: dropped
  EXPECT_EQ(m.is_full(), 1);
  EXPECT_EQ(m.write(0, 0, "abcde", 5), 0);  // one shorter: kept
  EXPECT_EQ(m.is_full(), 1);
  EXPECT_EQ(m.keep_tail_of(16), wdn::r_invalid_arg);
  // 10 + 5 = 15 bytes are held at this point, and the last three are "cde".
  EXPECT_EQ(m.keep_tail_of(3), 0);
  EXPECT_EQ(m.used(), 3u);
  std::string s;
  m.visit(&s, [](void* c, const char* b, uint32_t n) {
    static_cast<std::string*>(c)->assign(b, n);
    return 0;
  });
  EXPECT_EQ(s, "cde");
}

struct recorder_t : wdn::log_it {
  std::string got;
  int32_t write(uint32_t, uint32_t, const char* t, uint32_t n) override {
    got.append(t, n);
    return 0;
  }
};

TEST(Log, ControlRoutesRegisteredModules) {
  wdn::log_control_t c;
  recorder_t a, b;
  EXPECT_EQ(c.register_module(256, "X", 2, &a), wdn::r_invalid_arg);
  EXPECT_EQ(c.write(7, 0, "x", 1, nullptr), wdn::r_not_found);
  c.register_module(7, "SEVEN", 31, &b);
  EXPECT_EQ(c.register_module(7, nullptr, 2, &a), 0);
  EXPECT_EQ(c.module(7).name, "SEVEN");
  c.write(7, 2, "lvl2", 4, nullptr);
  c.write(7, 3, "lvl3", 4, nullptr);  // above the module's max level: nothing
  EXPECT_EQ(a.got, "lvl2");
  EXPECT_EQ(b.got, "");
  EXPECT_EQ(c.module(7).sinks[3].a, &b);  // levels above keep their previous sink
  // Replaces the sinks registered above with the defaults, so the routing checks have to come
  // first.
  EXPECT_EQ(c.init_sinks(), 0);
  EXPECT_EQ(c.init_sinks(), wdn::r_already);
  EXPECT_STREQ(c.level_name(2), "WARNING");
  EXPECT_EQ(c.level_name(32), nullptr);
  EXPECT_EQ(c.set_level_name(32, "x"), wdn::r_out_of_range);
  c.set_max_level(0xFF);
  EXPECT_TRUE(c.filtered(0));
  EXPECT_EQ(c.unregister_module(7), 0);
  EXPECT_EQ(c.unregister_module(7), wdn::r_not_found);
}

// Must be declared before the logger_file: the folder is looked up in its constructor, and reverse
// destruction closes the file before the directory is removed.
struct temp_state_t {
  std::string dir;
  std::string old;
  temp_state_t() {
    char t[] = "/tmp/wdnlogXXXXXX";
    dir = mkdtemp(t);
    if (const char* o = std::getenv("XDG_STATE_HOME")) old = o;
    setenv("XDG_STATE_HOME", dir.c_str(), 1);
  }
  ~temp_state_t() {
    if (old.empty())
      unsetenv("XDG_STATE_HOME");
    else
      setenv("XDG_STATE_HOME", old.c_str(), 1);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
};

// The sink's clock is a plain function pointer, so the fake time has to live in a global.
wdn::date_time_t g_fake;
wdn::date_time_t fake_now(bool) { return g_fake; }

TEST(Log, FileSinkRotatesBySizeAndDay) {
  temp_state_t tmp;
  // The constructor opens the file of the real day; the fake day is another day of the month.
  const time_t real = time(nullptr);
  struct tm local_day, utc_day;
  localtime_r(&real, &local_day);
  gmtime_r(&real, &utc_day);
  // At most two days are skipped, so day ends at 12 or less and day + 1 below is still a valid
  // date.
  int day = 10;
  while (day == local_day.tm_mday || day == utc_day.tm_mday) ++day;
  const auto name_of = [](int month, int d) {
    char n[32];
    std::snprintf(n, sizeof n, "bd_2017%02d%02d_00.log", month, d);
    return std::string(n);
  };
  g_fake = wdn::date_time_t{};
  g_fake.year = 2017;
  g_fake.month = 12;
  g_fake.day = uint16_t(day);
  wdn::logger_file f("bd");
  f.clock = &fake_now;
  EXPECT_EQ(f.set_limits(0xFFFFF, 50), wdn::r_out_of_range);
  EXPECT_EQ(f.set_limits(0x100000, 100), wdn::r_out_of_range);
  EXPECT_EQ(f.set_limits(0x40000000, 99), 0);
  EXPECT_EQ(f.set_limits(0x100000, 9), 0);
  // The constructor opened the day's file with the real date; reopen under the fake one.
  f.close();
  std::string chunk(0x10000, 'x');
  f.write(0, 0, "a\n", 2);  // opens with the constructor's date, then day differs -> new file
  std::string name0 = f.file_name();
  EXPECT_NE(name0.find(name_of(12, day)), std::string::npos) << name0;
  // 16 chunks of 64 KiB make exactly 1 MiB, which is not yet above the limit; the 17th is written
  // to the old file and then triggers the change.
  for (int i = 0; i <= 16; ++i) f.write(0, 0, chunk.data(), uint32_t(chunk.size()));
  EXPECT_EQ(f.sequence(), 1u);  // the 17th chunk took it past 1 MiB
  struct stat st;
  ASSERT_EQ(stat(name0.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 17 * 0x10000);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  g_fake.month = 1;  // same day-of-month, other month: same file
  f.write(0, 0, "b\n", 2);
  EXPECT_EQ(f.sequence(), 1u);
  g_fake.day = uint16_t(day + 1);  // first line after midnight goes to the old file, then the file changes
  f.write(0, 0, "c\n", 2);
  EXPECT_EQ(f.sequence(), 0u);
  EXPECT_NE(f.file_name().find(name_of(1, day + 1)), std::string::npos) << f.file_name();
}

TEST(Log, DumpWritesFramedChunks) {
  std::string data(1030, 'q');
  int obj = 0;
  wdn::log_dump(&obj, data.data(), uint32_t(data.size()), true);
  std::string t = mem_log_text();
  size_t begin = t.rfind("BEGIN[1030]");
  ASSERT_NE(begin, std::string::npos);
  std::string tail = t.substr(begin);
  EXPECT_NE(tail.find(std::string(1024, 'q') + ", obj = 0x"), std::string::npos);
  // 1030 - 1024 leaves six characters. The tab before them shows that they start the message of a
  // separate log line.
  EXPECT_NE(tail.find("\tqqqqqq, obj = 0x"), std::string::npos);
  EXPECT_NE(tail.find("================== END =================="), std::string::npos);
}

}  // namespace
