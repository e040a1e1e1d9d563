#include "app/airplay_log_route.h"

#include "airplay/log/air_log.h"
#include "app/app_log.h"

void bd_route_airplay_log() {
  bd_air::set_air_log_sink(
      [](bd_air::log_level, const char* line, void*) {
        // The engine's line is text, never a format.
        bd_log("%s", line);
      },
      nullptr);
}
