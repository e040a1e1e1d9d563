// The player's diagnostic lines (stderr until the base runtime's log sink is attached).
#pragma once

namespace ns_liveplay {

// The audio playout engine's log module ("AUDIOSDK").
constexpr unsigned kAudioLogModule = 8;

using log_sink_fn = void (*)(const char* line);

void player_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One line as it stands, its newline added (the writer of the player's drop counts).
void player_log_line(const char* line);
// Routes the player's lines elsewhere (null restores stderr).
void set_player_log_sink(log_sink_fn sink);

}  // namespace ns_liveplay
