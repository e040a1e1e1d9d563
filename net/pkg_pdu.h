#pragma once
// Units of the framed pkg session protocol: headers (1 byte on datagrams, type + u16
// length on streams), handshake request and response, keepalive, close.
#include <cstdint>
#include <string>

#include "net/net_base.h"

namespace wdn {

enum pdu_type : uint8_t {
  pdu_none = 0,
  pdu_request = 1,
  pdu_response = 2,
  pdu_keepalive = 3,
  pdu_keepalive_resp = 4,
  pdu_data = 5,
  pdu_empty = 6,
  pdu_close = 7,
};

// Largest body a stream header can carry.
constexpr uint32_t pdu_max_body = 0xFFFF;
constexpr uint32_t pdu_digest_len = 64;
constexpr uint32_t pdu_ext_len = 64;

class tp_pdu_base_t {
 public:
  virtual ~tp_pdu_base_t() = default;
  virtual int encode(msg_db_t* chain);
  virtual int decode(msg_db_t* chain);
  virtual bool has_header(uint32_t available) const { return available >= 1; }
  virtual bool is_complete(uint32_t) const { return true; }
  virtual uint32_t body_length(const msg_db_t* chain) const { return chain ? chain->length() : 0; }
  virtual uint32_t header_size() const { return 1; }
  virtual void init(uint8_t type, uint32_t) { m_type = type; }
  uint8_t type() const { return m_type; }

 protected:
  uint8_t m_type = 0;
};

class pdu_with_length_t : public tp_pdu_base_t {
 public:
  int encode(msg_db_t* chain) override;
  int decode(msg_db_t* chain) override;
  bool has_header(uint32_t available) const override { return available > 2; }
  bool is_complete(uint32_t available) const override { return available >= m_length; }
  uint32_t body_length(const msg_db_t*) const override { return m_length; }
  uint32_t header_size() const override { return 3; }
  void init(uint8_t type, uint32_t length) override {
    m_type = type;
    m_length = static_cast<uint16_t>(length);
  }
  uint16_t length() const { return m_length; }

 private:
  uint16_t m_length = 0;
};

// The 16 bytes of an identifier as two u64 halves (each read little-endian from memory).
struct uid_halves_t {
  uint64_t lo = 0, hi = 0;
  bool operator==(const uid_halves_t&) const = default;
  bool is_zero() const { return lo == 0 && hi == 0; }
  static uid_halves_t from_bytes(const uint8_t b[16]);
  void to_bytes(uint8_t b[16]) const;
};

// Handshake request, versions 1 to 3 (the V2 and V3 classes fix the version).
class pdu_request_t {
 public:
  explicit pdu_request_t(uint16_t version = 1) : m_version(version) {}
  virtual ~pdu_request_t() = default;

  // Writes the body, then appends a duplicate of outband (when given). The writer's error.
  int encode(msg_db_t* chain, const msg_db_t* outband);
  // Reads the body; consumed receives the bytes taken. 0 or the reader's error.
  int decode(msg_db_t* chain, uint32_t* consumed);
  uint32_t body_length() const;
  uint16_t min_version() const { return m_version >= 3 ? m_min_version : m_version; }
  uint16_t max_version() const { return m_version >= 3 ? m_max_version : m_version; }
  uint32_t retries() const { return m_version >= 2 ? m_retries : 0xFFFFFFFFu; }

  // SHA-512 over rand and mode (least significant byte first) around the uid's 16 bytes.
  static std::string make_digest(uint32_t rand, const uid_halves_t& uid, uint32_t mode);
  bool digest_ok() const;

  uint16_t m_version;
  uid_halves_t m_uid;
  uint32_t m_channel_id = 0;
  uint32_t m_mode = 0;
  uint32_t m_rand = 0;
  uint32_t m_ticks = 0;
  std::string m_digest;
  uint32_t m_retries = 0xFFFFFFFFu;
  uint16_t m_rlb_rcv_size = 64;
  uint16_t m_rlb_snd_size = 64;
  uint32_t m_alive_time = 30000;
  uint16_t m_min_version = 1;
  uint16_t m_max_version = 3;
  uint16_t m_ext_len = pdu_ext_len;
  uint8_t m_ext[pdu_ext_len] = {};
};

class pdu_request_V2_t : public pdu_request_t {
 public:
  pdu_request_V2_t() : pdu_request_t(2) {}
};

class pdu_request_V3_t : public pdu_request_t {
 public:
  pdu_request_V3_t() : pdu_request_t(3) {}
};

// Handshake response; the V3 form adds the reliable windows and the reserved block.
class pdu_response_t {
 public:
  explicit pdu_response_t(bool v3 = false) : m_v3(v3) {}
  virtual ~pdu_response_t() = default;

  int encode(msg_db_t* chain, uint32_t status);
  int decode(msg_db_t* chain, uint32_t* consumed);
  uint32_t body_length() const;
  bool is_v3() const { return m_v3; }

  bool m_v3;
  uint16_t m_version = 1;
  uid_halves_t m_uid;
  uint32_t m_channel_id = 0;
  uint32_t m_ticks = 0;
  uint32_t m_status = 0;
  std::string m_text;
  uint16_t m_rlb_rcv_size = 64;
  uint16_t m_rlb_snd_size = 64;
  uint16_t m_ext_len = pdu_ext_len;
  uint8_t m_ext[pdu_ext_len] = {};
};

class pdu_response_V3_t : public pdu_response_t {
 public:
  pdu_response_V3_t() : pdu_response_t(true) {}
};

struct pdu_keepalive_t {
  uint32_t m_seq = 0;
  uint32_t m_ticks = 0;
  uint32_t m_channel_id = 0;
  static constexpr uint32_t body_length() { return 12; }
  int decode(msg_db_t* chain);
};
using pdu_keepalive_resp_t = pdu_keepalive_t;

struct pdu_close_t {
  uint32_t m_reason = 0;
  static constexpr uint32_t body_length() { return 4; }
};

}  // namespace wdn
