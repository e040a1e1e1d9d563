#pragma once
// Start and stop of the base runtime, and the settings that apply to the whole library.
#include <cstdint>

#include "common/platform/util/log.h"
#include "common/platform/util/result.h"

namespace wdn {

// Reference-counted start and stop of the library; only the first init and the last uninit
// work, and they are serialised with each other.
result_t init();
void uninit();
bool is_initialized();
void set_log_module(uint32_t module, const char* name);
void set_log_sink(log_it* sink, uint8_t flags);
void set_log_level(uint8_t level);
result_t set_log_limits(uint32_t limit, uint32_t max_sequence);
// Pumps the main thread once; only on the thread that called the first init.
result_t run_main_cycle();
// The build banner: "UTIL has been built on:<date> at <time>".
const char* build_banner();

}  // namespace wdn
