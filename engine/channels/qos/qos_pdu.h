#pragma once
// QoS messages of the share link: the nine-byte packet header that precedes every screen and
// audio RTP packet, and the self-describing PDUs (type, version, body, keyed parameter table).
// All integers are big-endian. Readers and writers keep their first error; an encode or decode
// answers it (0 when all went well), or -1 where a body limit refuses the PDU.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"

namespace wdn {

// Streams of the QoS protocol: 0 to 6 are valid.
enum : uint8_t {
  qos_stream_audio = 1,
  qos_stream_screen = 2,
  qos_stream_video = 3,
  qos_stream_count = 7,
  qos_stream_invalid = 7,
};

enum : result_t { qos_limit_error = -1 };

// Bounds-checked big-endian reader over a flat buffer; the error sticks (r_partial).
class qos_reader_t {
 public:
  qos_reader_t(const uint8_t* data, size_t len) : p_(data), left_(data ? len : 0) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  void bytes(void* dst, size_t n);
  void skip(size_t n);
  bool has(size_t n) const { return error_ == r_ok && left_ >= n; }
  size_t left() const { return left_; }
  bool ok() const { return error_ == r_ok; }
  result_t error() const { return error_; }
  void fail(result_t e) {
    if (error_ == r_ok) error_ = e;
  }

 private:
  bool take(size_t n);
  const uint8_t* p_;
  size_t left_;
  result_t error_ = r_ok;
};

// Big-endian writer into a fixed buffer; running out of room sets r_buffer_too_small.
class qos_writer_t {
 public:
  qos_writer_t(uint8_t* data, size_t cap) : p_(data), cap_(data ? cap : 0) {}
  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void bytes(const void* src, size_t n);
  size_t size() const { return n_; }
  bool ok() const { return error_ == r_ok; }
  result_t error() const { return error_; }

 private:
  uint8_t* p_;
  size_t cap_;
  size_t n_ = 0;
  result_t error_ = r_ok;
};

// The nine bytes in front of each screen and audio packet on the link.
struct qos_packet_header_t {
  static constexpr size_t wire_size = 9;
  uint8_t byte0 = 0;  // group id (7-5), stream index (4-2), probe (1), filler (0)
  uint8_t byte1 = 0;  // sender above its RTT baseline (7), smoothed RTT in 32 ms units (6-0)
  uint16_t seq = 0;
  uint32_t timestamp = 0;  // the sender's millisecond tick
  uint8_t flags = 0;       // retransmission (0), loss-controlled (1)

  uint8_t group_id() const { return byte0 >> 5; }
  uint8_t stream_index() const { return (byte0 >> 2) & 7; }
  bool probe() const { return byte0 & 2; }
  bool filler() const { return byte0 & 1; }
  uint8_t rtt_units() const { return byte1 & 0x7F; }
  bool retransmission() const { return flags & 1; }
  bool loss_controlled() const { return flags & 2; }
  bool probe_cycle() const { return seq & 0x8000; }
  uint16_t probe_index() const { return seq & 0x7FFF; }
  // Stream 7 and group 7 are refused.
  bool valid() const { return stream_index() != qos_stream_invalid && byte0 < 224; }
  static uint8_t make_byte0(uint8_t group, uint8_t stream, bool probe, bool filler) {
    return uint8_t((group & 7) << 5 | (stream & 7) << 2 | (probe ? 2 : 0) | (filler ? 1 : 0));
  }

  // False when fewer than nine bytes are held.
  bool parse(const uint8_t* data, size_t len);
  void write(uint8_t out[wire_size]) const;
};

// One typed parameter: empty, or an 8/16/32/64-bit scalar or array.
class dyna_para_t {
 public:
  enum kind_t : uint8_t { k_empty = 0, k_u8 = 1, k_u16 = 2, k_u32 = 3, k_u64 = 4 };
  dyna_para_t() = default;
  static dyna_para_t scalar(kind_t kind, uint64_t v);
  // A zero count leaves the value empty.
  static dyna_para_t array(kind_t kind, std::vector<uint64_t> items);

  kind_t kind() const { return kind_; }
  uint16_t count() const { return uint16_t(items_.size()); }
  // 0 when the kind differs.
  uint64_t get(kind_t kind) const { return kind == kind_ && items_.empty() ? value_ : 0; }
  // Empty when the kind differs.
  const std::vector<uint64_t>& items(kind_t kind) const;

  size_t length() const;
  void encode(qos_writer_t& w) const;
  void decode(qos_reader_t& r);
  bool operator==(const dyna_para_t& o) const {
    return kind_ == o.kind_ && value_ == o.value_ && items_ == o.items_;
  }

