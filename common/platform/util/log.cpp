/*
 * Stores log text by two separate routes. Lines built by log_line() or WDN_LOG go into one bounded
 * memory buffer under a process-wide recursive lock. Numbered modules go through log_control_t,
 * whose table gives up to two sinks for a module and level; a sink can be a logger_file, which
 * changes files by size and day. monitor_log() pads a record to a fixed column count and writes it
 * to a file of its own, directly or by way of the control. Both singletons stay gone after
 * destroy_instance() until reset_instance() or reopen() permits a new one.
 */
#include "common/platform/util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/platform/util/sysinfo.h"

namespace wdn {

namespace {

const char* const level_names[6] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "FUNC"};

// Recursive by design: a line is built under it (log_line, WDN_LOG), and building one may log
// again (a streamed object that logs); the sink's instance() and write() take it once more.
thread_mutex_recursive& the_log_lock() {
  static thread_mutex_recursive* l = new thread_mutex_recursive;  // used until process exit
  return *l;
}

mem_log_file* g_mem = nullptr;  // guarded by the log lock
// Set by destroy_instance() so that a late instance() returns null instead of building the sink
// again.
bool g_mem_shutdown = false;

// The pointer is atomic so that instance() can skip the lock once the control exists; creation,
// deletion and the destroyed flag are handled under the lock.
struct control_state_t {
  thread_mutex lock;
  std::atomic<log_control_t*> ptr{nullptr};
  bool destroyed = false;
};
control_state_t& control_state() {
  static control_state_t* s = new control_state_t;
  return *s;
}

std::atomic<log_it*> g_default_sink{nullptr};
std::atomic<uint32_t> g_default_flags{3};
std::atomic<monitor_filter_fn> g_monitor_filter{nullptr};

}  // namespace

const char* log_level_text(uint32_t level) {
  if (level < 6) return level_names[level];
  if (level < 32) return "N/A";
  return nullptr;
}

void log_lock() { the_log_lock().lock(); }
void log_unlock() { the_log_lock().unlock(); }

mem_log_file::mem_log_file(uint32_t capacity)
    : buf_(new (std::nothrow) char[capacity]), capacity_(capacity) {}

mem_log_file::~mem_log_file() { delete[] buf_; }

int32_t mem_log_file::write(uint32_t, uint32_t, const char* text, uint32_t len) {
  scoped_lock_t g(the_log_lock());
  // The comparison is strict, so used_ stays below a nonzero capacity_ and the subtraction cannot
  // wrap. With capacity 16 and 10 bytes used, 5 more fit but 6 are dropped.
  if (buf_ && len < capacity_ - used_) {
    std::memcpy(buf_ + used_, text, len);
    used_ += len;
    return 0;
  }
  // Sticky: later writes that fit and keep_tail_of() leave it set, so is_full() means that some
  // line was lost.
  dropped_ = 1;
  return 1;
}

mem_log_file* mem_log_file::instance() {
  scoped_lock_t g(the_log_lock());
  if (!g_mem && !g_mem_shutdown) g_mem = new (std::nothrow) mem_log_file;
  return g_mem;
}

// The callback runs under the log lock, so the buffer cannot change while it reads; it must copy
// what it wants to keep. Its return value is passed through.
int32_t mem_log_file::visit(void* ctx, visit_fn cb) {
  if (!cb) return r_invalid_arg;
  scoped_lock_t g(the_log_lock());
  return cb(ctx, buf_, used_);
}

result_t mem_log_file::keep_tail_of(uint32_t n) {
  scoped_lock_t g(the_log_lock());
  if (n >= capacity_) return r_invalid_arg;
  if (n < used_ && buf_) {
    // The ranges may overlap, hence memmove. With 15 bytes used and n = 3, bytes 12 to 14 move to
    // the front and the 12 bytes after them are cleared. If n is not below used_, nothing changes.
    std::memmove(buf_, buf_ + (used_ - n), n);
    std::memset(buf_ + n, 0, used_ - n);
    used_ = n;
  }
  return r_ok;
}

result_t mem_log_file::keep_tail(uint32_t n) {
  scoped_lock_t g(the_log_lock());
  if (!g_mem) return r_not_ready;
  return g_mem->keep_tail_of(n);
}

void mem_log_file::destroy_instance() {
  scoped_lock_t g(the_log_lock());
  delete g_mem;
  g_mem = nullptr;
  g_mem_shutdown = true;
}

