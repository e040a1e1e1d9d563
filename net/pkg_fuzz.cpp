// Arbitrary bytes from a peer into a pkg server session, cut into reads at arbitrary
// places, on a stream or a datagram transport, with or without the fake-HTTP preamble, to a
// listener of any mode, a plain-only or a reliable one.
#include <cstddef>
#include <cstdint>

#include "net/pkg_svr.h"
#include "net/pkg_test_doubles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdn;
  if (size < 2) return 0;
  bool stream = data[0] & 1;
  bool fhttp = stream && (data[0] & 2);
  uint32_t mode = (data[0] & 4) ? 2 : 0;
  bool plain_only = data[0] & 8;
  size_t step = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  auto* lower = new fake_lower_t(stream);
  if (fhttp) lower->m_local->m_flags |= ctx_fhttp;
  auto* sink = new upper_sink_t;
  auto* svr = new pkg_svr_t(mode, plain_only);
  lower->add_ref();
  sink->add_ref();
  svr->add_ref();
  svr->set_sink(sink);
  svr->on_connect_ex(0, lower, nullptr, nullptr);
  for (size_t off = 0; off < size; off += step) {
    size_t n = size - off < step ? size - off : step;
    msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(n));
    c->write(data + off, static_cast<uint32_t>(n));
    svr->on_data_indicate(c, lower, nullptr);
    c->release();
  }
  svr->close(0);
  svr->release();
  sink->release();
  lower->release();
  return 0;
}
