// Developer tools for captured protocol data: byte lists to paste into source text, and the
// replay of a captured mirroring stream into a raw H.264 file.
#pragma once

#include <cstdint>
#include <string>

namespace bd_air::dump {

// Writes "0x<byte>," for every input byte, "%x" or "%d" for the byte, a line break after every
// 16 bytes. False when a file cannot be read or written.
bool dump_file_as_hex_list(const std::string& in, const std::string& out);
bool dump_file_as_decimal_list(const std::string& in, const std::string& out);

// Decrypts a captured record stream with the screen key and IV and writes its access units in
// Annex B form. 1 when the whole file was converted, 0 when a file failed or a record broke a
// rule (its size, kind marker or a length inside it).
int replay_mirror_file(const std::string& in, const std::string& out, const uint8_t key[16],
                       const uint8_t iv[16]);

}  // namespace bd_air::dump
