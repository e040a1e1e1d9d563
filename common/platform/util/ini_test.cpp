/*
 * Checks the reader, writer and path helpers against real temporary files. Each parsing test
 * writes its text through ini_file_t, loads it with ini_t and compares lookups, while the round
 * trip builds one object, saves it and reads it with a second. The path test changes WDN_HOME for
 * the whole process and unsets it before ending.
 */
#include "common/platform/util/ini.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct ini_file_t {
  std::string path;
  explicit ini_file_t(const std::string& text) {
    // mkstemp fills in the X characters, so the template has to be a writable array.
    char t[] = "/tmp/wdninitXXXXXX";
    int fd = mkstemp(t);
    EXPECT_GE(fd, 0);
    close(fd);
    path = t;
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // test reads it; binary mode keeps \r\n as given.
    std::ofstream(path, std::ios::binary) << text;
  }
  ~ini_file_t() { unlink(path.c_str()); }
};

TEST(Ini, ParsesTheFileFormsAndMatchesNamesWithoutCase) {
  ini_file_t f(
      ";top note\r\nloose = 1\n[Net]\nPort = 80 ; main\n#net comment\nurl = http://x/?a=b[c]\n"
      "a[1]=x\n[a]x]\nk=v\n[a]\n[Net]\nlate=yes\nnoequals\n");
  wdn::ini_t ini(f.path);
  ASSERT_TRUE(ini.read_file());
  EXPECT_EQ(ini.header_comment(0), "top note");
  EXPECT_EQ(ini.section_name(0), "");  // a key before the first header
  EXPECT_EQ(ini.get_value("", "loose"), "1");
  EXPECT_EQ(ini.get_int("NET", "port", 0), 80);
  EXPECT_EQ(ini.get_value("net", "URL"), "http://x/?a=b[c]");
  EXPECT_EQ(ini.section_comment("Net", 0), "net comment");
  EXPECT_EQ(ini.find_section("1"), 2);  // "[" before "=" makes a header
  EXPECT_EQ(ini.get_value("a]x", "k"), "v");
  EXPECT_EQ(ini.get_value("Net", "late"), "yes");  // goes to the first Net
  // In order: the unnamed one, Net, 1, a]x, a, and the second Net, which stays empty because late
  // went to index 1.
  EXPECT_EQ(ini.section_count(), 6);
  EXPECT_EQ(ini.key_count("a"), 0);
  // The default is turned into two-decimal text and back, so the exact tie 0.125 returns as 0.13.
  EXPECT_DOUBLE_EQ(ini.get_float("Net", "missing", 0.125), 0.13);
  EXPECT_FALSE(ini.set_value("Net", "nokey", "1", false));
  EXPECT_EQ(ini.find_key(ini.find_section("Net"), "nokey"), -1);
}

TEST(Ini, MalformedLinesAndMissingFile) {
  ini_file_t f("[s]\nk=1\n\tbad=2\nafter=3\n");
  wdn::ini_t ini(f.path);
  // Entries before the bad line survive, and those after it are never reached, as the next two
  // checks show.
  EXPECT_FALSE(ini.read_file());  // a line starting with a tab stops reading
  EXPECT_EQ(ini.get_value("s", "k"), "1");
  EXPECT_EQ(ini.get_value("s", "after", "none"), "none");
  wdn::ini_t gone("/nonexistent/dir/x.cfg");
  EXPECT_FALSE(gone.read_file());
  EXPECT_FALSE(gone.write_file());
}

TEST(Ini, RoundTripAndFormattedAccess) {
  // The empty file just reserves a path; a is filled in memory and never reads it.
  ini_file_t f("");
  wdn::ini_t a(f.path);
  a.add_header_comment("made by test");
  a.set_int("Main", "count", -42);
  a.set_float("Main", "ratio", 2.345);
  EXPECT_TRUE(a.set_formatted("Main", "pair", "%d,%d", 3, 4));
  a.add_section_comment("Main", " spaced comment");
  a.set_value("Other", "k", "v");
  ASSERT_TRUE(a.write_file());
  wdn::ini_t b(f.path);
  ASSERT_TRUE(b.read_file());
  EXPECT_EQ(b.get_int("main", "COUNT", 0), -42);
  EXPECT_EQ(b.get_value("Main", "ratio"), "2.35");
  // The leading space survives because comment text, unlike keys and values, is not trimmed.
  EXPECT_EQ(b.section_comment("Main", 0), " spaced comment");
  EXPECT_EQ(b.header_comment(0), "made by test");
  int x = 0, y = 0;
  EXPECT_EQ(b.get_formatted("Main", "pair", "%d,%d", &x, &y), 2);
  EXPECT_EQ(x + y, 7);
  char text[4];
  // The format is refused before scanning, so the four-byte buffer is never written.
  EXPECT_EQ(b.get_formatted("Other", "k", "%s", text), 0);  // no unbounded text conversions
  EXPECT_TRUE(b.delete_key("Other", "k"));
  EXPECT_FALSE(b.delete_key("Other", "k"));
  EXPECT_TRUE(b.delete_section("Other"));
  EXPECT_EQ(b.find_section("Other"), -1);
}

TEST(Ini, ConfigPaths) {
  unsetenv("WDN_HOME");
  EXPECT_EQ(wdn::config_path("/usr/bin/app-2.exe"), "");
  // A blank value counts as unset, which leaves config_home_dir empty.
  setenv("WDN_HOME", "  ", 1);
  EXPECT_EQ(wdn::config_home_dir(), "");
  setenv("WDN_HOME", " /opt/wdn ", 1);
  EXPECT_EQ(wdn::config_home_dir(), "/opt/wdn/");
  // The suffix runs from the last dash to the end, so .exe stays inside the name.
  EXPECT_EQ(wdn::config_path("/usr/bin/app-2.exe"), "/opt/wdn/conf/wdn-2.exe.cfg");
  EXPECT_EQ(wdn::config_path("/usr/bin/app"), "/opt/wdn/conf/wdn.cfg");
  EXPECT_EQ(wdn::name_suffix_number("app-2.exe"), 2);
  unsetenv("WDN_HOME");
  char t[] = "  padded \t";
  uint32_t n = 0;
  EXPECT_STREQ(wdn::trim_in_place(t, &n), "padded");
  EXPECT_EQ(n, 6u);
}

}  // namespace
