// The binary records of the data link: a kind byte, then the body. Media records carry a 9-byte
// QoS header before their RTP packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_rodozev {

enum record_kind : uint8_t {
  k_rec_bind = 0,
  k_rec_asrtp = 1,
  k_rec_asrtcp = 2,
  k_rec_ascursor = 3,
  k_rec_channel_request = 4,  // outbound only; ignored from the client
  k_rec_audiortp = 5,
  k_rec_audiortcp = 6,
  k_rec_qossender = 7,
  k_rec_qos_report = 8,  // outbound only
};

constexpr size_t k_rtp_header_size = 12;

enum class record_status { ok, empty, short_body, bind_without_nul, ignored };

struct record_view {
  record_status status = record_status::empty;
  uint8_t kind = 0;
  const uint8_t* body = nullptr;  // after the kind byte
  size_t body_length = 0;
  const uint8_t* qos_header = nullptr;  // media records
  const uint8_t* payload = nullptr;     // the RTP packet of a media record, the body otherwise
  size_t payload_length = 0;
};

// Splits one received record; checks every header the kind implies.
record_view parse_record(const uint8_t* data, size_t length);

}  // namespace bd_rodozev
