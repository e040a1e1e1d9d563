/*
 * Turns the callbacks of the RTCP packet parser into calls on a session's sink. ParseSessionRtcp
 * puts a bridge on the stack for one parse, so the sink is borrowed and need only outlive that
 * call.
 */
#include "engine/channels/ds/ds_rtcp_bridge.h"

#include "engine/channels/rtp/rtcp_packet.h"

namespace Morvia {
namespace {

class SessionRtcpBridge final : public IRtcpProcessCallback {
 public:
  explicit SessionRtcpBridge(ISessionRtcpSink* sink) : sink_(sink) {}
  void OnSenderReport(uint32_t ssrc, const RtcpSenderInfo& info, const RtcpReportBlock* blocks,
                      int count) override {
    RtcpSenderRecord record;
    // The 64-bit NTP time is split into halves: 0x0000000580000000 gives 5 seconds and fraction
    // 0x80000000, half a second.
    record.ntp_fraction = uint32_t(info.ntp);
    record.ntp_seconds = uint32_t(info.ntp >> 32);
    record.rtp_time = info.rtp_timestamp;
    sink_->OnSenderReport(ssrc, &record, reinterpret_cast<const uint8_t*>(blocks), uint32_t(count));
  }
  void OnReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, int count) override {
    sink_->OnReceiverReport(ssrc, reinterpret_cast<const uint8_t*>(blocks), uint32_t(count));
  }
  void OnBye(const uint32_t* ssrcs, int count, const char*) override {
    // A BYE may name several sources; the sink hears of them one at a time, and not at all when
    // count is 0.
    for (int i = 0; i < count; ++i) sink_->OnBye(ssrcs[i]);
  }
  void OnApp(uint32_t ssrc, uint8_t, const uint8_t*, const uint8_t* data, size_t length) override {
    sink_->OnApplication(ssrc, data, uint32_t(length));
  }
  void OnFir(uint32_t ssrc) override { sink_->OnFullIntraRequest(ssrc, ssrc); }
  void OnNack(uint32_t sender, uint32_t media, const RtcpNackEntry* entries, int count) override {
    // This size is in bytes, whereas the two report callbacks pass a number of blocks.
    sink_->OnGenericNack(sender, media, reinterpret_cast<const uint8_t*>(entries),
                         uint32_t(count) * sizeof(RtcpNackEntry));
  }
  void OnPli(uint32_t sender, uint32_t media) override { sink_->OnPictureLoss(sender, media); }
  void OnSli(uint32_t, uint32_t, const RtcpSliEntry*, int) override {}

 private:
  ISessionRtcpSink* sink_;
};

}  // namespace

int32_t ParseSessionRtcp(const uint8_t* data, uint32_t length, ISessionRtcpSink* sink) {
  if (!data || !sink) return 0;
  SessionRtcpBridge bridge(sink);
  // The parser's outcome is dropped: callers get 0 for malformed or null input too.
  rtcp_parse_compound(data, length, &bridge);
  return 0;
}

}  // namespace Morvia
