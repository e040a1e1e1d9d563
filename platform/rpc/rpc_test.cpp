#include "platform/rpc/rpc_server.h"
#include "platform/rpc/rpc_socket.h"
#include "platform/rpc/rpc_wire.h"
#include "platform/rpc/runtime_folder.h"

#include "common/platform/util/testing/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace bd_rpc;

// The temporary folder of this program alone: the runtime folders it makes and looks for lie in
// there, never among the machine's /tmp folders that running receivers of this user hold.
const std::string& private_tmpdir() {
  static const std::string dir = [] {
    const std::string& made = bd_test::ProgramTempFolder();
    if (!made.empty()) ::setenv("TMPDIR", made.c_str(), 1);
    return made;
  }();
  return dir;
}
const bool tmpdir_set_at_start = !private_tmpdir().empty();

std::string temp_folder() { return bd_test::NewTempFolder("bd_rpc_test_"); }

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

TEST(RpcWire, EveryMessageSurvivesItsRoundTrip) {
  call_request c;
  c.op = k_op_set_caps;
  c.handle = 0x0123456789abcdefULL;
  c.arg = -48;
  c.has_data = true;
  c.data = bytes({1, 2, 3});
  call_request c2;
  const auto ce = encode(c);
  ASSERT_EQ(ce.size(), k_call_header + 3);
  ASSERT_EQ(decode(ce.data(), ce.size(), &c2), k_status_ok);
  EXPECT_EQ(c2.op, c.op);
  EXPECT_EQ(c2.handle, c.handle);
  EXPECT_EQ(c2.arg, c.arg);
  EXPECT_TRUE(c2.has_data);
  EXPECT_EQ(c2.data, c.data);

  call_reply r{k_status_bad_handle, -1, 77, bytes({9})}, r2;
  const auto re = encode(r);
  ASSERT_EQ(decode(re.data(), re.size(), &r2), k_status_ok);
  EXPECT_EQ(r2.status, r.status);
  EXPECT_EQ(r2.result, -1);
  EXPECT_EQ(r2.handle, 77u);
  EXPECT_EQ(r2.data, r.data);

  sink_request s;
  s.op = k_sink_on_message;
  s.client_value = 5;
  s.code = 773;
  s.value = 0;
  s.has_data = true;
  s.data.assign(264, 0x41);
  sink_request s2;
  const auto se = encode(s);
  ASSERT_EQ(decode(se.data(), se.size(), &s2), k_status_ok);
  EXPECT_EQ(s2.code, 773);
  EXPECT_EQ(s2.data.size(), 264u);

  sink_reply k{k_status_ok, -9999}, k2;
  const auto ke = encode(k);
  ASSERT_EQ(decode(ke.data(), ke.size(), &k2), k_status_ok);
  EXPECT_EQ(k2.result, -9999);
}

TEST(RpcWire, HostileBodiesAreRefusedWithoutReadingPastThem) {
  struct row {
    const char* what;
    std::vector<uint8_t> body;
    uint32_t status;
  };
  // header: op(4) handle(8) arg(4) flags(4) length(4)
  auto header = [](uint32_t op, uint32_t flags, uint32_t length) {
    writer w;
    w.u32(op);
    w.u64(1);
    w.i32(0);
    w.u32(flags);
    w.u32(length);
    return w.out();
  };
  auto with_tail = [](std::vector<uint8_t> v, size_t extra) {
    v.resize(v.size() + extra, 0xAA);
    return v;
  };
  const row rows[] = {
      {"empty", {}, k_status_bad_request},
      {"one byte", bytes({1}), k_status_bad_request},
      {"header cut before length", std::vector<uint8_t>(20, 0), k_status_bad_request},
      {"length beyond the body", with_tail(header(5, 1, 100), 10), k_status_bad_request},
      {"length short of the body", with_tail(header(5, 1, 2), 10), k_status_bad_request},
      {"length near 4 GiB", header(5, 1, 0xFFFFFFFF), k_status_bad_request},
      {"data without its flag", with_tail(header(5, 0, 4), 4), k_status_bad_request},
      {"unknown op", header(8, 0, 0), k_status_unknown_op},
      {"huge op", header(0xFFFFFFFF, 0, 0), k_status_unknown_op},
      {"valid, no data", header(2, 0, 0), k_status_ok},
      {"valid, flag without data", header(5, 1, 0), k_status_ok},
  };
  for (const auto& r : rows) {
    call_request out;
    // A copy exactly as long as the body, so ASan sees any over-read.
    std::vector<uint8_t> exact(r.body);
    EXPECT_EQ(decode(exact.data(), exact.size(), &out), r.status) << r.what;
  }
  sink_reply k;
  const auto long_reply = bytes({0, 0, 0, 0, 1, 0, 0, 0, 7});
  EXPECT_EQ(decode(long_reply.data(), long_reply.size(), &k), k_status_bad_request);
}

