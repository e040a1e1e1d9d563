// The meeting client's side of the rodozev link's messages: the command documents it sends, the
// receiver's documents and data records it reads, and the media records it builds (QoS header,
// RTP, RTCP). Readers take what arrived from the receiver and check every length against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bd_standin {

// One document of the receiver, as the stand-in needs it.
struct receiver_command {
  bool ok = false;     // a NUL-ended "protocol" document of "asp"
  std::string error;   // why not
  std::string cmd;     // "negotiate", "authenticate", "reauthenticate", "welcome", "bye", ...
  std::string reason;  // bye
  // welcome
  uint16_t data_port = 0;
  std::string token;
  uint32_t screen_ssrc = 0, audio_ssrc = 0;
  int32_t as_profile = 0;
  std::string screen_size;  // "1920,1080,"
  // monitor
  int32_t cpu = -1;
};
receiver_command parse_receiver_command(const uint8_t* data, size_t length);

// The client's documents, NUL included.
std::string client_negotiate(bool share_audio, const std::string& codecs, int32_t as_profile);
std::string client_authenticate(const std::string& password);
std::string client_bye();

// One record from the receiver, described for printing; NACKs also give their numbers.
struct receiver_record {
  uint8_t kind = 0xFF;
  std::string text;         // one line, without a newline
  bool bind_reply = false;  // kind 0
  uint8_t bind_value = 0;
  bool nack = false;  // kind 8, type 2
  uint8_t nack_stream = 0;
  std::vector<uint16_t> nack_seqs;
  bool report = false;  // kind 8, types 0 and 1
  uint32_t report_expected = 0, report_lost = 0;
};
receiver_record parse_receiver_record(const uint8_t* data, size_t length);

// Media records. `qos_header` is the nine bytes in front of the RTP packet.
std::vector<uint8_t> media_record(uint8_t kind, const uint8_t qos_header[9], const uint8_t* rtp,
                                  size_t rtp_length);
std::vector<uint8_t> plain_record(uint8_t kind, const uint8_t* body, size_t length);

// A shared-screen RTP packet (payload type 99, 90 kHz) with the frame-info and source-size
// header extension elements; the payload carries the packet's index so a receiver can check it.
std::vector<uint8_t> screen_rtp(uint32_t ssrc, uint16_t seq, uint32_t timestamp,
                                uint16_t frame_number, bool frame_start, bool frame_end,
                                uint32_t index, size_t payload_size);
// An audio RTP packet with the payload as it is.
std::vector<uint8_t> audio_rtp(uint32_t ssrc, uint8_t payload_type, uint16_t seq,
                               uint32_t timestamp, const uint8_t* payload, size_t length);
// A sender report (no report blocks).
std::vector<uint8_t> sender_report(uint32_t ssrc, uint64_t ntp, uint32_t rtp_timestamp,
                                   uint32_t packets, uint32_t octets);
// Cursor records: one packet (8-byte header, first and last of its message) holding an
// uncoded message of the scaled form: a 32 x 32 monochrome shape, or a position.
std::vector<uint8_t> cursor_shape(uint16_t seq, uint32_t timestamp, uint32_t x, uint32_t y,
                                  uint32_t shape_id);
std::vector<uint8_t> cursor_position(uint16_t seq, uint32_t timestamp, uint32_t x, uint32_t y,
                                     uint32_t shape_id);

// The index a screen_rtp payload carries; false when the packet is not one of ours.
bool screen_payload_index(const uint8_t* rtp, size_t length, uint32_t* index);

}  // namespace bd_standin
