// The application's diagnostic log file, shared by the shell and the AirPlay protocol.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

// One log file: "beamdock-problem.log" in the "logs" folder beside the program's folder, or in
// $XDG_STATE_HOME/vexo/logs when that folder cannot be written. Opening empties the file.
class app_log_t {
 public:
  static constexpr size_t line_capacity = 10240;
  static constexpr const char* file_name = "beamdock-problem.log";

  app_log_t() = default;
  ~app_log_t();
  app_log_t(const app_log_t&) = delete;
  app_log_t& operator=(const app_log_t&) = delete;

  // Opens <program_dir>/../logs/<file_name>, else the fallback folder (created 0700).
  // Returns false when neither can be written; lines are then dropped.
  bool open(const std::string& program_dir, const std::string& fallback_dir);
  void close();

  // Writes one prefixed line ended by CR LF. Returns the bytes written, 0 without a file,
  // or a non-positive value when the prefix could not be formatted.
  int write(const char* format, va_list args);

  const std::string& path() const { return path_; }
  bool is_open() const { return file_ != nullptr; }

  // $XDG_STATE_HOME/vexo/logs, with $HOME/.local/state standing in for an unset XDG_STATE_HOME.
  static std::string default_fallback_dir();
  // The folder of the running executable, empty when unknown.
  static std::string program_dir();

 private:
  bool open_file(const std::string& path);

  std::mutex lock_;
  FILE* file_ = nullptr;
  std::string path_;
};

// printf-style entry point of the application log; the file is opened on the first call.
int bd_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The path of the open log file (empty before the first line or when none could be opened).
std::string bd_log_path();
