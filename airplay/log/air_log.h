// Log lines of the AirPlay room (docs/logging.md says which log each room uses). Never pass keys,
// key data, passwords or Authorization values.
#pragma once

namespace bd_air {

enum class log_level { error, warning, info, debug };

void air_log(log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Tests watch the lines through a sink; null restores the default.
using air_log_sink = void (*)(log_level level, const char* line, void* context);
void set_air_log_sink(air_log_sink sink, void* context);

}  // namespace bd_air
