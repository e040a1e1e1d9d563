#pragma once
// Reference-counted start and stop of the networking library, layered on the base library's:
// the first start brings the base library up and fills the adaptor cache; the last stop tears
// down every process-wide networking object in a fixed order so that the library can start
// again. Callable from any thread.
#include <cstdint>

namespace wdn {

// 0. Only the first of several starts does the work.
int transport_init();
// 0. Only the stop that brings the count to zero does the work.
int transport_uninit();
// The number of starts not yet stopped.
int32_t transport_start_count();
// "TP has been built on:" and the build stamp.
const char* transport_banner();

// The connected Wi-Fi network's name into buffer. *size holds the buffer's room on the way in
// and the length written (without the terminating zero) on the way out; the text is cut to fit
// and always ends with a zero when the room is not 0. 2 for a null argument; else the query's
// result (-1 when no network is connected, which leaves an empty text).
int get_connected_wlan_text(uint32_t* size, char* buffer);
// The copying rule alone, for a given name.
void copy_wlan_text(const char* name, uint32_t length, uint32_t* size, char* buffer);

}  // namespace wdn
