// RTP packets and their one-byte header extension as they arrive from the link.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"

using namespace Morvia;

// Feeds arbitrary bytes to the RTP readers, so that a wrong length shows up as a trap or an
// out-of-bounds read. The CSRC reader runs first because it checks the length itself, while the
// fixed-header readers take none and wait until rtp_is_valid_packet has accepted the input.
// Elements found in the packet are read to their reported end and decoded once their id check
// passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy so any read past the packet is caught.
  std::vector<uint8_t> pkt(data, data + size);
  const uint8_t* p = pkt.empty() ? nullptr : pkt.data();
  volatile size_t sink = 0;
  uint32_t csrc[15];
  sink = sink + rtp_get_csrcs(size, p, csrc);
  if (!rtp_is_valid_packet(size, p)) return 0;
  sink = sink + rtp_get_payload_type(p) + rtp_get_sequence_number(p) + rtp_get_timestamp(p) +
         rtp_get_ssrc(p) + rtp_get_marker(p);
  const size_t header = rtp_header_length(size, p);
  const size_t payload = rtp_payload_length(size, p);
  if (header + payload > size) __builtin_trap();
  const uint8_t* body = rtp_get_payload(size, p);
  // Touching the first and last payload byte is enough to show that the reported range lies inside
  // the copy.
  if (payload > 0) sink = sink + body[0] + body[payload - 1];
  for (uint8_t id = 0; id < 16; id++) {
    size_t es = 0;
    const uint8_t* e = rtp_find_element(size, p, id, &es);
    if (e == nullptr) continue;
    for (size_t i = 0; i < es; i++) sink = sink + e[i];
    uint8_t values[15];
    if (rtp_hdrext_id1_is_valid(e, es)) sink = sink + rtp_hdrext_read_id1(e, values);
    if (rtp_hdrext_id2_is_valid(e, es)) sink = sink + rtp_hdrext_get_fec_class(e);
    RtpFrameInfo f;
    if (rtp_hdrext_id3_is_valid(e, es)) rtp_hdrext_read_id3(e, &f);
    RtpAsFrameInfo a;
    if (rtp_hdrext_id4_is_valid(e, es)) rtp_hdrext_read_id4(e, &a);
    if (rtp_hdrext_id5_is_valid(e, es)) sink = sink + rtp_hdrext_get_id5_value(e);
    uint16_t w, h;
    if (rtp_hdrext_id6_is_valid(e, es)) rtp_hdrext_read_id6(e, &w, &h);
  }
  // The bare block walker on the raw input, whatever its profile.
  size_t es = 0;
  for (uint8_t id = 1; id < 16; id++) {
    const uint8_t* e = rtp_hdrext_find_element(p, size, id, &es);
    // A returned element must lie wholly within the input, even when the word count claims more.
    if (e != nullptr && (e < p || e + es > p + size)) __builtin_trap();
  }
  return 0;
}
