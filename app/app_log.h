// The application's diagnostic log file, shared by the shell and the AirPlay protocol.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

// One log file: "beamdock-problem.log" in the "logs" folder beside the program's folder, or in
// $XDG_STATE_HOME/vexo/logs when that folder cannot be written. Opening empties the file. A file
// is held (locked) by the process writing it: a second receiver of the user, which runs beside
// the first with a runtime folder of its own, takes "beamdock-problem-2.log" (the first of -2 to
// -9 that nobody holds) and never empties or writes the first one's.
// Each line reaches the file at once (a reader following it sees it). A flood cannot fill the
// disk: lines of one shape (the text with its numbers masked) past a burst within a second are
// only counted, and one summary line says how many were left out; past the size cap the file
// becomes "<name>.1" (replacing the one before) and a new file of the name begins. A line that
// does not fit (a full disk) is taken back whole, so the file ends with whole lines. What keeps
// the log from being written (no folder, no free name, no room) is said once, through
// take_trouble(), and never holds up the caller.
class app_log_t {
 public:
  static constexpr size_t line_capacity = 10240;
  static constexpr const char* file_name = "beamdock-problem.log";
  // Names a folder offers: file_name, then "-2" to "-<max_files>" before its extension.
  static constexpr int max_files = 9;
  static constexpr uint64_t default_size_cap = 16u << 20;
  static constexpr uint32_t default_repeat_limit = 100;
  static constexpr int64_t repeat_window_ms = 1000;

  app_log_t() = default;
  ~app_log_t();
  app_log_t(const app_log_t&) = delete;
  app_log_t& operator=(const app_log_t&) = delete;

  // Opens <program_dir>/../logs/<file_name>, else the fallback folder (created 0700); in each
  // the first name that no other log holds. Returns false when neither can be written (or every
  // name is held); lines are then dropped.
  bool open(const std::string& program_dir, const std::string& fallback_dir);
  void close();

  // Writes one prefixed line ended by CR LF. Returns the bytes written, 0 without a file,
  // or a non-positive value when the prefix could not be formatted.
  int write(const char* format, va_list args);

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }

  // The first trouble with the log (it could not be opened, or a line could not be written), the
  // first time it is asked for; empty otherwise.
  std::string take_trouble();

  // Bytes after which the file rotates.
  void set_size_cap(uint64_t bytes);
  // Lines of one shape written per window before the rest are counted.
  void set_repeat_limit(uint32_t lines);
  // The millisecond clock of the repeat windows (tests step it by hand).
  void set_clock(int64_t (*now_ms)());

  // $XDG_STATE_HOME/vexo/logs, with $HOME/.local/state standing in for an unset XDG_STATE_HOME.
  static std::string default_fallback_dir();
  // The folder of the running executable, empty when unknown.
  static std::string program_dir();

 private:
  struct repeat_state {
    int64_t window_start = 0;
    uint32_t written = 0;
    uint64_t left_out = 0;
    std::string shape;
  };

  enum class take_result { opened, held, failed };
  // Takes the file at path (held by no other log), emptied; errno tells why it failed.
  take_result open_file(const std::string& path);
  // The n-th name a folder offers (1: file_name).
  static std::string name_in(const std::string& dir, int n);
  // Takes the first name of dir that no other log holds; false when the folder cannot be
  // written or every name is held, with *why saying which.
  bool take_in(const std::string& dir, std::string* why);
  // With lock_ held: keeps the first trouble for take_trouble().
  void note_trouble_locked(const std::string& text);
  // With lock_ held: writes a ready line, then rotates when the cap is passed.
  size_t put_locked(const char* line, size_t length);
  // With lock_ held: the summary of a shape's left-out lines, if any, and a fresh count.
  void summarise_locked(repeat_state& r);
  // With lock_ held: summaries of the windows that ended before now.
  void sweep_locked(int64_t now);
  void rotate_locked();

  std::mutex lock_;
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t size_cap_ = default_size_cap;
  uint32_t repeat_limit_ = default_repeat_limit;
  int64_t (*now_ms_)() = nullptr;
  int64_t last_sweep_ = 0;
  std::unordered_map<std::string, repeat_state> repeats_;
  std::string trouble_;
  bool trouble_noted_ = false;
  std::atomic<bool> trouble_waiting_{false};
};

// printf-style entry point of the application log; the file is opened on the first call. Trouble
// with the log is said once on standard error ("beamdock: ...").
int bd_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The path of the open log file (empty before the first line or when none could be opened).
std::string bd_log_path();
