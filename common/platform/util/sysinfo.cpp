#include "sysinfo.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ref_count.h"

namespace wdn {

namespace {

result_t copy_out(const std::string& s, char* buf, uint32_t* size) {
  if (!buf || !size) return r_invalid_arg;
  uint32_t need = uint32_t(s.size() + 1);
  bool fits = *size >= need;
  *size = need;
  if (!fits) return r_full;
  std::memcpy(buf, s.c_str(), need);
  return r_ok;
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h && *h ? h : "/tmp";
}

std::string exe_path() {
  char p[4096];
  ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
  if (n <= 0) return std::string();
  return std::string(p, size_t(n));
}

}  // namespace

uint32_t current_thread_id() {
  static thread_local uint32_t tid = uint32_t(gettid());
  return tid;
}

uint32_t get_process_id() {
  static const uint32_t pid = uint32_t(getpid());
  return pid;
}

std::string state_dir() {
  const char* x = std::getenv("XDG_STATE_HOME");
  if (x && *x == '/') return x;
  return home_dir() + "/.local/state";
}

result_t get_appdata_dir(char* buf, uint32_t* size) {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  std::string d = (x && *x == '/') ? std::string(x) : home_dir() + "/.config";
  make_dirs(d.c_str());
  return copy_out(d, buf, size);
}

result_t get_exe_name(char* buf, uint32_t* size) {
  std::string p = exe_path();
  std::string name = p.substr(p.rfind('/') + 1);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return copy_out(name, buf, size);
}

result_t get_exe_dir(char* buf, uint32_t* size) {
  std::string p = exe_path();
  return copy_out(p.substr(0, p.rfind('/') + 1), buf, size);
}

bool dir_exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

result_t make_dirs(const char* path) {
  if (!path) return r_ok;
  std::string p = path;
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (!dir_exists(part.c_str())) mkdir(part.c_str(), 0700);
  }
  if (!dir_exists(p.c_str())) mkdir(p.c_str(), 0700);
  return r_ok;
}

}  // namespace wdn
