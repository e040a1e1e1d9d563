#pragma once
// Facts about the process and the system, folders, address texts and pattern lists.
// Folder and name functions take (buffer, size in/out): the needed size (length + 1) is always
// stored; the text is copied only when it fits; 0, 2 for a null argument, 3 when too small.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/result.h"
#include "common/platform/util/text_stream.h"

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

namespace wdn {

// Splits at the last '/': folder (with its '/') and name. Both outputs are always terminated;
// sizes in: buffer sizes, out: lengths. 24 when a part does not fit.
result_t split_path(char* folder, char* name, uint32_t* folder_size, const char* path,
                    uint32_t* name_size);

result_t get_cpu_count(uint32_t* count);
// Percent of the whole machine a process (0: this one) used over elapsed ms; -1 on failure.
int32_t process_cpu_usage(uint32_t pid, uint32_t elapsed_ms);
int32_t process_cpu_usage_since_last(uint32_t pid);

// Kernel version as major.minor; product type 1 (workstation); edition and suite 0.
void get_system_info(uint32_t* major, uint32_t* minor, uint8_t* product_type, uint32_t* edition,
                     uint16_t* suite);
bool is_os_version(uint32_t major, uint32_t minor, uint8_t product_type, uint32_t edition);
bool is_64bits_system();
// The distribution's name, the kernel and the word size; buf holds at least 256 bytes.
void get_os_name(char* buf);

enum : int32_t { family_ipv4 = 2, family_ipv6 = 23 };

bool is_ipv4_text(const char* text);
bool is_ipv6_text(const char* text);
// family 2: w0 holds the 4 bytes in network order; family 23 (or AF_INET6): w0..w3 the 16 bytes.
bool text_to_address(guid_t* out, const char* text, int32_t family);
const char* address_to_text(int32_t family, const guid_t* address, char* out, uint32_t out_size);
void expand_ipv6_text(const char* text, std::string* address, std::string* zone);

void split_list(const std::string& text, std::vector<std::string>* out, char separator);
bool ip_in_subnet(const std::string& address, const std::string& pattern);
bool ip_in_list(const std::string& address, const std::string& list, char separator);
bool wildcard_match(const std::string& text, const std::string& pattern);
bool wildcard_match_list(const std::string& text, const std::string& list, char separator);

// Zero-filled new arrays sized for the whole text and terminator; the caller delete[]s them.
result_t wide_to_multibyte(const wchar_t* text, char** out, uint32_t* converted);
result_t multibyte_to_wide(const char* text, wchar_t** out, uint32_t* converted);

void make_random_guid(guid_t* out);
char* to_lower_inplace(char* buf, size_t len);
char* to_upper_inplace(char* buf, size_t len);

}  // namespace wdn