TEST(RpcSocket, EndpointsArePrivateAndNamedByUserAndProcess) {
  ASSERT_TRUE(tmpdir_set_at_start);
  ASSERT_EQ(temp_base(), private_tmpdir());
  EXPECT_EQ(endpoint_path("/run/user/1000", "snxhostsink", 1, 4321),
            "/run/user/1000/snxhostsink14321");
  const std::string dir = temp_folder();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/ep";
  const int fd = listen_endpoint(path);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second listener replaces our own stale socket file.
  ::close(fd);
  const int again = listen_endpoint(path);
  EXPECT_GE(again, 0);
  ::close(again);
  ::unlink(path.c_str());
  // A runtime folder that others can enter is not used.
  ::chmod(dir.c_str(), 0755);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  std::string error;
  const std::string chosen = runtime_dir(&error);
  ASSERT_FALSE(chosen.empty()) << error;
  EXPECT_NE(chosen, dir);
  // Never the fixed name another user could have made first; private, ours, and handed on to
  // the processes started from here.
  EXPECT_NE(chosen, "/tmp/beamdock-" + std::to_string(::geteuid()));
  struct stat fallback;
  ASSERT_EQ(::lstat(chosen.c_str(), &fallback), 0);
  EXPECT_TRUE(S_ISDIR(fallback.st_mode));
  EXPECT_EQ(fallback.st_uid, ::geteuid());
  EXPECT_EQ(fallback.st_mode & 077, 0u);
  EXPECT_STREQ(std::getenv("XDG_RUNTIME_DIR"), chosen.c_str());
  EXPECT_EQ(runtime_dir(), chosen);
  // A fallback lies in the temporary folder ($TMPDIR), and once given back nothing of it stays.
  const bool in_tmp = chosen.rfind("/run/user/", 0) != 0;
  if (in_tmp) {
    EXPECT_EQ(chosen.rfind(private_tmpdir() + "/beamdock-", 0), 0u) << chosen;
  }
  release_fallback_folder();
  if (in_tmp) {
    EXPECT_NE(::access(chosen.c_str(), F_OK), 0) << chosen;
  }
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(runtime_dir(), dir);
  if (old)
    ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  ::rmdir(dir.c_str());
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Holds path's lock as another process would (another open description): shared, or exclusive.
int hold_lock(const std::string& path, int how) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::flock(fd, how | LOCK_NB);
  return fd;
}

