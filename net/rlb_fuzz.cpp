// Arbitrary reliable-layer units from a peer into a reliable server session that has messages
// of its own in flight, on a stream or a datagram session, with the timer running between.
#include <cstddef>
#include <cstdint>

#include "net/pkg_test_doubles.h"
#include "net/rlb.h"

namespace {

uint32_t g_now = 0;
uint32_t fuzz_clock() { return g_now; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdn;
  if (size < 2) return 0;
  rlb_t::set_clock(fuzz_clock);
  bool stream = data[0] & 1;
  auto* lower = new fake_lower_t(stream);
  lower->m_remote->m_version = (data[0] & 2) ? 3 : 2;
  lower->m_remote->m_rlb_rcv_size = 16;
  lower->m_remote->m_rlb_snd_size = 16;
  auto* sink = new upper_sink_t;
  auto* svr = new rlb_svr_t((data[0] & 4) ? 3 : -1, 9, sink, uid_halves_t{1, 2});
  lower->add_ref();
  sink->add_ref();
  svr->add_ref();
  svr->on_connect_ex(0, lower, nullptr, lower->m_remote);
  uint8_t sends = data[1];
  data += 2;
  size -= 2;
  // Each unit: a length byte, then that many bytes.
  while (size > 0) {
    size_t n = data[0];
    ++data;
    --size;
    if (n > size) n = size;
    msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(n));
    c->write(data, static_cast<uint32_t>(n));
    svr->on_data_indicate(c, lower, nullptr);
    c->release();
    data += n;
    size -= n;
    if (sends) {
      --sends;
      msg_db_t* m = msg_db_t::create(4);
      m->write("abcd", 4);
      async_socket_param_t p;
      p.m_send_len = 4;
      svr->send(m, &p);
      m->release();
    }
    g_now += 97;
    svr->tick();
  }
  svr->close(0);
  svr->release();
  sink->release();
  lower->release();
  rlb_t::set_clock(nullptr);
  return 0;
}
