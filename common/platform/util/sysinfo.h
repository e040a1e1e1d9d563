#pragma once
// Facts about the process and the system, folders, address texts and pattern lists.
// Folder and name functions take (buffer, size in/out): the needed size (length + 1) is always
// stored; the text is copied only when it fits; 0, 2 for a null argument, 3 when too small.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "h/result.h"
#include "h/text_stream.h"

namespace wdn {

uint32_t get_process_id();

// $XDG_STATE_HOME, else ~/.local/state; no trailing slash.
std::string state_dir();
// $XDG_CONFIG_HOME, else ~/.config; no trailing slash. Created when missing.
result_t get_appdata_dir(char* buf, uint32_t* size);
result_t get_exe_name(char* buf, uint32_t* size);
result_t get_exe_dir(char* buf, uint32_t* size);
bool dir_exists(const char* path);
bool file_exists(const char* path);
result_t make_dirs(const char* path);

}  // namespace wdn
