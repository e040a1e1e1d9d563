// Arbitrary bytes as an HTTP tunnel header: the decoder and the log form of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/socket_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdn;
  const std::string header(reinterpret_cast<const char*>(data), size);
  http_request_t r;
  std::string why;
  decode_http_header(header, r, &why);
  http_header_for_log(header);
  return 0;
}
