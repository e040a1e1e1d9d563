// Arbitrary identity records, as a MULTI sub-connection's handshake carries them, through the
// decoder and the process-wide container.
#include <cstddef>
#include <cstdint>

#include "net/multi_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdn;
  msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(size + 1));
  if (size) c->write(data, static_cast<uint32_t>(size));
  multi_identity_t id;
  if (id.decode(c)) {
    multi_socket_container& box = multi_socket_container::instance();
    auto* s = new multi_server_t(nullptr, nullptr, id);
    s->add_ref();
    if (box.add(id, s) == 0) {
      ref_ptr_t<multi_server_t> found = box.find(id);
      if (found.get() != s) __builtin_trap();
      box.remove(id, s);
    }
    s->release();
  }
  c->release();
  return 0;
}
