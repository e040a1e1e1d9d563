/*
 * Connects the RTCP parser and report builders to the plain function signatures that a video
 * session's factory table holds. Incoming compounds run through a bridge object that lives on the
 * stack for one parse and turns parser callbacks into calls on the session's sink. Outgoing
 * reports first have their blocks copied field by field into the builder's own type. Nothing is
 * kept between calls, so the three functions can be installed as plain pointers.
 */
#include "engine/channels/rtp/video_session_rtcp.h"

#include "engine/channels/rtp/rtcp_packet.h"

namespace Morvia {
namespace {

class VideoSessionRtcpBridge final : public IRtcpProcessCallback {
 public:
  explicit VideoSessionRtcpBridge(ISessionRtcpSink* sink) : sink_(sink) {}
  void OnSenderReport(uint32_t ssrc, const RtcpSenderInfo& info, const RtcpReportBlock* blocks,
                      int count) override {
    RtcpSenderRecord record;
    // The 64-bit NTP time splits into seconds above and fraction below: 0xE1234567'89ABCDEF gives
    // seconds 0xE1234567 and fraction 0x89ABCDEF.
    record.ntp_fraction = uint32_t(info.ntp);
    record.ntp_seconds = uint32_t(info.ntp >> 32);
    record.rtp_time = info.rtp_timestamp;
    // The record is a local, so the sink must copy whatever it wants to keep. The last argument
    // counts blocks, not bytes.
    sink_->OnSenderReport(ssrc, &record, reinterpret_cast<const uint8_t*>(blocks), uint32_t(count));
  }
  void OnReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, int count) override {
    sink_->OnReceiverReport(ssrc, reinterpret_cast<const uint8_t*>(blocks), uint32_t(count));
  }
  void OnBye(const uint32_t* ssrcs, int count, const char*) override {
    // One BYE may name several sources; the sink hears of them one at a time, without the reason
    // text.
    for (int i = 0; i < count; ++i) sink_->OnBye(ssrcs[i]);
  }
  void OnApp(uint32_t ssrc, uint8_t, const uint8_t*, const uint8_t* data, size_t length) override {
    sink_->OnApplication(ssrc, data, uint32_t(length));
  }
  // The callback carries a single SSRC, so it fills both of the sink's arguments.
  void OnFir(uint32_t ssrc) override { sink_->OnFullIntraRequest(ssrc, ssrc); }
  void OnNack(uint32_t sender, uint32_t media, const RtcpNackEntry* entries, int count) override {
    // Unlike the report blocks, NACK entries are passed with their size in bytes.
    sink_->OnGenericNack(sender, media, reinterpret_cast<const uint8_t*>(entries),
                         uint32_t(count) * sizeof(RtcpNackEntry));
  }
  void OnPli(uint32_t sender, uint32_t media) override { sink_->OnPictureLoss(sender, media); }
  void OnSli(uint32_t, uint32_t, const RtcpSliEntry*, int) override {}

 private:
  ISessionRtcpSink* sink_;
};

// At most 31 blocks fit a report; the session never gives more.
bool CopyBlocks(const VideoReportBlock* in, int count, RtcpReportBlock* out) {
  // Checked before the loop because the callers' arrays hold exactly kMaxReportBlocks entries. A
  // null input is fine when the count is 0.
  if (count < 0 || count > kMaxReportBlocks || (count && !in)) return false;
  for (int i = 0; i < count; ++i) {
    out[i].ssrc = in[i].ssrc;
    out[i].lost = in[i].lost;
    out[i].highest_sequence = in[i].highest_sequence;
    out[i].jitter = in[i].jitter;
    out[i].last_sr = in[i].last_sr;
    out[i].delay_since_last_sr = in[i].delay_since_last_sr;
  }
  return true;
}

}  // namespace

int32_t ParseVideoSessionRtcp(const uint8_t* data, uint32_t length, ISessionRtcpSink* sink) {
  // The result is 0 on every path, so it tells the caller nothing about the input.
  if (!data || !sink) return 0;
  VideoSessionRtcpBridge bridge(sink);
  rtcp_parse_compound(data, length, &bridge);
  return 0;
}

bool BuildVideoSessionSr(uint32_t ssrc, const VideoSenderInfo& info, const VideoReportBlock* blocks,
                         int count, uint8_t* buffer, size_t size, size_t* out_length) {
  RtcpReportBlock copy[kMaxReportBlocks];
  if (!CopyBlocks(blocks, count, copy)) return false;
  RtcpSenderInfo sender;
  sender.ntp = info.ntp;
  sender.rtp_timestamp = info.rtp_timestamp;
  sender.packet_count = info.packet_count;
  sender.octet_count = info.octet_count;
  return rtcp_build_sr(ssrc, sender, copy, count, buffer, size, out_length);
}

bool BuildVideoSessionRr(uint32_t ssrc, const VideoReportBlock* blocks, int count, uint8_t* buffer,
                         size_t size, size_t* out_length) {
  RtcpReportBlock copy[kMaxReportBlocks];
  if (!CopyBlocks(blocks, count, copy)) return false;
  return rtcp_build_rr(ssrc, copy, count, buffer, size, out_length);
}

void FillVideoSessionRtcp(VideoChannelFactories* factories) {
  if (!factories) return;
  factories->rtcp_parse_compound = ParseVideoSessionRtcp;
  factories->build_sr = BuildVideoSessionSr;
  factories->build_rr = BuildVideoSessionRr;
}

}  // namespace Morvia
