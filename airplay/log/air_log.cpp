/*
 * Formats a log line on the stack and passes it to the installed sink or, when none is set, to the
 * platform log.
 */
#include "airplay/log/air_log.h"

#include "common/platform/util/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace bd_air {

namespace {

std::mutex g_sink_lock;
air_log_sink g_sink = nullptr;
void* g_context = nullptr;

void default_sink(log_level level, const char* line) {
  // Indexed by the value of log_level, so the order must match the enum.
  static constexpr uint32_t levels[] = {wdn::log_error, wdn::log_warning, wdn::log_info,
                                        wdn::log_debug};
  WDN_LOG(levels[static_cast<int>(level)], line);
}

}  // namespace

void air_log(log_level level, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Still held while the sink runs, so a sink must not call air_log or set_air_log_sink.
  std::lock_guard<std::mutex> hold(g_sink_lock);
  if (g_sink)
    g_sink(level, line, g_context);
  else
    default_sink(level, line);
}

void set_air_log_sink(air_log_sink sink, void* context) {
  std::lock_guard<std::mutex> hold(g_sink_lock);
  g_sink = sink;
  g_context = context;
}

}  // namespace bd_air
