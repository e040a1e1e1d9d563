/*
 * Checks the worker's start, stop and restart, the null handling of the lock wrappers, and the
 * library and folder helpers. The worker test holds the first run open through an atomic flag, so
 * the second start surely meets a running thread.
 */
#include "player/h/runable.h"

#include <gtest/gtest.h>

#include <atomic>

#include "player/h/file_helpers.h"
#include "player/h/module.h"
#include "player/test_media.h"

namespace ns_liveplay {
namespace {

class counting_run : public runable_if {
 public:
  int32_t run(int32_t arg) override {
    runs++;
    last_arg = arg;
    while (hold.load()) sleep_ms(1);
    return 0;
  }
  std::atomic<int> runs{0};
  std::atomic<int> last_arg{0};
  std::atomic<bool> hold{false};
};

TEST(Runable, StartsOneThreadAndStopsIt) {
  counting_run r;
  r.hold = true;
  runable_t w(&r, 42);
  ASSERT_EQ(w.start(), 0);
  EXPECT_TRUE(w.running());
  EXPECT_EQ(w.start(), 0);  // already running: no second thread
  // Released before stopping, because stop only joins and would wait forever on a held run.
  r.hold = false;
  EXPECT_EQ(w.stop(), 0);
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(r.last_arg, 42);
  // The worker clears the flag before its thread ends, so it is already false once stop has
  // joined.
  EXPECT_FALSE(w.running());
  EXPECT_EQ(w.stop(), 0);   // the thread already ended
  ASSERT_EQ(w.start(), 0);  // a finished worker runs again
  w.stop();
  EXPECT_EQ(r.runs, 2);
}

TEST(Runable, LockWrappers) {
  EXPECT_EQ(lock(nullptr), -1);
  EXPECT_EQ(unlock(nullptr), -1);
  lock_t l;
  EXPECT_EQ(lock(&l), 0);
  EXPECT_EQ(unlock(&l), 0);
}

TEST(Runable, ModuleAndFolders) {
  module_t missing("libbeamdock-not-there.so");
  EXPECT_EQ(missing.get_proc("anything"), nullptr);
  module_t libc("libc.so.6");
  EXPECT_NE(libc.get_proc("strlen"), nullptr);

  test::scratch_dir dir;
  const std::string deep = dir.file("no/such");
  // The parent folder is missing, and the two checks together show that a true answer alone does
  // not prove the folder exists.
  EXPECT_TRUE(ensure_folder(deep.c_str()));
  EXPECT_FALSE(folder_exists(deep.c_str()));
  const std::string sub = dir.file("cache");
  EXPECT_TRUE(ensure_folder(sub.c_str()));
  EXPECT_TRUE(folder_exists(sub.c_str()));
  const std::string f = dir.file("cache/a.tmp");
  ASSERT_TRUE(test::write_file(f, "x", 1));
  EXPECT_TRUE(delete_if_exists(f.c_str()));
  EXPECT_FALSE(delete_if_exists(f.c_str()));
}

}  // namespace
}  // namespace ns_liveplay
