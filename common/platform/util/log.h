#pragma once
// Log lines, the in-memory sink every writer of the library uses, the log control that routes
// numbered modules to per-level sinks, and the rotating file sink.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/platform/util/locks.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/text_stream.h"

namespace wdn {

enum : uint32_t {
  log_fatal = 0,
  log_error = 1,
  log_warning = 2,
  log_info = 3,
  log_debug = 4,
  log_func = 5,
};

// "FATAL" .. "FUNC", "N/A" for 6..31, null above.
const char* log_level_text(uint32_t level);

class log_it : public no_copy {
 public:
  virtual int32_t write(uint32_t module, uint32_t level, const char* text, uint32_t len) = 0;
  virtual ~log_it() = default;
};

void log_lock();
void log_unlock();

// 4 MiB of lines that only grows. A line that does not fit is dropped; later, shorter ones still go in.
class mem_log_file : public no_copy_T<mem_log_file> {
 public:
  static constexpr uint32_t default_capacity = 0x400000;
  explicit mem_log_file(uint32_t capacity = default_capacity);
  virtual int32_t write(uint32_t module, uint32_t level, const char* text, uint32_t len);
  virtual ~mem_log_file();

  static mem_log_file* instance();
  static result_t keep_tail(uint32_t n);
  static void destroy_instance();
  static void reset_instance(bool destroy);

  uint32_t room() const { return buf_ ? capacity_ - used_ : 0; }
  uint8_t is_full() const { return buf_ ? dropped_ : 1; }
  uint32_t used() const { return used_; }
  using visit_fn = int32_t (*)(void* ctx, const char* buf, uint32_t used);
  int32_t visit(void* ctx, visit_fn cb);
  result_t keep_tail_of(uint32_t n);

 private:
  char* buf_;
  uint32_t capacity_;
  uint32_t used_ = 0;
  uint8_t dropped_ = 0;
};

class logger_file_base_t : public log_it {
 protected:
  std::string base_path_;
  std::string ext_ = "log";
  std::string folder_;
  uint32_t limit_ = 0x2800000;
  uint32_t written_ = 0;
  uint32_t sequence_ = 0;
  uint32_t max_sequence_ = 99;
  FILE* file_ = nullptr;
  date_time_t date_;
};

// Rotating files under $XDG_STATE_HOME/Plenthos/logs/: prefix_YYYYMMDD_SS.log, a new
// sequence past the size limit, sequence 0 again on a new day.
class logger_file : public logger_file_base_t, public safe_class<logger_file, thread_mutex> {
 public:
  explicit logger_file(const char* prefix);
  ~logger_file() override;
  int32_t write(uint32_t module, uint32_t level, const char* text, uint32_t len) override;
  result_t set_limits(uint32_t limit, uint32_t max_sequence);
  std::string file_name() const;
  void open();
  void close();
  uint32_t sequence() const { return sequence_; }
  const std::string& folder() const { return folder_; }
  // Where "now" comes from; tests move it.
  date_time_t (*clock)(bool precise) = &date_time_t::local_now;

 private:
  void make_base_path(const char* prefix);
};

struct log_sink_entry_t {
  uint32_t flags = 1;  // 2: sink A enabled, 1: sink B enabled
  log_it* a = nullptr;
  log_it* b = nullptr;
};

struct log_module_t {
  int32_t id = -1;
  std::string name = "N/A";
  uint32_t max_level = 4;
  log_sink_entry_t sinks[32];
};

// Its lock guards the module table and is held while a line goes to the sinks: a sink never
// writes back into the control.
class log_control_t : public safe_obj<log_control_t, thread_mutex> {
 public:
  static log_control_t* instance();
  static void destroy_instance();
  // A new library start after the last stop may create it again.
  static void reopen();

  result_t register_module(uint32_t module, const char* name, uint32_t max_level, log_it* sink);
  result_t unregister_module(uint32_t module);
  result_t set_sink(uint32_t module, uint32_t level, log_it* sink);
  void set_all_sinks(log_it* sink, uint32_t flags);
  result_t set_module_flags(uint32_t module, uint32_t flags);
  int32_t write(uint32_t module, uint32_t level, const char* text, uint32_t len,
                log_it* override_sink);
  bool lookup(uint32_t module, uint32_t level, std::string* module_name, const char** level_name);
  result_t init_sinks();
  const char* level_name(uint32_t level) const;
  result_t set_level_name(uint32_t level, const char* name);
  void set_max_level(uint8_t value);
  uint8_t is_disabled() const { return disabled_; }
  bool filtered(uint32_t level) const { return disabled_ || level > max_level_; }
  const log_module_t& module(uint32_t m) const { return modules_[m & 255]; }

  log_control_t();
  ~log_control_t() override = default;

 private:
  struct level_t {
    int32_t level;
    std::string name;
  };
  result_t init_sinks_locked();
  level_t levels_[32];
  log_module_t modules_[256];
  uint8_t disabled_ = 0;
  uint8_t max_level_ = 32;
  uint8_t sinks_initialised_ = 0;
};

log_it* get_default_log_sink();
void set_default_log_sink(log_it* sink);
uint32_t get_default_log_sink_flags();
void set_default_log_sink_flags(uint32_t flags);

using monitor_filter_fn = bool (*)(const std::string& text, const guid_t& id);
void set_monitor_filter(monitor_filter_fn f);
int32_t monitor_log(const std::string& text, const guid_t& id, int32_t fields, bool routed);

// Builds one line with the log prefix through fill(stream) and hands it to the in-memory sink.
template <class F>
void log_line(uint32_t level, F fill);

void log_dump(const void* object, const void* data, uint32_t len, bool framed);

template <class F>
void log_line(uint32_t level, F fill) {
  log_lock();
  if (mem_log_file* sink = mem_log_file::instance()) {
    char buf[2049];
    buf[2048] = 0;
    log_stream_t s(buf, 2049, log_level_text(level), "VEXO");
    fill(static_cast<text_stream_t&>(s));
    s << "\n";
    sink->write(0, level, buf, uint32_t(s.length()));
  }
  log_unlock();
}

}  // namespace wdn

// One log line into the in-memory sink: WDN_LOG(wdn::log_error, "x" << ", " << "n = " << n);
#define WDN_LOG(level, expr)                                                             \
  do {                                                                                   \
    ::wdn::log_lock();                                                                   \
    if (::wdn::mem_log_file* wdn_sink_ = ::wdn::mem_log_file::instance()) {              \
      char wdn_buf_[2049];                                                               \
      wdn_buf_[2048] = 0;                                                                \
      ::wdn::log_stream_t wdn_ls_(wdn_buf_, 2049, ::wdn::log_level_text(level), "VEXO"); \
      wdn_ls_ << expr << "\n";                                                           \
      wdn_sink_->write(0, (level), wdn_buf_, uint32_t(wdn_ls_.length()));                \
    }                                                                                    \
    ::wdn::log_unlock();                                                                 \
  } while (0)
#define WDN_ERROR(expr) WDN_LOG(::wdn::log_error, expr)
#define WDN_WARNING(expr) WDN_LOG(::wdn::log_warning, expr)
#define WDN_INFO(expr) WDN_LOG(::wdn::log_info, expr)
