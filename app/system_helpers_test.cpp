/*
 * Compares the helpers' results with fixed values, using the real server string loader, the real
 * environment and real temporary folders. The string and screen cases touch process-wide state:
 * the chosen table and the installed loader stay in place afterwards, while DISPLAY is put back.
 */
#include "app/system_helpers.h"

#include "airplay/server/server_messages.h"
#include "common/platform/util/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using bd_air::k_show_text_size;
using bd_air::load_server_string;

TEST(SystemHelpers, StringsComeFromTheProgramsTable) {
  // The language setting picks the table; one the program has no table for, or no number,
  // gives English.
  for (const char* setting : {"1033", "", "1031", "65536", "12ab", "-1"})
    EXPECT_EQ(bd_app::set_string_language(setting), 1033) << setting;
  char16_t buf[64];
  EXPECT_EQ(bd_app::get_res_string(60062, buf, 64), 6);
  EXPECT_EQ(std::u16string(buf), u"Select");
  EXPECT_EQ(bd_app::get_res_string(60051, buf, 8), 7);  // cut to fit, terminated
  EXPECT_EQ(bd_app::get_res_string(1, buf, 64), 0);
  bd_app::install_server_strings();
  char text[k_show_text_size];
  // Needs install_server_strings first: the loader then has to return the same text as a direct
  // lookup, and to pass on the failure for an id that the table lacks.
  ASSERT_TRUE(load_server_string(60052, text));
  EXPECT_STREQ(text, bd_app::res_string(60052));
  EXPECT_FALSE(load_server_string(60070, text));
}

TEST(SystemHelpers, ScreenSizesAreCappedEachOnItsOwn) {
  struct row {
    int w, h, cw, ch;
  } rows[] = {{2560, 1440, 1920, 1080}, {1280, 1024, 1280, 1024}, {1024, 2000, 1024, 1080}};
  for (const auto& r : rows) {
    int w = r.w, h = r.h;
    bd_app::cap_screen_size(&w, &h);
    EXPECT_EQ(w, r.cw);
    EXPECT_EQ(h, r.ch);
  }
  // No display: the default size.
  const char* display = std::getenv("DISPLAY");
  // Copied before unsetenv, which may invalidate the pointer from getenv; after that, display only
  // tells whether there was a value to restore.
  const std::string keep = display ? display : "";
  ::unsetenv("DISPLAY");
  // Zeros, so that the defaults must really be written.
  int w = 0, h = 0;
  bd_app::get_monitor_size(&w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  if (display) ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST(SystemHelpers, Utf8IsCutByWholeCharacters) {
  EXPECT_EQ(bd_app::cut_utf8("abc", 63), "abc");
  EXPECT_EQ(bd_app::cut_utf8("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(bd_app::cut_utf8("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
  // One character for each UTF-8 length from one to four bytes; the last takes two UTF-16 units,
  // so both directions meet a surrogate pair.
  const std::u16string wide = u"K\u00e9\u20ac\U0001F600";
  EXPECT_EQ(bd_app::utf16_to_utf8(wide.data(), wide.size()),
            "K\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(bd_app::utf8_to_utf16("K\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), wide);
  // A high half followed by an ordinary letter: only the half is replaced, and the letter must
  // survive.
  const char16_t lone[] = {0xD800, u'a'};
  EXPECT_EQ(bd_app::utf16_to_utf8(lone, 2),
            "\xef\xbf\xbd"
            "a");
}

TEST(SystemHelpers, TheCacheFolderIsPrivateAndWritable) {
  const std::string root = bd_test::NewTempFolder("bd_cache_");
  const std::string folder = bd_app::cache_folder_under(root);
  EXPECT_EQ(folder, root + "/vexo/bdcache/");
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(bd_app::cache_folder_under("relative"), "");
  // A link where the folder should be is not followed.
  const std::string root2 = bd_test::NewTempFolder("bd_cache_");
  ::mkdir((root2 + "/vexo").c_str(), 0700);
  ::symlink("/tmp", (root2 + "/vexo/bdcache").c_str());
  // The link leads to an existing folder, so following it would pass the folder test; looking at
  // the link itself does not.
  EXPECT_EQ(bd_app::cache_folder_under(root2), "");
}

}  // namespace