// With destroy false this just lifts the shutdown mark and keeps an existing sink; with true, the
// next instance() starts with an empty buffer.
void mem_log_file::reset_instance(bool destroy) {
  if (destroy) destroy_instance();
  scoped_lock_t g(the_log_lock());
  g_mem_shutdown = false;
}

// ---- file sink ----

logger_file::logger_file(const char* prefix) {
  // The date and base path must be set before open(), which builds the file name from both.
  date_ = clock(true);
  make_base_path(prefix);
  open();
}

logger_file::~logger_file() { close(); }

void logger_file::make_base_path(const char* prefix) {
  folder_ = state_dir() + "/Plenthos/logs/";
  make_dirs(folder_.c_str());
  std::string p;
  if (prefix) {
    p = prefix;
  } else {
    char name[256];
    uint32_t n = sizeof name;
    if (get_exe_name(name, &n) != r_ok) std::strcpy(name, "wdn");
    p = std::string(name) + "_" + std::to_string(get_process_id());
  }
  base_path_ = folder_ + p;
}

std::string logger_file::file_name() const {
  char date[16];
  std::snprintf(date, sizeof date, "%4hu%02hu%02hu", date_.year, date_.month, date_.day);
  char seq[8];
  std::snprintf(seq, sizeof seq, "%02u", sequence_ % 100);
  return base_path_ + "_" + date + "_" + seq + "." + ext_;
}

// Truncates an existing file of the same name. On failure file_ stays null, and the next write()
// tries again.
void logger_file::open() {
  close();
  std::string name = file_name();
  // Private to the user, truncated, and never through a planted link.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  file_ = fdopen(fd, "w");
  if (!file_) ::close(fd);
  written_ = 0;
}

void logger_file::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

result_t logger_file::set_limits(uint32_t limit, uint32_t max_sequence) {
  // Accepts 1 MiB to 1 GiB, ends included. The top sequence of 99 matches the two digits in the
  // file name; a rejected call leaves both settings as they were.
  if (limit < 0x100000 || limit > 0x40000000 || max_sequence < 9 || max_sequence > 99)
    return r_out_of_range;
  limit_ = limit;
  max_sequence_ = max_sequence;
  return r_ok;
}

int32_t logger_file::write(uint32_t, uint32_t, const char* text, uint32_t len) {
  if (!file_) open();
  if (!file_) return r_failure;
  // The text is written before rotation is considered, so a file may pass the limit by one write,
  // and the first line of a new day still lands in the old file.
  std::fwrite(text, 1, len, file_);
  std::fflush(file_);
  written_ += len;
  date_time_t now = clock(true);
  if (now.day == date_.day) {
    if (written_ > limit_) {
      // After the highest sequence the count returns to 0, and open() then truncates the file that
      // had that number earlier in the day.
      if (++sequence_ > max_sequence_) sequence_ = 0;
      open();
    }
    return 0;
  }
  sequence_ = 0;
  date_ = now;
  open();
  return 0;
}

// ---- log control ----

log_control_t::log_control_t() {
  // The text is null from 32 up, so these 32 levels can all be turned into strings.
  for (int32_t i = 0; i < 32; ++i) levels_[i] = level_t{i, log_level_text(uint32_t(i))};
}

log_control_t* log_control_t::instance() {
  control_state_t& s = control_state();
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees a fully built control. The second check under the lock keeps two threads from both
  // creating one. Null comes back after destroy_instance() or a failed allocation.
  if (log_control_t* p = s.ptr.load(std::memory_order_acquire)) return p;
  scoped_lock_t g(s.lock);
  if (!s.ptr.load(std::memory_order_relaxed) && !s.destroyed)
    s.ptr.store(new (std::nothrow) log_control_t, std::memory_order_release);
  return s.ptr.load(std::memory_order_relaxed);
}

void log_control_t::destroy_instance() {
  control_state_t& s = control_state();
  scoped_lock_t g(s.lock);
  delete s.ptr.exchange(nullptr);
  s.destroyed = true;
}

void log_control_t::reopen() {
  control_state_t& s = control_state();
  scoped_lock_t g(s.lock);
  s.destroyed = false;
}

