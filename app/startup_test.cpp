/*
 * Checks how a command line becomes a command_line value and how the instance lock of a folder is
 * granted or refused. The parser cases look only at returned fields. The lock case works on the
 * real file system in a temporary folder, and its steps depend on their order: each one changes
 * what stands at the same lock path and then asks for the lock again.
 */
#include "app/startup.h"

#include "common/platform/util/testing/temp_folder.h"
#include "platform/rpc/runtime_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bd_app::command_action;
using bd_app::command_line;
using bd_app::parse_command_line;

TEST(StartupCommandLine, UserOptionsAreAnsweredAndBadArgumentsNamed) {
  struct row {
    std::vector<std::string> args;
    command_action action;
    const char* error_part;  // usage_error: a part of the message
  };
  // Where a valid switch comes first, the error has to come from the later one: in "-event 4 -pid
  // 0" the 4 passes and the message must quote the 0. An event name is refused without its leading
  // slash or with a second one, while /ev4321 in the next case is taken.
  const row rows[] = {
      {{"beamdock"}, command_action::run, ""},
      {{"beamdock", "--help"}, command_action::help, ""},
      {{"beamdock", "-h"}, command_action::help, ""},
      {{"beamdock", "--version"}, command_action::version, ""},
      {{"beamdock", "-pid", "12", "--help"}, command_action::help, ""},
      {{"beamdock", "--hlep"}, command_action::usage_error, "unknown option '--hlep'"},
      {{"beamdock", "-v"}, command_action::usage_error, "unknown option '-v'"},
      {{"beamdock", "--help=yes"}, command_action::usage_error, "'--help=yes'"},
      {{"beamdock", "extra"}, command_action::usage_error, "unexpected argument 'extra'"},
      {{"beamdock", "-event"}, command_action::usage_error, "-event needs a value"},
      {{"beamdock", "-event", "abc"}, command_action::usage_error, "-event takes"},
      {{"beamdock", "-event", "-1"}, command_action::usage_error, "'-1'"},
      {{"beamdock", "-event", "3x"}, command_action::usage_error, "'3x'"},
      {{"beamdock", "-event", "99999999999"}, command_action::usage_error, "-event takes"},
      {{"beamdock", "-event", "4", "-pid"}, command_action::usage_error, "-pid needs a value"},
      {{"beamdock", "-event", "4", "-pid", ""}, command_action::usage_error, "-pid takes"},
      {{"beamdock", "-event", "4", "-pid", "12 "}, command_action::usage_error, "-pid takes"},
      {{"beamdock", "-event", "4", "-pid", "0"}, command_action::usage_error, "not '0'"},
      {{"beamdock", "-event", " 4"}, command_action::usage_error, "-event takes"},
      {{"beamdock", "-event", "+4"}, command_action::usage_error, "-event takes"},
      {{"beamdock", "-evtname", "name"}, command_action::usage_error, "-evtname takes"},
      {{"beamdock", "-evtname", "/a/b"}, command_action::usage_error, "-evtname takes"},
      {{"beamdock", "-event", "4", "-pid", "12", "-x"}, command_action::usage_error, "'-x'"},
  };
  for (const row& r : rows) {
    std::string shown;
    for (const auto& a : r.args) shown += a + " ";
    const command_line cl = parse_command_line(r.args);
    EXPECT_EQ(cl.action, r.action) << shown;
    // Only a part of the message is matched, so its wording can change as long as it still names
    // the argument at fault.
    EXPECT_NE(cl.error.find(r.error_part), std::string::npos) << shown << ": " << cl.error;
  }
}

TEST(StartupCommandLine, TheMeetingClientsSwitchesMakeAHostedReceiver) {
  const command_line cl =
      parse_command_line({"beamdock", "-event", "7", "-pid", "4321", "-evtname", "/ev4321"});
  EXPECT_EQ(cl.action, command_action::run);
  EXPECT_FALSE(cl.bare);
  EXPECT_TRUE(cl.has_event);
  EXPECT_EQ(cl.event, 7);
  EXPECT_EQ(cl.pid, 4321);
  EXPECT_EQ(cl.evtname, "/ev4321");
  const command_line by_name = parse_command_line({"beamdock", "-evtname", "/ev"});
  EXPECT_TRUE(by_name.has_event);
  // A name alone is enough for has_event; -1 and 0 are what event and pid hold when their switches
  // are absent.
  EXPECT_EQ(by_name.event, -1);
  EXPECT_EQ(by_name.pid, 0);
  const command_line bare = parse_command_line({"beamdock"});
  EXPECT_TRUE(bare.bare);
  EXPECT_FALSE(bare.has_event);
}

// The lock is held once; a second taker learns the holder; a lock file that cannot be opened
// gives its error, never a holder.
TEST(StartupInstanceLock, HeldOnceAndAnUnusableFileGivesItsError) {
  const bd_test::TempFolder folder("bd_startup_lock_");
  ASSERT_FALSE(folder.path().empty());
  const bd_app::instance_lock first = bd_app::take_instance_lock(folder.path());
  // Fatal, because the second take below proves nothing unless the first one holds the lock.
  ASSERT_GE(first.fd, 0) << std::strerror(first.error);
  EXPECT_EQ(first.error, 0);
  // Both takes come from one process, so the lock must conflict between two descriptors of the
  // same process. Plain fcntl record locks belong to the process and would let this one through.
  const bd_app::instance_lock second = bd_app::take_instance_lock(folder.path());
  EXPECT_LT(second.fd, 0);
  // A negative fd with error 0 means that the lock is held; a nonzero error means that the file
  // could not be used.
  EXPECT_EQ(second.error, 0);
  EXPECT_EQ(second.holder, ::getpid());
  ::close(first.fd);

  const std::string path = folder.path() + "/" + bd_rpc::k_instance_lock_name;
  // The lock file outlives the close, so it has to be removed before a folder can take its name.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);  // a folder where the file should be
  const bd_app::instance_lock on_folder = bd_app::take_instance_lock(folder.path());
  EXPECT_LT(on_folder.fd, 0);
  EXPECT_EQ(on_folder.error, EISDIR);
  EXPECT_EQ(on_folder.holder, 0);
  EXPECT_EQ(on_folder.path, path);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0);  // a link is not followed
  // The link's target could be opened, so ELOOP shows that the link itself was refused.
  EXPECT_EQ(bd_app::take_instance_lock(folder.path()).error, ELOOP);
  // Taking the lock does not create a missing folder.
  const bd_app::instance_lock missing = bd_app::take_instance_lock(folder.path() + "/gone");
  EXPECT_EQ(missing.error, ENOENT);
}

}  // namespace
