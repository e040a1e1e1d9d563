/*
 * Splits a record in place, copying nothing, so the view is valid only while the caller's buffer
 * lives.
 */
#include "app/rodozev/rodozev_record.h"

#include <cstring>

#include "app/rodozev/rodozev_graph.h"

namespace bd_rodozev {

record_view parse_record(const uint8_t* data, size_t length) {
  record_view r;
  if (!data || length == 0) return r;
  r.kind = data[0];
  r.body = data + 1;
  r.body_length = length - 1;
  r.payload = r.body;
  r.payload_length = r.body_length;
  r.status = record_status::ok;
  switch (r.kind) {
    case k_rec_bind:
      // An empty body fails here too; dispatch relies on this NUL when it builds the token string
      // from the body.
      if (!std::memchr(r.body, 0, r.body_length)) r.status = record_status::bind_without_nul;
      break;
    case k_rec_asrtp:
    case k_rec_audiortp:
      // With the 9-byte QoS header, a 21-byte body just passes, leaving a 12-byte payload.
      if (r.body_length < k_qos_header_size + k_rtp_header_size) {
        r.status = record_status::short_body;
        break;
      }
      r.qos_header = r.body;
      r.payload = r.body + k_qos_header_size;
      r.payload_length = r.body_length - k_qos_header_size;
      break;
    case k_rec_asrtcp:
    case k_rec_audiortcp:
      // The fixed RTCP header.
      if (r.body_length < 4) r.status = record_status::short_body;
      break;
    case k_rec_ascursor:
    case k_rec_qossender:
      if (r.body_length == 0) r.status = record_status::short_body;
      break;
    default:
      // Outbound kinds 4 and 8 land here too, with body still set.
      r.status = record_status::ignored;
  }
  return r;
}

}  // namespace bd_rodozev
