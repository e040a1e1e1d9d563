/*
 * Turns link messages into bytes and back without keeping any state between calls. Command
 * documents are built and parsed with tinyxml2 and end in a NUL that counts as part of the
 * message. Data records begin with a kind byte, on which the record reader switches to pass the
 * body to the RTCP or the QoS PDU describer. The RTP, RTCP and cursor builders return a bare
 * packet, which still needs media_record or plain_record to put the kind byte in front. Integers
 * written by hand here are big-endian.
 */
#include "tools/meeting_standin/link_messages.h"

#include <tinyxml2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/channels/qos/qos_pdu.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/rtp_packet.h"

namespace bd_standin {

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLPrinter;

namespace {

// Counts the whole buffer, NUL included; a longer one is refused before it is searched or parsed.
constexpr size_t k_max_document = 16 * 1024;
constexpr uint8_t k_screen_payload_type = 99;
constexpr uint32_t k_payload_magic = 0x42444B53;  // "BDKS": a payload of ours

// Prints in compact form. CStr() gives the text up to its terminator, so the NUL is appended as a
// real character and counts in size(), which is the length to send.
std::string printed(XMLDocument& doc) {
  XMLPrinter printer(nullptr, true);
  doc.Print(&printer);
  return std::string(printer.CStr()) + std::string(1, '\0');
}

// The document owns the returned element, so the pointer is good only as long as doc lives.
XMLElement* protocol(XMLDocument& doc, const char* cmd) {
  XMLElement* p = doc.NewElement("protocol");
  p->SetAttribute("name", "asp");
  p->SetAttribute("ver", 1);
  p->SetAttribute("cmd", cmd);
  doc.InsertEndChild(p);
  return p;
}

// Appends behind the children already there, so the elements appear in the order of the calls.
void ele(XMLDocument& doc, XMLElement* parent, const char* name, const char* value) {
  XMLElement* e = doc.NewElement("ele");
  e->SetAttribute("name", name);
  e->SetAttribute("value", value);
  parent->InsertEndChild(e);
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// The shift count is signed on purpose: it runs 24, 16, 8, 0 and the loop ends when it turns
// negative.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// Reads four bytes unchecked, so the caller tests the length first. The casts come before the
// shifts because a byte of 0x80 or more would otherwise be shifted into the sign bit of an int.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string hex_of(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Fills the record from one decoded PDU. Each static_cast relies on type() having named the class,
// so a new case needs the class that belongs to its type.
void describe_pdu(const uint8_t* data, size_t length, receiver_record& r) {
  wdn::result_t err = 0;
  std::unique_ptr<wdn::pdu_base_t> pdu = wdn::decode_pdu(data, length, &err);
  if (!pdu) {
    r.text = "qos pdu: undecodable (" + std::to_string(length) + " bytes, error " +
             std::to_string(err) + ")";
    return;
  }
  char line[256];
  switch (pdu->type()) {
    case wdn::qos_pdu_recv_report:
    case wdn::qos_pdu_probe_report: {
      auto* rep = static_cast<wdn::qos_recv_report_pdu_t*>(pdu.get());
      r.report = true;
      r.text = pdu->type() == wdn::qos_pdu_recv_report ? "qos report:" : "qos probe report:";
      for (int i = 0; i < rep->count(); ++i) {
        const auto& it = rep->item(i);
        const auto& e = it.entry;
        std::snprintf(line, sizeof line,
                      " [stream %u kind %u %u ms %u bps expected %u lost %u jitter %u ms delay %u "
                      "ms bitmap %u bits]",
                      it.stream_index, e.kind, e.duration, e.bitrate, e.expected, e.lost, e.jitter,
                      e.queue_delay, e.bitmap_bits);
        r.text += line;
        // Summed over all entries of the report, whatever their stream: entries with 100 and 50
        // expected give 150.
        r.report_expected += e.expected;
        r.report_lost += e.lost;
      }
      return;
    }
    case wdn::qos_pdu_nack: {
      auto* n = static_cast<wdn::nack_t*>(pdu.get());
      r.nack = true;
      r.nack_stream = n->stream_index();
      // The caller gets the full list of numbers; only the printed text below is shortened.
      r.nack_seqs = n->seqs();
      r.text = "nack: stream " + std::to_string(n->stream_index()) + ", " +
               std::to_string(n->seqs().size()) + " numbers:";
      size_t shown = 0;
      for (uint16_t s : n->seqs()) {
        // Sixteen numbers are printed in full; with seventeen, the count reaches 17 on the last
        // one and the dots take its place.
        if (++shown > 16) {
          r.text += " ...";
          break;
        }
        r.text += " " + std::to_string(s);
      }
      return;
    }
    case wdn::qos_pdu_receiver_capability: {
      auto* c = static_cast<wdn::qos_receiver_capability_pdu_t*>(pdu.get());
      std::snprintf(line, sizeof line, "qos receiver capability: stream %u value %u",
                    c->stream_index, c->value);
      r.text = line;
      return;
    }
    default:
      r.text = "qos pdu: type " + std::to_string(pdu->type());
      return;
  }
}

// A compound may hold several packets; each adds its own bracket to the line, and an invalid one
// does not stop the others that the splitter hands over.
void describe_rtcp(const uint8_t* data, size_t length, receiver_record& r) {
  r.text = "rtcp:";
  Morvia::rtcp_split_compound(data, length, [&](const uint8_t* p, size_t n) {
    // The length test comes first: the fixed header and the SSRC take 8 bytes, and both are read
    // below.
    if (n < 8 || !Morvia::rtcp_is_valid_packet(p, n)) {
      r.text += " [invalid, " + std::to_string(n) + " bytes]";
      return;
    }
    r.text += " [type " + std::to_string(p[1]) + " ssrc " +
              std::to_string(Morvia::rtcp_get_ssrc(p)) + "]";
  });
}

}  // namespace

// Anything wrong up to the root element's check leaves ok false and sets error. After that,
// unknown elements are skipped and absent ones keep their defaults, so ok does not promise that a
// welcome held a port or a token.
receiver_command parse_receiver_command(const uint8_t* data, size_t length) {
  receiver_command c;
  if (!data || length == 0 || length > k_max_document) {
    c.error = "empty or oversized document";
    return c;
  }
  // The search stays within length. The text ends at the first NUL, and bytes after it are
  // ignored.
  const void* nul = std::memchr(data, 0, length);
  if (!nul) {
    c.error = "document without NUL";
    return c;
  }
  const size_t text_length = static_cast<const uint8_t*>(nul) - data;
  XMLDocument doc;
  if (doc.Parse(reinterpret_cast<const char*>(data), text_length) != tinyxml2::XML_SUCCESS) {
    c.error = std::string("parse failed: ") + (doc.ErrorStr() ? doc.ErrorStr() : "");
    return c;
  }
  XMLElement* p = doc.FirstChildElement("protocol");
  const char* name = p ? p->Attribute("name") : nullptr;
  const char* cmd = p ? p->Attribute("cmd") : nullptr;
  if (!p || !name || std::strcmp(name, "asp") != 0 || !cmd) {
    c.error = "not a protocol document of asp";
    return c;
  }
  c.ok = true;
  c.cmd = cmd;
  if (const char* reason = p->Attribute("reason")) c.reason = reason;
  // Visits direct children only, so elements nested in a node are not seen. When a name occurs
  // twice, the later value wins.
  for (XMLElement* e = p->FirstChildElement("ele"); e; e = e->NextSiblingElement("ele")) {
    const char* n = e->Attribute("name");
    const char* v = e->Attribute("value");
    if (!n || !v) continue;
    const std::string key = n;
    if (key == "data port") {
      const long port = std::strtol(v, nullptr, 10);
      // Zero stands for no usable port: "70000", "-1" and text without leading digits all end up
      // there.
      c.data_port = port > 0 && port < 65536 ? uint16_t(port) : 0;
    } else if (key == "bind token") {
      c.token = v;
    } else if (key == "asdata ssrc") {
      // Read as unsigned so that an SSRC above 0x7FFFFFFF also fits where long has 32 bits.
      c.screen_ssrc = uint32_t(std::strtoul(v, nullptr, 10));
    } else if (key == "adata ssrc") {
      c.audio_ssrc = uint32_t(std::strtoul(v, nullptr, 10));
    } else if (key == "as profile") {
      c.as_profile = int32_t(std::strtol(v, nullptr, 10));
    } else if (key == "srn rsln") {
      c.screen_size = v;
    } else if (key == "cpu") {
      c.cpu = int32_t(std::strtol(v, nullptr, 10));
    }
  }
  return c;
}

// The three hardware values are constants, not measurements, and sit inside the "device info"
// node; the other elements are direct children of the protocol element.
std::string client_negotiate(bool share_audio, const std::string& codecs, int32_t as_profile) {
  XMLDocument doc;
  XMLElement* p = protocol(doc, "negotiate");
  XMLElement* node = doc.NewElement("node");
  node->SetAttribute("name", "device info");
  p->InsertEndChild(node);
  ele(doc, node, "cpu num", "4");
  ele(doc, node, "cpu freqx100", "240000");
  ele(doc, node, "hw info type", "1");
  ele(doc, p, "share audio", share_audio ? "1" : "0");
  ele(doc, p, "as profile", std::to_string(as_profile).c_str());
  ele(doc, p, "audio codec", codecs.c_str());
  return printed(doc);
}

// The printer escapes markup characters in the attribute, so the password must be passed as typed;
// escaping it beforehand would change what the receiver reads.
std::string client_authenticate(const std::string& password) {
  XMLDocument doc;
  protocol(doc, "authenticate")->SetAttribute("pwd", password.c_str());
  return printed(doc);
}

std::string client_bye() {
  XMLDocument doc;
  protocol(doc, "bye")->SetAttribute("reason", "");
  return printed(doc);
}

// The flags in the result tell which of its other fields were filled; for the remaining kinds only
// kind and text are set. An empty record keeps kind at 0xFF.
receiver_record parse_receiver_record(const uint8_t* data, size_t length) {
  receiver_record r;
  if (!data || length == 0) {
    r.text = "empty record";
    return r;
  }
  r.kind = data[0];
  const uint8_t* body = data + 1;
  // May be 0, in which case body points just past the data, so each case has to look at n before
  // it reads.
  const size_t n = length - 1;
  switch (r.kind) {
    case 0:
      if (n < 1) {
        r.text = "bind reply without its byte";
        return r;
      }
      r.bind_reply = true;
      r.bind_value = body[0];
      r.text = "bind: " + std::to_string(body[0]);
      return r;
    case 2:
      describe_rtcp(body, n, r);
      return r;
    case 4: {
      // The layout is one byte, two 16-bit numbers and one byte: 1, 0, 2, 0, 3, 1 prints as "1 2 3
      // 1".
      if (n < 6) {
        r.text = "channel request: short (" + std::to_string(n) + " bytes)";
        return r;
      }
      char line[96];
      std::snprintf(line, sizeof line, "channel request: %u %u %u %u", body[0],
                    unsigned(body[1]) << 8 | body[2], unsigned(body[3]) << 8 | body[4], body[5]);
      r.text = line;
      return r;
    }
    case 8:
      describe_pdu(body, n, r);
      return r;
    default:
      // Shows at most the first 16 bytes of the body, with dots when there are more.
      r.text = "record kind " + std::to_string(r.kind) + ": " + hex_of(body, n < 16 ? n : 16) +
               (n > 16 ? "..." : "");
      return r;
  }
}

// The array bound in the parameter is not enforced by the language: the caller must supply nine
// readable bytes. A 1000-byte RTP packet gives a record of 1010 bytes.
std::vector<uint8_t> media_record(uint8_t kind, const uint8_t qos_header[9], const uint8_t* rtp,
                                  size_t rtp_length) {
  std::vector<uint8_t> r;
  r.reserve(1 + 9 + rtp_length);
  r.push_back(kind);
  r.insert(r.end(), qos_header, qos_header + 9);
  r.insert(r.end(), rtp, rtp + rtp_length);
  return r;
}

std::vector<uint8_t> plain_record(uint8_t kind, const uint8_t* body, size_t length) {
  std::vector<uint8_t> r;
  r.reserve(1 + length);
  r.push_back(kind);
  r.insert(r.end(), body, body + length);
  return r;
}

// Returns an empty vector when the packet cannot be built, so callers have to test for that before
// sending.
std::vector<uint8_t> screen_rtp(uint32_t ssrc, uint16_t seq, uint32_t timestamp,
                                uint16_t frame_number, bool frame_start, bool frame_end,
                                uint32_t index, size_t payload_size) {
  Morvia::RtpFrameInfo info;
  info.frame_start = frame_start;
  info.frame_end = frame_end;
  // Frame 0 stands alone; any other frame names the one before it as its reference, so frame 30
  // refers to 29.
  info.independent = frame_number == 0;
  info.reference = true;
  info.frame_number = frame_number;
  info.ref_frame_number = frame_number ? uint16_t(frame_number - 1) : 0;
  uint8_t id3[16], id6[16];
  size_t id3_size = 0, id6_size = 0;
  Morvia::rtp_hdrext_write_id3(info, id3, &id3_size);
  Morvia::rtp_hdrext_write_id6(1920, 1080, id6, &id6_size);
  const uint8_t* elements[2] = {id3, id6};
  uint8_t block[40];
  size_t block_size = 0;
  Morvia::rtp_hdrext_build(block, sizeof block, elements, 2, &block_size);

  // The magic and the index need 8 bytes, so a smaller request is raised to that and the packet is
  // longer than asked.
  if (payload_size < 8) payload_size = 8;
  std::vector<uint8_t> payload;
  payload.reserve(payload_size);
  put32(payload, k_payload_magic);
  put32(payload, index);
  // The filler is the low byte of index * 7 + i: packet 1 has 15 at offset 8, and packet 2 has 22
  // there.
  for (size_t i = 8; i < payload_size; ++i) payload.push_back(uint8_t(index * 7 + i));

  Morvia::RtpHeaderRecord h;
  h.timestamp = timestamp;
  h.ssrc = ssrc;
  h.sequence = seq;
  // In this record the type fills the upper seven bits and the marker the lowest: 99 gives 0xC6,
  // or 0xC7 at a frame's end. On the wire the marker is the top bit instead.
  h.marker_type = uint8_t(k_screen_payload_type << 1 | (frame_end ? 1 : 0));
  std::vector<uint8_t> out(Morvia::kRtpFixedHeader + block_size + payload.size());
  size_t size = 0;
  if (!Morvia::rtp_build_packet(out.data(), h, out.size(), block_size ? block : nullptr,
                                payload.data(), payload.size(), &size))
    return {};
  out.resize(size);
  return out;
}

// Has no header extension and leaves the marker clear. The type must stay below 128, since it is
// shifted into the upper seven bits of a byte.
std::vector<uint8_t> audio_rtp(uint32_t ssrc, uint8_t payload_type, uint16_t seq,
                               uint32_t timestamp, const uint8_t* payload, size_t length) {
  Morvia::RtpHeaderRecord h;
  h.timestamp = timestamp;
  h.ssrc = ssrc;
  h.sequence = seq;
  h.marker_type = uint8_t(payload_type << 1);
  std::vector<uint8_t> out(Morvia::kRtpFixedHeader + length);
  size_t size = 0;
  if (!Morvia::rtp_build_packet(out.data(), h, out.size(), nullptr, payload, length, &size))
    return {};
  out.resize(size);
  return out;
}

std::vector<uint8_t> sender_report(uint32_t ssrc, uint64_t ntp, uint32_t rtp_timestamp,
                                   uint32_t packets, uint32_t octets) {
  Morvia::RtcpSenderInfo info;
  info.ntp = ntp;
  info.rtp_timestamp = rtp_timestamp;
  info.packet_count = packets;
  info.octet_count = octets;
  // Room to spare: a sender report without blocks takes 28 bytes, and the vector is cut to the
  // size written.
  std::vector<uint8_t> out(64);
  size_t size = 0;
  if (!Morvia::rtcp_build_sr(ssrc, info, nullptr, 0, out.data(), out.size(), &size)) return {};
  out.resize(size);
  return out;
}

namespace {

// Eight header bytes, then the coding byte, then the message, which therefore starts at offset 9.
// Both flag bits are set, so a message has to fit into one packet.
std::vector<uint8_t> cursor_packet(uint16_t seq, uint32_t timestamp,
                                   const std::vector<uint8_t>& message) {
  std::vector<uint8_t> p;
  p.push_back(0x30);  // first and last packet of its message
  p.push_back(0);
  put16(p, seq);
  put32(p, timestamp);
  p.push_back(0);  // not coded
  p.insert(p.end(), message.begin(), message.end());
  return p;
}

}  // namespace

std::vector<uint8_t> cursor_shape(uint16_t seq, uint32_t timestamp, uint32_t x, uint32_t y,
                                  uint32_t shape_id) {
  std::vector<uint8_t> m;
  m.push_back(2);
  // Ten 32-bit fields in a fixed order. The u suffixes matter: a braced list in a range-for needs
  // a single element type.
  for (uint32_t v : {x, y, shape_id, 32u, 32u, 0u, 0u, 32u, 32u, 4u}) put32(m, v);
  m.push_back(1);  // planes
  m.push_back(1);  // bits per pixel
  // A filled square: mask clear, every pixel drawn.
  put32(m, 128);
  // 32 x 32 pixels at one bit each are 1024 / 8 = 128 bytes. The length written just before must
  // change along with this count.
  m.insert(m.end(), 128, 0x00);
  put32(m, 128);
  m.insert(m.end(), 128, 0xFF);
  return cursor_packet(seq, timestamp, m);
}

// Carries only the shape's id and no picture: 13 bytes of message, 22 as a packet.
std::vector<uint8_t> cursor_position(uint16_t seq, uint32_t timestamp, uint32_t x, uint32_t y,
                                     uint32_t shape_id) {
  std::vector<uint8_t> m;
  m.push_back(3);
  for (uint32_t v : {x, y, shape_id}) put32(m, v);
  return cursor_packet(seq, timestamp, m);
}

// At least 8 payload bytes are required before the magic and index are read. On false *index is
// left untouched; index may be null when only the answer matters.
bool screen_payload_index(const uint8_t* rtp, size_t length, uint32_t* index) {
  const uint8_t* payload = Morvia::rtp_get_payload(length, rtp);
  const size_t n = Morvia::rtp_payload_length(length, rtp);
  if (!payload || n < 8 || get32(payload) != k_payload_magic) return false;
  if (index) *index = get32(payload + 4);
  return true;
}

}  // namespace bd_standin
