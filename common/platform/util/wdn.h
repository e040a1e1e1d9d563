#pragma once
// The base runtime's public surface: start and stop, threads, messages, timers, buffers, text
// and logging.
#include <cstdint>

#include "allocator.h"
#include "clock.h"
#include "h/log.h"
#include "h/result.h"
#include "h/text_stream.h"
#include "msg.h"
#include "msg_db.h"
#include "observer.h"
#include "channel_slots.h"
#include "ini.h"
#include "sysinfo.h"
#include "tls_slots.h"
#include "crc.h"
#include "ref_count.h"
#include "singleton_life.h"
#include "thread_mgr.h"
#include "thread_wrapper.h"
#include "timer.h"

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
