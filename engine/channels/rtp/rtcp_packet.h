// RTCP packets (RFC 3550, feedback of RFC 4585): splitting compounds, checks, parsing into
// callbacks, and builders. Stateless; multi-byte fields are big-endian. Builders given a null
// buffer return true and only the length they would write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Morvia {

struct RtcpSenderInfo {
  uint64_t ntp = 0;  // seconds in the high word
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint32_t lost = 0;  // cumulative lost << 8 | fraction lost
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;
};

struct RtcpNackEntry {
  uint16_t pid = 0;
  uint16_t blp = 0;
};

struct RtcpSliEntry {
  uint16_t first = 0;   // 13 bits
  uint16_t number = 0;  // 13 bits
  uint8_t picture_id = 0;
};

// Pointers are valid only during the call.
class IRtcpProcessCallback {
 public:
  virtual ~IRtcpProcessCallback() = default;
  virtual void OnSenderReport(uint32_t ssrc, const RtcpSenderInfo& info,
                              const RtcpReportBlock* blocks, int count) = 0;
  virtual void OnReceiverReport(uint32_t ssrc, const RtcpReportBlock* blocks, int count) = 0;
  virtual void OnSdes() {}
  virtual void OnBye(const uint32_t* ssrcs, int count, const char* reason) = 0;
  virtual void OnApp(uint32_t ssrc, uint8_t subtype, const uint8_t name[4], const uint8_t* data,
                     size_t length) = 0;
  virtual void OnFir(uint32_t ssrc) = 0;
  virtual void OnNack(uint32_t sender_ssrc, uint32_t media_ssrc, const RtcpNackEntry* entries,
                      int count) = 0;
  virtual void OnPli(uint32_t sender_ssrc, uint32_t media_ssrc) = 0;
  virtual void OnSli(uint32_t sender_ssrc, uint32_t media_ssrc, const RtcpSliEntry* entries,
                     int count) = 0;
};

enum RtcpType : uint8_t {
  kRtcpFir = 192,
  kRtcpSr = 200,
  kRtcpRr = 201,
  kRtcpSdes = 202,
  kRtcpBye = 203,
  kRtcpApp = 204,
  kRtcpRtpfb = 205,
  kRtcpPsfb = 206,
};

// Each part's length comes from its header, cut to what is left.
void rtcp_split_compound(const uint8_t* data, size_t length,
                         const std::function<void(const uint8_t*, size_t)>& handler);
void rtcp_parse_compound(const uint8_t* data, size_t length, IRtcpProcessCallback* callback);
void rtcp_parse_packet(const uint8_t* data, size_t length, IRtcpProcessCallback* callback);

bool rtcp_is_valid_packet(const uint8_t* data, size_t length);
bool rtcp_is_sender_report(const uint8_t* data, size_t length);
bool rtcp_is_receiver_report(const uint8_t* data, size_t length);
bool rtcp_is_bye(const uint8_t* data, size_t length);
// Every chunk's items end in a zero byte inside the packet, chunks padded to 32 bits.
bool rtcp_is_sdes(const uint8_t* data, size_t length);
// Bytes 8-27 of a sender report (check it first).
void rtcp_read_sender_info(const uint8_t* data, RtcpSenderInfo* info);
uint32_t rtcp_get_ssrc(const uint8_t* data);

// Builders; alignment 0 for none, else a multiple of 4 the packet is padded to.
bool rtcp_build_sr(uint32_t ssrc, const RtcpSenderInfo& info, const RtcpReportBlock* blocks,
                   int count, uint8_t* buffer, size_t size, size_t* out_length,
                   size_t alignment = 0);
bool rtcp_build_rr(uint32_t ssrc, const RtcpReportBlock* blocks, int count, uint8_t* buffer,
                   size_t size, size_t* out_length, size_t alignment = 0);
bool rtcp_build_bye(const uint32_t* ssrcs, int count, const char* reason, size_t reason_length,
                    uint8_t* buffer, size_t size, size_t* out_length, size_t alignment = 0);
struct RtcpSdesItem {
  uint8_t type = 0;
  const uint8_t* data = nullptr;
  uint8_t length = 0;
};
struct RtcpSdesChunk {
  uint32_t ssrc = 0;
  const RtcpSdesItem* items = nullptr;
  int item_count = 0;
};
bool rtcp_build_sdes(const RtcpSdesChunk* chunks, int count, uint8_t* buffer, size_t size,
                     size_t* out_length, size_t alignment = 0);
// `data_length` must be a multiple of 4; the subtype goes in the count field (below 32).
bool rtcp_build_app(uint32_t ssrc, uint8_t subtype, const uint8_t name[4], const uint8_t* data,
                    size_t data_length, uint8_t* buffer, size_t size, size_t* out_length,
                    size_t alignment = 0);
bool rtcp_build_feedback(uint8_t type, uint8_t fmt, uint32_t sender_ssrc, uint32_t media_ssrc,
                         const uint8_t* fci, size_t fci_length, uint8_t* buffer, size_t size,
                         size_t* out_length, size_t alignment = 0);
bool rtcp_build_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const RtcpNackEntry* entries,
                     int count, uint8_t* buffer, size_t size, size_t* out_length);
bool rtcp_build_pli(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t* buffer, size_t size,
                    size_t* out_length);

}  // namespace Morvia