// Can be repeated for a module: a null name keeps the old one, and levels above max_level keep
// their previous sink A. Sink B is not touched, but flags 3 enables both slots on all levels.
result_t log_control_t::register_module(uint32_t module, const char* name, uint32_t max_level,
                                        log_it* sink) {
  if (module > 255) return r_invalid_arg;
  if (max_level > 31) max_level = 31;
  scoped_lock_t g(obj_lock());
  log_module_t& m = modules_[module];
  m.id = int32_t(module);
  if (name) m.name = name;
  m.max_level = max_level;
  for (auto& e : m.sinks) e.flags = 3;
  for (uint32_t l = 0; l <= max_level; ++l) m.sinks[l].a = sink;
  return r_ok;
}

result_t log_control_t::unregister_module(uint32_t module) {
  if (module > 255) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  log_module_t& m = modules_[module];
  if (m.id != int32_t(module)) return r_not_found;
  m.id = 0;
  m.name = "NN/AA";
  m.max_level = 4;
  for (auto& e : m.sinks) e = log_sink_entry_t{0, nullptr, nullptr};
  return r_ok;
}

result_t log_control_t::set_sink(uint32_t module, uint32_t level, log_it* sink) {
  if (level >= 32 || module >= 256) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  if (modules_[module].id != int32_t(module)) return r_not_found;
  modules_[module].sinks[level].a = sink;
  return r_ok;
}

void log_control_t::set_all_sinks(log_it* sink, uint32_t flags) {
  scoped_lock_t g(obj_lock());
  for (auto& m : modules_)
    for (auto& e : m.sinks) {
      // Bit 2 takes precedence: flags 3 replaces sink A alone, and flags 0 changes nothing.
      // Unregistered modules are updated too.
      if (flags & 2)
        e.a = sink;
      else if (flags & 1)
        e.b = sink;
    }
}

result_t log_control_t::set_module_flags(uint32_t module, uint32_t flags) {
  if (module >= 256) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  if (modules_[module].id != int32_t(module)) return r_not_found;
  for (auto& e : modules_[module].sinks) e.flags = flags;
  return r_ok;
}

// Checks the module's own limit but not the control-wide one, which lookup() and filtered() apply.
// A line above the module's limit is skipped and still returns r_ok.
int32_t log_control_t::write(uint32_t module, uint32_t level, const char* text, uint32_t len,
                             log_it* override_sink) {
  if (level > 31 || module > 255) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  log_module_t& m = modules_[module];
  if (m.id != int32_t(module)) return r_not_found;
  if (m.max_level >= level) {
    // Bypasses the sink table and its flags, and hands back the sink's own result; results of
    // table sinks are ignored.
    if (override_sink) return override_sink->write(module, level, text, len);
    const log_sink_entry_t& e = m.sinks[level];
    if (e.a && (e.flags & 2)) e.a->write(module, level, text, len);
    // The comparison with A keeps a sink that sits in both slots from getting the line twice.
    if (e.b != e.a && (e.flags & 1) && e.b) e.b->write(module, level, text, len);
  }
  return r_ok;
}

bool log_control_t::lookup(uint32_t module, uint32_t level, std::string* module_name,
                           const char** lname) {
  scoped_lock_t g(obj_lock());
  if (disabled_ || level > max_level_ || level > 31 || module > 255) return false;
  const log_module_t& m = modules_[module];
  if (m.id != int32_t(module) || level > m.max_level) return false;
  // The first successful lookup fills the sinks. The locked variant is needed because obj_lock()
  // is not recursive and is already held here.
  init_sinks_locked();
  if (module_name) *module_name = m.name;
  if (lname) *lname = level_name(level);
  return true;
}

result_t log_control_t::init_sinks() {
  scoped_lock_t g(obj_lock());
  return init_sinks_locked();
}

// Caller holds obj_lock(). Works once per control and overwrites the entries of all modules,
// including sinks registered earlier; later changes to the defaults do not reach this control.
result_t log_control_t::init_sinks_locked() {
  if (sinks_initialised_) return r_already;
  uint32_t flags = g_default_flags.load();
  log_it* sink = g_default_sink.load();
  for (auto& m : modules_)
    for (auto& e : m.sinks) e = log_sink_entry_t{flags, (flags & 2) ? sink : nullptr, nullptr};
  sinks_initialised_ = 1;
  return r_ok;
}

const char* log_control_t::level_name(uint32_t level) const {
  if (level >= 32 || levels_[level].level != int32_t(level)) return nullptr;
  return levels_[level].name.c_str();
}

