#include "platform/rpc/runtime_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace bd_rpc {

namespace {

// Emptying a folder goes this many sub-folders deep; anything deeper stays (and so the folder).
constexpr int k_max_depth = 8;
constexpr size_t k_random_part = 6;  // mkdtemp's XXXXXX

bool private_folder(const std::string& path, std::string* why) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = path + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *why = path + " belongs to another user";
    return false;
  }
  if (st.st_mode & 077) {
    *why = path + " is open to other users";
    return false;
  }
  return true;
}

std::string fallback_prefix() { return "beamdock-" + std::to_string(::geteuid()) + "-"; }

bool fallback_name(const std::string& name) {
  const std::string prefix = fallback_prefix();
  if (name.size() != prefix.size() + k_random_part || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  return std::all_of(name.begin() + long(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The folder at path, opened without following a link: its descriptor, or -1 when it is not a
// folder of this user closed to others.
int open_own_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when path still names the folder that fd holds (not removed, not replaced).
bool still_named(const std::string& path, int fd) {
  struct stat a, b;
  return ::lstat(path.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && S_ISDIR(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every process that uses a fallback folder holds a shared lock on it; a receiver also holds the
// instance lock inside. True when neither is held by anybody else: fd then holds the folder's
// lock exclusively. Otherwise fd holds no lock.
bool take_unused(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  const int lock = ::openat(fd, k_instance_lock_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock >= 0) {
    const bool held = ::flock(lock, LOCK_EX | LOCK_NB) != 0;
    ::close(lock);
    if (held) {
      ::flock(fd, LOCK_UN);
      return false;
    }
  }
  return true;
}

// True when a receiver holds the instance lock in the folder fd (checked by trying it, as a
// starting receiver would).
bool receiver_inside(int fd) {
  const int lock = ::openat(fd, k_instance_lock_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0) return false;
  const bool held = ::flock(lock, LOCK_EX | LOCK_NB) != 0;
  ::close(lock);
  return held;
}

// Removes what the folder fd holds, links as links; sub-folders are emptied and removed.
void empty_folder(int fd, int depth) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    if (depth >= k_max_depth) continue;
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    empty_folder(sub, depth + 1);
    ::close(sub);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

// Removes the folder that fd holds exclusively, when path still names it.
void remove_folder(const std::string& path, int fd) {
  if (!still_named(path, fd)) return;
  empty_folder(fd, 0);
  ::rmdir(path.c_str());
}

// The fallback folder this process holds: a descriptor with a shared lock on it.
std::mutex g_held_lock;
int g_held_fd = -1;       // guarded by g_held_lock
std::string g_held_path;  // guarded by g_held_lock
pid_t g_held_pid = 0;     // the process that holds it (a forked child does not)

void hold(int fd, const std::string& path) {
  g_held_fd = fd;
  g_held_path = path;
  g_held_pid = ::getpid();
}

// Takes the lock of fd shared, after it was held exclusively (the change is not atomic: another
// process may have taken it between); true when fd then holds the folder still named path.
bool share(int fd, const std::string& path) {
  return ::flock(fd, LOCK_SH | LOCK_NB) == 0 && still_named(path, fd);
}

// Choosing a fallback folder takes a turn: a name of this user and of the base folder in the
// abstract socket namespace, held from before the choice until the process ends. A start that
// finds the name held by another process of this user waits for that one's folder and its
// receiver (and meets its instance lock there) instead of making a folder of its own, so two
// starts at once still give one receiver. Starts that choose in another base folder never meet
// there, so they take turns of their own. Another user may hold the name first; the holder's
// credentials tell, and such a name is passed over (the choice then goes as without a turn).
constexpr auto k_turn_wait = std::chrono::seconds(5);
int g_turn_fd = -1;  // guarded by g_held_lock
std::string g_turn;  // its name; guarded by g_held_lock

// The turn's name for base: the folder's device and inode, whatever path names it.
std::string turn_name(const std::string& base) {
  std::string name = "beamdock-runtime-" + std::to_string(::geteuid());
  struct stat st;
  if (::stat(base.c_str(), &st) == 0) {
    name += '-';
    name += std::to_string(st.st_dev);
    name += '-';
    name += std::to_string(st.st_ino);
  }
  return name;
}

sockaddr_un turn_address(const std::string& name, socklen_t* length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);  // a leading NUL: abstract
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// Takes the turn of name: true when this process now holds it.
bool take_turn(const std::string& name) {
  if (g_turn_fd >= 0 && g_turn == name) return true;
  socklen_t length = 0;
  const sockaddr_un a = turn_address(name, &length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A long queue: each question of a later start stays in it (see turn_held_by_this_user), and a
  // full one would answer "not this user's" from then on.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return false;
  }
  if (g_turn_fd >= 0) ::close(g_turn_fd);
  g_turn_fd = fd;
  g_turn = name;
  return true;
}

// True when another process of this user holds the turn of name (asked once: a holder never
// accepts, so each question stays in its queue).
bool turn_held_by_this_user(const std::string& name) {
  socklen_t length = 0;
  const sockaddr_un a = turn_address(name, &length);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ucred holder{};
  socklen_t size = sizeof holder;
  const bool ours = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), length) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &holder, &size) == 0 &&
                    holder.uid == ::geteuid();
  ::close(fd);
  return ours;
}

// The folder among names where a receiver of this user runs, held as this process's; empty when
// there is none.
std::string join_running_receiver(const std::string& base, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = base + "/" + name;
    const int fd = open_own_folder(path);
    if (fd < 0) continue;
    if (receiver_inside(fd) && share(fd, path)) {
      hold(fd, path);
      return path;
    }
    ::close(fd);
  }
  return {};
}

std::vector<std::string> fallback_names(const std::string& base) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(base.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (fallback_name(e->d_name)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string temp_base() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir && tmpdir[0] == '/' ? tmpdir : "";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  struct stat st;
  if (base.empty() || ::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "/tmp";
  return base;
}

std::string take_fallback_folder(const std::string& base, std::string* error) {
  std::lock_guard<std::mutex> guard(g_held_lock);
  if (g_held_fd >= 0 && g_held_pid == ::getpid()) return g_held_path;
  const std::string turn = turn_name(base);
  if (!take_turn(turn) && turn_held_by_this_user(turn)) {
    // Another start of this user is choosing: its folder, once its receiver runs there.
    const auto give_up = std::chrono::steady_clock::now() + k_turn_wait;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string running = join_running_receiver(base, fallback_names(base));
      if (!running.empty()) return running;
      if (take_turn(turn)) break;  // it ended without a receiver
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::vector<std::string> names = fallback_names(base);
  // A receiver of this user already runs in one: that is the folder, whatever else is there, so
  // its instance lock is the one a second receiver meets and its endpoints are found.
  const std::string running = join_running_receiver(base, names);
  if (!running.empty()) return running;
  std::string chosen;
  int chosen_fd = -1;
  for (const std::string& name : names) {
    const std::string path = base + "/" + name;
    const int fd = open_own_folder(path);
    if (fd < 0) continue;  // a link, another user's folder or one open to others: not ours
    if (!take_unused(fd)) {
      ::close(fd);  // in use
      continue;
    }
    // Left by a process that did not end normally: the first is taken again, others go.
    if (chosen_fd < 0 && share(fd, path)) {
      chosen = path;
      chosen_fd = fd;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) remove_folder(path, fd);
    ::close(fd);
  }
  if (chosen_fd < 0) {
    std::string pattern = base + "/" + fallback_prefix() + std::string(k_random_part, 'X');
    if (!::mkdtemp(pattern.data())) {
      if (error) *error = pattern + ": " + std::strerror(errno);
      return {};
    }
    chosen_fd = open_own_folder(pattern);
    if (chosen_fd < 0 || ::flock(chosen_fd, LOCK_SH | LOCK_NB) != 0) {
      if (error) *error = pattern + " cannot be held";
      if (chosen_fd >= 0) ::close(chosen_fd);
      ::rmdir(pattern.c_str());
      return {};
    }
    chosen = pattern;
  }
  hold(chosen_fd, chosen);
  return chosen;
}

bool join_fallback_folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || !fallback_name(path.substr(slash + 1))) return false;
  std::lock_guard<std::mutex> guard(g_held_lock);
  if (g_held_fd >= 0 && g_held_pid == ::getpid()) return g_held_path == path;
  const int fd = open_own_folder(path);
  if (fd < 0) return false;
  if (!share(fd, path)) {
    ::close(fd);
    return false;
  }
  hold(fd, path);
  return true;
}

void release_fallback_folder() {
  std::lock_guard<std::mutex> guard(g_held_lock);
  // A forked child shares the parent's lock: it must neither drop nor remove the folder.
  if (g_held_fd < 0 || g_held_pid != ::getpid()) return;
  if (take_unused(g_held_fd)) remove_folder(g_held_path, g_held_fd);
  ::close(g_held_fd);
  g_held_fd = -1;
  g_held_path.clear();
  if (g_turn_fd >= 0) ::close(g_turn_fd);
  g_turn_fd = -1;
  g_turn.clear();
}

std::string runtime_dir(std::string* error) {
  // A fallback this process took or inherited is given back when it ends normally.
  static const bool release_at_exit = [] { return std::atexit(&release_fallback_folder) == 0; }();
  (void)release_at_exit;
  std::string why;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && private_folder(xdg, &why)) {
    join_fallback_folder(xdg);
    return xdg;
  }
  // A fixed name in a shared temporary folder could be taken first by another user; the user's
  // own runtime folder or a folder of a random name cannot. The choice goes into the
  // environment, so later calls and the processes this one starts (its RPC peer among them) use
  // the same folder.
  static std::mutex choosing;
  std::lock_guard<std::mutex> hold_choice(choosing);
  xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/' && private_folder(xdg, &why)) return xdg;
  std::string chosen = "/run/user/" + std::to_string(::geteuid());
  if (!private_folder(chosen, &why)) {
    chosen = take_fallback_folder(temp_base(), error);
    if (chosen.empty()) return {};
  }
  ::setenv("XDG_RUNTIME_DIR", chosen.c_str(), 1);
  return chosen;
}

}  // namespace bd_rpc
