// The decoders of both RPC interfaces on arbitrary frame bodies, and the re-encoding of what
// they accept.
#include "platform/rpc/rpc_wire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bd_rpc;
  call_request c;
  if (decode(data, size, &c) == k_status_ok) {
    const auto again = encode(c);
    if (again.size() != size) std::abort();
  }
  call_reply r;
  decode(data, size, &r);
  sink_request s;
  if (decode(data, size, &s) == k_status_ok && encode(s).size() != size) std::abort();
  sink_reply k;
  decode(data, size, &k);
  return 0;
}
