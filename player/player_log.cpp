#include "player/h/player_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/platform/util/log.h"

namespace ns_liveplay {

static std::atomic<log_sink_fn> g_sink{nullptr};

void set_player_log_sink(log_sink_fn sink) { g_sink.store(sink); }

void player_log(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (log_sink_fn s = g_sink.load()) {
    s(line);
    return;
  }
  // The process log once the audio module is registered with it, else the error stream.
  wdn::log_control_t* control = wdn::log_control_t::instance();
  if (!control || control->write(kAudioLogModule, 2, line, uint32_t(strlen(line)), nullptr) != 0)
    fputs(line, stderr);
}

void player_log_line(const char* line) { player_log("%s\n", line); }

}  // namespace ns_liveplay
