#include "player_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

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
    } else {
        fputs(line, stderr);
    }
}

}  // namespace ns_liveplay
