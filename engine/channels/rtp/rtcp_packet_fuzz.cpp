// Compound RTCP as it arrives from the link, through the parser into a callback that touches
// everything it is given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/channels/rtp/rtcp_packet.h"

using namespace Morvia;

namespace {

// Being volatile, its reads and writes can't be optimised away, so the values the callbacks add to
// it really have to be loaded.
volatile uint32_t g_sink;

// Walks each array to its reported count, so a count or pointer that is wrong leads to a bad read.
class Toucher : public IRtcpProcessCallback {
 public:
  void OnSenderReport(uint32_t, const RtcpSenderInfo& i, const RtcpReportBlock* b, int n) override {
    g_sink = g_sink + static_cast<uint32_t>(i.ntp);
    for (int k = 0; k < n; k++) g_sink = g_sink + b[k].jitter;
  }
  void OnReceiverReport(uint32_t, const RtcpReportBlock* b, int n) override {
    for (int k = 0; k < n; k++) g_sink = g_sink + b[k].lost;
  }
  void OnBye(const uint32_t* s, int n, const char* reason) override {
    for (int k = 0; k < n; k++) g_sink = g_sink + s[k];
    // Runs to the terminator, so a reason without one would be read past its end.
    if (reason) g_sink = g_sink + static_cast<uint32_t>(std::strlen(reason));
  }
  void OnApp(uint32_t, uint8_t, const uint8_t name[4], const uint8_t* d, size_t len) override {
    // Index 3 is the last byte of the name, the furthest one the parser promises.
    g_sink = g_sink + name[3];
    for (size_t k = 0; k < len; k++) g_sink = g_sink + d[k];
  }
  void OnFir(uint32_t s) override { g_sink = g_sink + s; }
  void OnNack(uint32_t, uint32_t, const RtcpNackEntry* e, int n) override {
    for (int k = 0; k < n; k++) g_sink = g_sink + e[k].blp;
  }
  void OnPli(uint32_t s, uint32_t) override { g_sink = g_sink + s; }
  void OnSli(uint32_t, uint32_t, const RtcpSliEntry* e, int n) override {
    for (int k = 0; k < n; k++) g_sink = g_sink + e[k].picture_id;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of the input's size lets a memory checker notice reads past the end.
  std::vector<uint8_t> in(data, data + size);
  Toucher t;
  rtcp_parse_compound(in.empty() ? nullptr : in.data(), size, &t);
  // Runs the checks directly on every part, including rtcp_is_sdes, which the parser does not
  // call. Sender info is read only after its check has passed.
  rtcp_split_compound(in.data(), size, [](const uint8_t* p, size_t n) {
    g_sink = g_sink + rtcp_is_sdes(p, n) + rtcp_is_bye(p, n) + rtcp_is_receiver_report(p, n);
    if (rtcp_is_sender_report(p, n)) {
      RtcpSenderInfo info;
      rtcp_read_sender_info(p, &info);
      g_sink = g_sink + info.octet_count;
    }
  });
  return 0;
}
