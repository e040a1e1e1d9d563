#pragma once
// Reference-counted start and stop of the networking library, layered on the base library's:
// the first start brings the base library up and fills the adaptor cache; the last stop tears
// down every process-wide networking object in a fixed order so that the library can start
// again. Callable from any thread.
#include <cstdint>

namespace wdn {

// The TLS settings of a start: method is a TLS method type (8, 11, 14 and 17 set up the
// holder for accepted connections, 0..17 otherwise the one for opened connections; DTLS types
// have no process-wide holder). The name lists are null-terminated arrays or null.
struct transport_tls_settings_t {
  int method = 7;
  int verify_mode = 1;
  const char* ca_file = nullptr;
  const char* key_file = nullptr;
  const char* cert_file = nullptr;
  const char* cipher_list = nullptr;
  const char* const* ca_names = nullptr;
  const char* const* signed_for_names = nullptr;
  const char* const* issuer_names = nullptr;
  const char* const* subject_names = nullptr;
};

// 0. Only the first of several starts does the work: the base library, the TLS holder the
// settings name (none without settings; the client holder then sets itself up with defaults
// on first use), libcurl's global state and the adaptor cache. A TLS set-up failure is logged,
// not returned.
int transport_init(const transport_tls_settings_t* tls = nullptr);
// 0. Only the stop that brings the count to zero does the work: the resolver and the library's
// threads stop, both TLS holders are reset, libcurl's global state goes once its workers have
// ended (waited for up to 15 s), the adaptor cache is freed and the base library stops.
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