 private:
  kind_t kind_ = k_empty;
  uint64_t value_ = 0;
  std::vector<uint64_t> items_;
};

// String-keyed parameters in byte-wise key order.
class dyna_para_table_t {
 public:
  size_t count() const { return map_.size(); }
  void set(const std::string& key, const dyna_para_t& v) { map_[key] = v; }
  // An empty value when absent.
  dyna_para_t get(const std::string& key) const;
  void remove(const std::string& key) { map_.erase(key); }
  const std::map<std::string, dyna_para_t>& entries() const { return map_; }

  size_t length() const;
  void encode(qos_writer_t& w) const;
  // The first of two equal keys wins.
  void decode(qos_reader_t& r);

 private:
  std::map<std::string, dyna_para_t> map_;
};

enum qos_pdu_type_t : uint16_t {
  qos_pdu_recv_report = 0,
  qos_pdu_probe_report = 1,
  qos_pdu_nack = 2,
  qos_pdu_probe_end = 50,
  qos_pdu_probe_dummy = 51,
  qos_pdu_monitor = 52,
  qos_pdu_network_info = 53,
  qos_pdu_set_remote_bw = 54,
  qos_pdu_retrans_info = 55,
  qos_pdu_receiver_capability = 56,
};

struct qos_pdu_head_t {
  uint16_t type = 0;
  uint8_t version = 1;
};

// Reads the 2- or 3-byte header.
result_t decode_pdu_header(qos_reader_t& r, qos_pdu_head_t& head);

class pdu_base_t {
 public:
  static constexpr uint8_t default_version = 1;
  explicit pdu_base_t(uint16_t type, uint8_t version = default_version) : version_(version) {
    set_type(type);
  }
  virtual ~pdu_base_t() = default;

  uint16_t type() const { return type_; }
  void set_type(uint16_t t) { type_ = t >= 0x8000 ? 0x7FFF : t; }
  uint8_t version() const { return version_; }
  void set_version(uint8_t v) { version_ = v; }
  dyna_para_table_t& table() { return table_; }
  const dyna_para_table_t& table() const { return table_; }

  // Upper bound of the encoded length.
  size_t length(bool omit_header) const;
  result_t encode(qos_writer_t& w, bool omit_header) const;
  result_t decode(qos_reader_t& r, bool header_read);
  // Encodes with its header into a fresh message; null when encoding fails.
  msg_db_t* encode_to_msg() const;

 protected:
  virtual size_t body_length() const = 0;
  virtual result_t encode_body(qos_writer_t& w) const = 0;
  virtual result_t decode_body(qos_reader_t& r) = 0;

 private:
  size_t header_length() const { return type_ < 128 ? 2 : 3; }
  uint16_t type_;
  uint8_t version_;
  dyna_para_table_t table_;
};

// Statistics of one stream over one report interval.
struct recv_report_entry_t {
  static constexpr uint16_t max_bitmap_bytes = 1399;
  static constexpr uint16_t max_bitmap_bits = 9999;
  uint8_t kind = 0;  // 0 stream interval, 1 probe
  uint32_t duration = 0;
  uint32_t bitrate = 0;
  uint32_t expected = 0;
  uint32_t lost = 0;
  uint32_t queue_delay = 0;
  uint32_t jitter = 0;
  uint32_t last_timestamp = 0;
  uint32_t idle_time = 0;
  uint16_t recv_to_recv = 0;
  uint16_t recv_to_lost = 0;
  uint16_t lost_to_recv = 0;
  uint16_t lost_to_lost = 0;
  uint16_t bitmap_bits = 0;
  uint16_t bitmap_len = 0;
  uint8_t bitmap[1400] = {};

  void encode(qos_writer_t& w) const;
  // strict: a bitmap of 1400 bytes or 10000 bits is refused (-1). Otherwise bytes beyond
  // the array are skipped. Either way the bit count never claims more than the bytes hold.
  result_t decode(qos_reader_t& r, bool strict);
  bool operator==(const recv_report_entry_t& o) const;
};

// Types 0 (one entry per stream, tagged) and 1 (a single untagged entry).
class qos_recv_report_pdu_t : public pdu_base_t {
 public:
  static constexpr int max_entries = 7;
  struct item_t {
    uint8_t tag = 0xAA;
    uint8_t group_id = 0;
    uint8_t stream_index = 0;
    recv_report_entry_t entry;
  };
  explicit qos_recv_report_pdu_t(uint16_t type = qos_pdu_recv_report) : pdu_base_t(type) {}
  // Stores at position p (0 to 6) and sets the count to p + 1.
  bool add(int p, uint8_t tag, uint8_t group_id, uint8_t stream_index,
           const recv_report_entry_t& e);
  int count() const { return n_; }
  const item_t& item(int i) const { return items_[i]; }
  item_t& item(int i) { return items_[i]; }

 protected:
  size_t body_length() const override;
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;

