#pragma once
// The optional override file "video.cfg" in $XDG_CONFIG_HOME/vexo (sections "[video]" and
// "[as_codec]" holding key=value lines), read when the parameter managers initialise.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Morvia {

// Longest key and value the readers take; longer ones never match (a first matching line with
// a longer value leaves the key not found).
constexpr size_t kVideoConfigFieldMax = 19;

// The file's path: $XDG_CONFIG_HOME/vexo/video.cfg, else ~/.config/vexo/video.cfg; empty when
// neither variable is set.
std::string VideoConfigPath();

// True when `key` stands in the section that begins with `section` (a prefix of the header
// line) and its value (up to the line's end, at most 19 characters) was copied with its
// terminator into `value`, which holds kVideoConfigFieldMax + 1 bytes. Otherwise `value` is
// left alone. `path` null reads VideoConfigPath().
bool ReadConfigValue(const char* section, const char* key, char* value, const char* path = nullptr);

// Overrides as numbers, clamped to what the encoder takes: a picture size made even and held
// to 16..4096, a rate or count only when positive. *out is left alone when nothing usable was
// found.
bool ReadConfigSize(const char* section, const char* key, uint32_t* out, const char* path = nullptr);
bool ReadConfigPositive(const char* section, const char* key, uint32_t* out,
                        const char* path = nullptr);

}  // namespace Morvia