result_t log_control_t::set_level_name(uint32_t level, const char* name) {
  if (level >= 32) return r_out_of_range;
  scoped_lock_t g(obj_lock());
  levels_[level].name = name ? name : "N/A";
  return r_ok;
}

void log_control_t::set_max_level(uint8_t value) {
  scoped_lock_t g(obj_lock());
  // 0xFF shuts off even level 0, which a plain maximum could not do.
  disabled_ = value == 0xFF;
  max_level_ = value;
}

log_it* get_default_log_sink() { return g_default_sink.load(); }
void set_default_log_sink(log_it* sink) { g_default_sink.store(sink); }
uint32_t get_default_log_sink_flags() { return g_default_flags.load(); }
void set_default_log_sink_flags(uint32_t flags) { g_default_flags.store(flags); }

// ---- monitor records ----

void set_monitor_filter(monitor_filter_fn f) { g_monitor_filter.store(f); }

// The caller passes the number of comma-separated fields in text; the time and a nonzero id are
// added to that count.
int32_t monitor_log(const std::string& text, const guid_t& id, int32_t fields, bool routed) {
  if (monitor_filter_fn f = g_monitor_filter.load())
    if (!f(text, id)) return 0;
  // Built once, by the first record that passes the filter, and kept until exit. Module 19 gets a
  // null sink because routed records pass this file as the override.
  static logger_file* monitor_file = [] {
    char name[256];
    uint32_t n = sizeof name;
    if (get_exe_name(name, &n) != r_ok) std::strcpy(name, "wdn");
    std::string prefix = std::string("monitor_") + name + "_" + std::to_string(get_process_id());
    logger_file* lf = new (std::nothrow) logger_file(prefix.c_str());
    if (log_control_t* c = log_control_t::instance()) c->register_module(19, "MON", 3, nullptr);
    return lf;
  }();
  if (!monitor_file) return 0;
  char buf[2048];
  text_stream_t s(buf, sizeof buf);
  s.write_local_time(date_time_t::local_now(true));
  s << ",";
  if (!id.is_zero()) {
    s << id << "," << text;
    fields += 2;
  } else {
    s << text;
    fields += 1;
  }
  if (fields < 29) {
    // Pads to 29 columns. Text with 5 fields and an id makes 7 with the time, so 22 commas follow;
    // without the id it makes 6, and 23 follow.
    int32_t commas = fields == 0 ? 28 : 29 - fields;
    for (int32_t i = 0; i < commas; ++i) s << ",";
  }
  s << "\n";
  if (routed) {
    log_control_t* c = log_control_t::instance();
    return c ? c->write(19, 0, buf, uint32_t(s.length()), monitor_file) : 0;
  }
  // The file's write() takes no lock itself, so direct records are serialised here.
  scoped_lock_t g(logger_file::class_lock());
  return monitor_file->write(0, 0, buf, uint32_t(s.length()));
}

// ---- buffer dump ----

void log_dump(const void* object, const void* data, uint32_t len, bool framed) {
  auto suffix = [object](text_stream_t& s) {
    if (object)
      s << ", "
        << "obj"
        << " = " << object;
  };
  if (framed)
    log_line(log_info, [&](text_stream_t& s) {
      s << "================== BEGIN[" << len << "] ==================";
      suffix(s);
    });
  const char* p = static_cast<const char*>(data);
  if (!p) len = 0;
  uint32_t off = 0;
  char chunk[1025];
  // Copies the piece to add the terminator that the stream needs; chunk has 1024 bytes plus one
  // for it. Each piece is a log line of its own, so lines of other threads may come between.
  auto chunk_line = [&](uint32_t n) {
    std::memcpy(chunk, p + off, n);
    chunk[n] = 0;
    log_line(log_info, [&](text_stream_t& s) {
      s << static_cast<const char*>(chunk);
      suffix(s);
    });
    off += n;
  };
  while (len - off >= 1024) chunk_line(1024);
  // 1030 bytes give a line of 1024 and one of 6. A length that is a multiple of 1024, zero
  // included, ends with an empty piece; null data gives one line with just the object suffix.
  if (p)
    chunk_line(len - off);
  else
    log_line(log_info, [&](text_stream_t& s) { suffix(s); });
  if (framed)
    log_line(log_info, [&](text_stream_t& s) {
      s << "================== END ==================";
      suffix(s);
    });
}

}  // namespace wdn
