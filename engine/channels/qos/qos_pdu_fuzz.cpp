// QoS PDUs and packet headers as they arrive from the link; whatever decodes is encoded again
// and must decode to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/channels/qos/qos_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wdn::qos_packet_header_t h;
  if (h.parse(data, size)) {
    volatile bool v = h.valid();
    (void)v;
  }
  wdn::result_t err = 0;
  auto pdu = wdn::decode_pdu(data, size, &err);
  if (!pdu) return 0;
  std::vector<uint8_t> out(pdu->length(false));
  wdn::qos_writer_t w(out.data(), out.size());
  if (pdu->encode(w, false) != wdn::r_ok) return 0;
  out.resize(w.size());
  wdn::result_t err2 = 0;
  auto again = wdn::decode_pdu(out.data(), out.size(), &err2);
  if (!again) std::abort();
  std::vector<uint8_t> out2(again->length(false));
  wdn::qos_writer_t w2(out2.data(), out2.size());
  if (again->encode(w2, false) != wdn::r_ok) std::abort();
  out2.resize(w2.size());
  if (out2 != out) std::abort();
  return 0;
}