 private:
  bool single() const { return type() == qos_pdu_probe_report; }
  int n_ = 0;
  std::unique_ptr<item_t[]> items_ = std::make_unique<item_t[]>(max_entries);
};

// Missing sequence numbers of one stream; at most 512 go on the wire.
class nack_t : public pdu_base_t {
 public:
  static constexpr uint16_t max_items = 512;
  nack_t() : pdu_base_t(qos_pdu_nack) {}
  nack_t(uint8_t stream, std::vector<uint16_t> seqs)
      : pdu_base_t(qos_pdu_nack), stream_(stream), seqs_(std::move(seqs)) {}
  uint8_t stream_index() const { return stream_; }
  const std::vector<uint16_t>& seqs() const { return seqs_; }

 protected:
  size_t body_length() const override { return 3 + 2 * std::min<size_t>(seqs_.size(), 512); }
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;

 private:
  uint8_t stream_ = 0;
  std::vector<uint16_t> seqs_;
};

class qos_probe_end_pdu_t : public pdu_base_t {
 public:
  qos_probe_end_pdu_t() : pdu_base_t(qos_pdu_probe_end) {}
  qos_probe_end_pdu_t(uint8_t group, uint16_t sent, uint16_t cycle)
      : pdu_base_t(qos_pdu_probe_end), group_id(group), packets_sent(sent), cycle_bit(cycle) {}
  uint8_t group_id = 0;
  uint16_t packets_sent = 0;
  uint16_t cycle_bit = 0;

 protected:
  size_t body_length() const override { return 5; }
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;
};

// A probe packet carrying only filler; the filler is skipped on reading.
class qos_probe_dummy_data_pdu_t : public pdu_base_t {
 public:
  qos_probe_dummy_data_pdu_t() : pdu_base_t(qos_pdu_probe_dummy) {}
  qos_packet_header_t header;
  uint32_t filler_len = 0;
  const uint8_t* filler = nullptr;  // writer side, borrowed; zeros when null

 protected:
  size_t body_length() const override { return 13 + size_t(filler_len); }
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;
};

class qos_monitor_pdu_t : public pdu_base_t {
 public:
  qos_monitor_pdu_t() : pdu_base_t(qos_pdu_monitor) {}
  uint8_t kind = 0;
  std::string text;

 protected:
  size_t body_length() const override { return 5 + text.size(); }
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;
};

class qos_network_info_pdu_t : public pdu_base_t {
 public:
  static constexpr int max_entries = 6;
  struct item_t {
    uint8_t stream_kind = 0;
    uint32_t rate = 0;
    uint32_t rtt = 0;
    uint8_t grade = 255;
  };
  qos_network_info_pdu_t() : pdu_base_t(qos_pdu_network_info) {}
  // Kinds 0 to 6; for 1, 2 and 3 the trend level goes into the table.
  bool add(uint8_t stream_kind, uint32_t rate, uint32_t rtt, uint8_t grade, uint8_t bw_level);
  // 255 when the key or the table is absent, 0 for a value of another kind.
  uint8_t bw_level(uint8_t stream_kind) const;
  std::vector<item_t> items;

 protected:
  size_t body_length() const override { return 1 + 10 * items.size(); }
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;
};

class qos_set_remote_bw_pdu_t : public pdu_base_t {
 public:
  qos_set_remote_bw_pdu_t(uint8_t s = 0, uint32_t bw = 0)
      : pdu_base_t(qos_pdu_set_remote_bw), stream_index(s), bandwidth(bw) {}
  uint8_t stream_index;
  uint32_t bandwidth;

 protected:
  size_t body_length() const override { return 5; }
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;
};

// Types 55 (retransmission limit) and 56 (receiver capability): a stream and one byte.
class qos_stream_byte_pdu_t : public pdu_base_t {
 public:
  qos_stream_byte_pdu_t(uint16_t type, uint8_t s, uint8_t v)
      : pdu_base_t(type), stream_index(s), value(v) {}
  uint8_t stream_index;
  uint8_t value;

 protected:
  size_t body_length() const override { return 2; }
  result_t encode_body(qos_writer_t& w) const override;
  result_t decode_body(qos_reader_t& r) override;
};

class qos_retrans_info_pdu_t : public qos_stream_byte_pdu_t {
 public:
  qos_retrans_info_pdu_t(uint8_t s = 0, uint8_t limit = 0)
      : qos_stream_byte_pdu_t(qos_pdu_retrans_info, s, limit) {}
};

class qos_receiver_capability_pdu_t : public qos_stream_byte_pdu_t {
 public:
  qos_receiver_capability_pdu_t(uint8_t s = 0, uint8_t cap = 0)
      : qos_stream_byte_pdu_t(qos_pdu_receiver_capability, s, cap) {}
};

// An empty PDU object for a known type (reader side), null for any other type.
std::unique_ptr<pdu_base_t> make_pdu(uint16_t type);

// Reads a whole PDU: header, then body and table. Null with the error in *err on failure.
std::unique_ptr<pdu_base_t> decode_pdu(const uint8_t* data, size_t len, result_t* err);

}  // namespace wdn
