// Data records into the engine's receive graph, as a bound connection routes them: QoS headers
// and RTP into the QoS receiver, audio RTP and RTCP into the playout side (a null device pulls
// them on its own thread), QoS PDUs, cursor and screen RTCP.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "app/rodozev/rodozev_graph.h"
#include "app/rodozev/rodozev_receive_graph.h"
#include "app/rodozev/rodozev_record.h"

namespace {

class null_sink : public bd_rodozev::rodozev_graph_sink {
 public:
  void send_record(uint8_t, const uint8_t*, size_t) override {}
  void first_picture() override {}
};

null_sink g_sink;

bd_rodozev::rodozev_graph* graph() {
  static std::unique_ptr<bd_rodozev::rodozev_graph> g = [] {
    ::setenv("BEAMDOCK_AUDIO_DEVICE", "null", 1);
    return bd_rodozev::make_engine_receive_graph(true, &g_sink);
  }();
  return g.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t tick = 0;
  tick += 7;
  using namespace bd_rodozev;
  const record_view r = parse_record(data, size);
  if (r.status != record_status::ok) return 0;
  rodozev_graph* g = graph();
  switch (r.kind) {
    case k_rec_asrtp:
      g->screen_rtp(tick, r.qos_header, r.payload, r.payload_length);
      break;
    case k_rec_asrtcp:
      g->screen_rtcp(r.payload, r.payload_length);
      break;
    case k_rec_ascursor:
      g->cursor(tick, r.payload, r.payload_length);
      break;
    case k_rec_audiortp:
      g->audio_rtp(tick, r.qos_header, r.payload, r.payload_length);
      break;
    case k_rec_audiortcp:
      g->audio_rtcp(r.payload, r.payload_length);
      break;
    case k_rec_qossender:
      g->qos_pdu(tick, r.payload, r.payload_length);
      break;
    default:
      break;
  }
  return 0;
}
