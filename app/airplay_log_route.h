// The protocol engine's lines go to the application log file.
#pragma once

// Installs the route; every later engine line becomes one bd_log line.
void bd_route_airplay_log();