// Folders like those that receivers leave in /tmp, in a private base: one whose receiver holds
// its instance lock is joined before any other (a second receiver then meets that lock); without
// one, those of this user that nobody uses are taken again or removed with what they hold; one in
// use, one open to others, a link and (as root) another user's folder are neither followed nor
// touched. The folder taken goes when its last user lets go.
TEST(RuntimeFolder, UnusedFoldersAreTakenAgainOrRemovedAndNoOtherIsTouched) {
  release_fallback_folder();
  const std::string base = temp_folder();
  ASSERT_FALSE(base.empty());
  const std::string prefix = base + "/beamdock-" + std::to_string(::geteuid()) + "-";
  auto folder = [](const std::string& path, mode_t mode, const char* file) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (file) {
      const int fd = ::open((path + "/" + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  };
  const std::string stale = prefix + "aaaaaa", stale2 = prefix + "bbbbbb";
  const std::string used = prefix + "cccccc", locked = prefix + "dddddd";
  const std::string open_to_all = prefix + "eeeeee", link = prefix + "ffffff";
  const std::string other_user = prefix + "gggggg", target = base + "/target";
  folder(stale, 0700, k_instance_lock_name);
  folder(stale + "/pulse", 0700, "native");
  ASSERT_EQ(::symlink(target.c_str(), (stale + "/away").c_str()), 0);
  folder(stale2, 0700, "beamdock01234");
  folder(used, 0700, nullptr);
  folder(locked, 0700, k_instance_lock_name);
  folder(open_to_all, 0755, "file");
  folder(target, 0700, "keep");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    folder(other_user, 0700, "file");
    ASSERT_EQ(::chown(other_user.c_str(), 65534, 65534), 0);
  }
  const int using_fd = hold_lock(used, LOCK_SH);
  const int receiver_fd = hold_lock(locked + "/" + k_instance_lock_name, LOCK_EX);

  std::string error;
  // A receiver runs in one: that one is joined, whatever else there is, and kept after.
  EXPECT_EQ(take_fallback_folder(base, &error), locked) << error;
  release_fallback_folder();
  EXPECT_TRUE(exists(locked + "/" + k_instance_lock_name));
  EXPECT_TRUE(exists(stale));
  ::close(receiver_fd);

  // No receiver: the first unused one is taken again, the other unused ones go.
  const std::string taken = take_fallback_folder(base, &error);
  EXPECT_EQ(taken, stale) << error;
  EXPECT_TRUE(exists(stale + "/pulse/native"));  // taken as it is
  EXPECT_FALSE(exists(stale2));
  EXPECT_FALSE(exists(locked));
  for (const std::string& kept : {used, open_to_all + "/file", link, target + "/keep"})
    EXPECT_TRUE(exists(kept)) << kept;
  if (root) {
    EXPECT_TRUE(exists(other_user + "/file"));
  }
  EXPECT_EQ(take_fallback_folder(base), taken);  // held until let go
  // Another process's attempt to take it finds it in use.
  const int other = ::open(taken.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  release_fallback_folder();
  EXPECT_FALSE(exists(stale));
  EXPECT_TRUE(exists(target + "/keep"));  // a link inside was removed, not followed

  // Nothing unused is left: a new folder, private.
  const std::string made = take_fallback_folder(base, &error);
  ASSERT_FALSE(made.empty()) << error;
  EXPECT_EQ(made.rfind(prefix, 0), 0u);
  for (const std::string& busy : {stale, stale2, used, locked, open_to_all, link, other_user})
    EXPECT_NE(made, busy);
  struct stat st;
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  release_fallback_folder();
  EXPECT_FALSE(exists(made));

  // Joined as a child joins its parent's: kept while the other user holds it, removed after.
  EXPECT_FALSE(join_fallback_folder(target));  // not a fallback name
  EXPECT_FALSE(join_fallback_folder(link));    // a link
  EXPECT_TRUE(join_fallback_folder(used));
  release_fallback_folder();
  EXPECT_TRUE(exists(used));
  ::close(using_fd);
  EXPECT_TRUE(join_fallback_folder(used));
  release_fallback_folder();
  EXPECT_FALSE(exists(used));

  EXPECT_EQ(std::system(("rm -rf " + base).c_str()), 0);
}

// The temporary folder is $TMPDIR when that names a folder by an absolute path, else /tmp.
TEST(RuntimeFolder, TheTemporaryFolderIsTmpdirWhenItIsAFolder) {
  const std::string own = private_tmpdir();
  ASSERT_FALSE(own.empty());
  const struct {
    std::string tmpdir;
    std::string base;
  } rows[] = {
      {own, own},   {own + "//", own},          {"relative/folder", "/tmp"},
      {"", "/tmp"}, {own + "/missing", "/tmp"},
  };
  for (const auto& r : rows) {
    ::setenv("TMPDIR", r.tmpdir.c_str(), 1);
    EXPECT_EQ(temp_base(), r.base) << r.tmpdir;
  }
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_base(), "/tmp");
  ::setenv("TMPDIR", own.c_str(), 1);
}

// Starts choose in turn only among starts in the same base folder: while another process of this
// user holds its turn in one base (as a receiver with a fallback folder does for its life), a
// start in another base takes its own turn at once instead of waiting for a receiver there.
TEST(RuntimeFolder, AChoiceInAnotherBaseDoesNotWaitForThisUsersTurn) {
  release_fallback_folder();
  const std::string other_base = temp_folder(), base = temp_folder();
  ASSERT_FALSE(other_base.empty());
  ASSERT_FALSE(base.empty());
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const char took = take_fallback_folder(other_base).empty() ? 0 : 1;
    ssize_t n = ::write(ready[1], &took, 1);
    char c;
    n = ::read(done[0], &c, 1);  // holds the turn until the parent is done
    (void)n;
    ::_exit(0);
  }
  char took = 0;
  ASSERT_EQ(::read(ready[0], &took, 1), 1);
  ASSERT_EQ(took, 1);
  const auto t0 = std::chrono::steady_clock::now();
  std::string error;
  const std::string chosen = take_fallback_folder(base, &error);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(chosen.rfind(base + "/beamdock-", 0), 0u) << error;
  // A start that waited for the other base's turn would give up only after 5 s.
  EXPECT_LT(waited, std::chrono::seconds(4));
  release_fallback_folder();
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(holder, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  EXPECT_EQ(std::system(("rm -rf " + base + " " + other_base).c_str()), 0);
}

// Sends raw bytes and tells whether the server closed the connection (no reply came).
bool closed_after(const std::string& path, const std::vector<uint8_t>& raw) {
  const int fd = connect_endpoint(path);
  if (fd < 0) return false;
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> body;
  const int r = read_frame(fd, &body, 2000);
  ::close(fd);
  return r != k_read_ok;
}

TEST(RpcServer, HostileFramesCloseTheirConnectionAndServingGoesOn) {
  const std::string dir = temp_folder();
  const std::string path = dir + "/srv";
  frame_server server;
  std::atomic<int> closed{0};
  ASSERT_TRUE(server.start(
      path,
      [](const frame_server::connection_info&, const std::vector<uint8_t>& req) {
        call_request c;
        call_reply r;
        r.status = decode(req.data(), req.size(), &c);
        r.result = static_cast<int32_t>(c.op);
        return encode(r);
      },
      [&](const frame_server::connection_info&) { closed.fetch_add(1); }));

  const std::vector<std::vector<uint8_t>> hostile = {
      bytes({0, 0, 0, 0}),              // zero length
      bytes({0x01, 0x00, 0x01, 0x00}),  // 64 KiB + 1
      bytes({0xff, 0xff, 0xff, 0xff}),  // 4 GiB
  };
  for (const auto& raw : hostile) EXPECT_TRUE(closed_after(path, raw));

  // A short body is answered with an error, and the same connection goes on.
  frame_client client;
  ASSERT_TRUE(client.connect(path));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(client.call(bytes({1, 2, 3}), &reply, 2000));
  call_reply r;
  ASSERT_EQ(decode(reply.data(), reply.size(), &r), k_status_ok);
  EXPECT_EQ(r.status, k_status_bad_request);
  call_request stop_call;
  stop_call.op = k_op_stop;
  ASSERT_TRUE(client.call(encode(stop_call), &reply, 2000));
  ASSERT_EQ(decode(reply.data(), reply.size(), &r), k_status_ok);
  EXPECT_EQ(r.status, k_status_ok);
  EXPECT_EQ(r.result, int32_t{k_op_stop});
  client.close();
  for (int i = 0; i < 200 && closed.load() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(closed.load(), 4);
  server.stop();
  ::rmdir(dir.c_str());
}

TEST(RpcServer, ACallThatIsNotAnsweredInTimeFailsAndLaterCallsFailAtOnce) {
  const std::string dir = temp_folder();
  const std::string path = dir + "/slow";
  frame_server server;
  ASSERT_TRUE(server.start(
      path,
      [](const frame_server::connection_info&, const std::vector<uint8_t>& req) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return req;
      },
      nullptr));
  frame_client client;
  ASSERT_TRUE(client.connect(path));
  std::vector<uint8_t> reply;
  EXPECT_FALSE(client.call(bytes({1}), &reply, 100));
  EXPECT_FALSE(client.connected());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.call(bytes({1}), &reply, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  server.stop();
  ::rmdir(dir.c_str());
}

}  // namespace
