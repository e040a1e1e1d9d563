/*
 * Converts QoS packet headers, PDUs and their parameter tables to big-endian bytes and back. A
 * reader and a writer carry the cursor and a sticky first error, so bodies can issue a run of
 * calls and check once at the end. Decoding runs from decode_pdu through the header to a fresh
 * object from make_pdu, then its body and table; encoding runs from encode_to_msg through encode
 * in the same order. Each body's encode and decode must keep the same field order, and body_length
 * must never fall below what encode_body writes, since it sizes the message.
 */
#include "engine/channels/qos/qos_pdu.h"

#include <algorithm>
#include <cstring>

namespace wdn {

// ---- reader / writer ----

bool qos_reader_t::take(size_t n) {
  // After the first failure each read is refused, so a run of reads yields zeros and only the
  // final error check matters. Dropping left_ to 0 also makes left() report nothing more to read.
  if (error_ != r_ok) return false;
  if (left_ < n) {
    error_ = r_partial;
    left_ = 0;
    return false;
  }
  return true;
}

uint8_t qos_reader_t::u8() {
  // A short read consumes nothing and returns 0, which looks like a real zero; callers must
  // consult ok() before relying on the value.
  if (!take(1)) return 0;
  uint8_t v = p_[0];
  p_ += 1;
  left_ -= 1;
  return v;
}

uint16_t qos_reader_t::u16() {
  if (!take(2)) return 0;
  uint16_t v = uint16_t(p_[0] << 8 | p_[1]);
  p_ += 2;
  left_ -= 2;
  return v;
}

uint32_t qos_reader_t::u32() {
  if (!take(4)) return 0;
  uint32_t v = uint32_t(p_[0]) << 24 | uint32_t(p_[1]) << 16 | uint32_t(p_[2]) << 8 | p_[3];
  p_ += 4;
  left_ -= 4;
  return v;
}

uint64_t qos_reader_t::u64() {
  // Separate statements fix the order: the high half comes first on the wire. If only the low half
  // is missing, the result is still nonzero garbage with the error set.
  uint64_t hi = u32();
  uint64_t lo = u32();
  return hi << 32 | lo;
}

void qos_reader_t::bytes(void* dst, size_t n) {
  // On failure dst is left untouched, so callers that use the buffer regardless must initialise
  // it.
  if (!take(n)) return;
  if (n) std::memcpy(dst, p_, n);
  p_ += n;
  left_ -= n;
}

void qos_reader_t::skip(size_t n) {
  if (!take(n)) return;
  p_ += n;
  left_ -= n;
}

void qos_writer_t::bytes(const void* src, size_t n) {
  if (error_ != r_ok) return;
  // Written as a subtraction because n_ never exceeds cap_, whereas n_ + n could wrap for a huge
  // n. A write that does not fit stores nothing, not even its leading part.
  if (cap_ - n_ < n) {
    error_ = r_buffer_too_small;
    return;
  }
  if (n) {
    // A null source means n zero bytes; the dummy probe data uses this for filler without a
    // buffer.
    if (src)
      std::memcpy(p_ + n_, src, n);
    else
      std::memset(p_ + n_, 0, n);
  }
  n_ += n;
}

void qos_writer_t::u8(uint8_t v) { bytes(&v, 1); }

void qos_writer_t::u16(uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  bytes(b, 2);
}

void qos_writer_t::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  bytes(b, 4);
}

void qos_writer_t::u64(uint64_t v) {
  u32(uint32_t(v >> 32));
  u32(uint32_t(v));
}

// ---- packet header ----

bool qos_packet_header_t::parse(const uint8_t* d, size_t len) {
  // The length is checked before the first assignment, so a refused buffer leaves the fields as
  // they were.
  if (!d || len < wire_size) return false;
  byte0 = d[0];
  byte1 = d[1];
  seq = uint16_t(d[2] << 8 | d[3]);
  timestamp = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
  flags = d[8];
  return true;
}

void qos_packet_header_t::write(uint8_t o[wire_size]) const {
  o[0] = byte0;
  o[1] = byte1;
  o[2] = uint8_t(seq >> 8);
  o[3] = uint8_t(seq);
  o[4] = uint8_t(timestamp >> 24);
  o[5] = uint8_t(timestamp >> 16);
  o[6] = uint8_t(timestamp >> 8);
  o[7] = uint8_t(timestamp);
  o[8] = flags;
}

// ---- typed values and the table ----

namespace {
// Width in bytes of one item. The 0 for k_empty and unknown kinds is what the functions below test
// to recognise a value without a payload.
size_t width_of(dyna_para_t::kind_t k) {
  switch (k) {
    case dyna_para_t::k_u8:
      return 1;
    case dyna_para_t::k_u16:
      return 2;
    case dyna_para_t::k_u32:
      return 4;
    case dyna_para_t::k_u64:
      return 8;
    default:
      return 0;
  }
}

uint64_t mask_of(dyna_para_t::kind_t k) {
  size_t w = width_of(k);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case for eight bytes. For k_u16
  // the result is (1 << 16) - 1 = 0xFFFF.
  return w >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * w)) - 1;
}

void write_item(qos_writer_t& w, dyna_para_t::kind_t k, uint64_t v) {
  switch (k) {
    case dyna_para_t::k_u8:
      w.u8(uint8_t(v));
      break;
    case dyna_para_t::k_u16:
      w.u16(uint16_t(v));
      break;
    case dyna_para_t::k_u32:
      w.u32(uint32_t(v));
      break;
    case dyna_para_t::k_u64:
      w.u64(v);
      break;
    default:
      break;
  }
}

uint64_t read_item(qos_reader_t& r, dyna_para_t::kind_t k) {
  switch (k) {
    case dyna_para_t::k_u8:
      return r.u8();
    case dyna_para_t::k_u16:
      return r.u16();
    case dyna_para_t::k_u32:
      return r.u32();
    case dyna_para_t::k_u64:
      return r.u64();
    default:
      return 0;
  }
}

// Lets items() return a reference even when the kind does not match.
const std::vector<uint64_t> no_items;
}  // namespace

dyna_para_t dyna_para_t::scalar(kind_t kind, uint64_t v) {
  dyna_para_t p;
  if (width_of(kind) == 0) return p;
  p.kind_ = kind;
  // Masking keeps the stored value equal to what a decode gives back, so operator== holds across a
  // round trip: k_u8 with 0x1FF stores 0xFF.
  p.value_ = v & mask_of(kind);
  return p;
}

dyna_para_t dyna_para_t::array(kind_t kind, std::vector<uint64_t> items) {
  dyna_para_t p;
  // The wire count has 16 bits and a count of 0 denotes a scalar, so neither an empty array nor
  // one above 65535 items can be represented; both give the empty value.
  if (width_of(kind) == 0 || items.empty() || items.size() > 0xFFFF) return p;
  p.kind_ = kind;
  for (auto& v : items) v &= mask_of(kind);
  p.items_ = std::move(items);
  return p;
}

const std::vector<uint64_t>& dyna_para_t::items(kind_t kind) const {
  return kind == kind_ ? items_ : no_items;
}

size_t dyna_para_t::length() const {
  size_t w = width_of(kind_);
  if (w == 0) return 3;
  // One kind byte and two count bytes precede the payload: a k_u32 scalar takes 3 + 4 = 7 bytes,
  // an array of five k_u16 items 3 + 10 = 13.
  return items_.empty() ? 3 + w : 3 + w * items_.size();
}

void dyna_para_t::encode(qos_writer_t& w) const {
  w.u8(kind_);
  // For a scalar items_ is empty, so this writes 0, and decode reads that 0 as one value
  // following.
  w.u16(uint16_t(items_.size()));
  if (width_of(kind_) == 0) return;
  if (items_.empty()) {
    write_item(w, kind_, value_);
    return;
  }
  for (uint64_t v : items_) write_item(w, kind_, v);
}

void dyna_para_t::decode(qos_reader_t& r) {
  *this = dyna_para_t();
  uint8_t kind = r.u8();
  uint16_t n = r.u16();
  // Checked before the kind is looked at, because failed reads return 0 and would pass for a
  // genuine empty value.
  if (!r.ok()) return;
  size_t w = width_of(kind_t(kind));
  if (w == 0) return;  // unknown kinds carry nothing we can size; the payload stays unread
  if (n == 0) {
    uint64_t v = read_item(r, kind_t(kind));
    if (r.ok()) *this = scalar(kind_t(kind), v);
    return;
  }
  // Allocate only once the items are known to be there.
  if (!r.has(w * n)) {
    r.fail(r_partial);
    return;
  }
  std::vector<uint64_t> items(n);
  for (auto& v : items) v = read_item(r, kind_t(kind));
  *this = array(kind_t(kind), std::move(items));
}

dyna_para_t dyna_para_table_t::get(const std::string& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? dyna_para_t() : it->second;
}

size_t dyna_para_table_t::length() const {
  size_t n = 4;
  // Each entry costs a four-byte key length, the key and the value; the leading 4 is the entry
  // count.
  for (const auto& [k, v] : map_) n += 4 + k.size() + v.length();
  return n;
}

void dyna_para_table_t::encode(qos_writer_t& w) const {
  w.u32(uint32_t(map_.size()));
  for (const auto& [k, v] : map_) {
    w.u32(uint32_t(k.size()));
    w.bytes(k.data(), k.size());
    v.encode(w);
  }
}

void dyna_para_table_t::decode(qos_reader_t& r) {
  map_.clear();
  uint32_t count = r.u32();
  // Testing ok() on each round ends the loop at the first short read, so a count of 0xFFFFFFFF on
  // a small buffer does not run on.
  for (uint32_t i = 0; r.ok() && i < count; ++i) {
    uint32_t klen = r.u32();
    // The key length is compared with the bytes left before the string is allocated. If reading
    // the length itself failed, has() is false too and fail() keeps the earlier error.
    if (!r.has(klen)) {
      r.fail(r_partial);
      break;
    }
    std::string key(klen, '\0');
    r.bytes(key.data(), klen);
    dyna_para_t v;
    v.decode(r);
    // Only a completely read value is stored. After a failure the entries read before it remain in
    // the map.
    if (r.ok()) map_.emplace(std::move(key), std::move(v));
  }
}

// ---- PDU header and base ----

result_t decode_pdu_header(qos_reader_t& r, qos_pdu_head_t& head) {
  uint8_t first = r.u8();
  uint16_t type = first;
  // A set top bit announces a second type byte. Type 300 (0x012C) arrives as 0x81 0x2C and gives
  // (0x01 << 8) | 0x2C = 300.
  if (first & 0x80) type = uint16_t((first & 0x7F) << 8 | r.u8());
  uint8_t version = r.u8();
  // head is assigned only after both fields were read, so it keeps its old contents on failure.
  if (!r.ok()) return r.error();
  head.type = type;
  head.version = version;
  return r_ok;
}

size_t pdu_base_t::length(bool omit_header) const {
  return (omit_header ? 0 : header_length()) + body_length() + table_.length();
}

result_t pdu_base_t::encode(qos_writer_t& w, bool omit_header) const {
  if (!omit_header) {
    if (type_ < 128) {
      w.u8(uint8_t(type_));
    } else {
      // set_type caps the type at 0x7FFF, which leaves the top bit free as the marker. Type 200
      // (0xC8) goes out as 0x80 0xC8.
      w.u8(uint8_t(type_ >> 8 | 0x80));
      w.u8(uint8_t(type_));
    }
    w.u8(version_);
  }
  // A body may refuse with a limit error after bytes were already written, so the buffer's
  // contents count only when encode returns r_ok.
  result_t r = encode_body(w);
  if (r != r_ok) return r;
  table_.encode(w);
  return w.error();
}

// With header_read the caller has already consumed the header and must have set type and version,
// since the type can select the body layout and the version decides whether a table is read.
result_t pdu_base_t::decode(qos_reader_t& r, bool header_read) {
  if (!header_read) {
    qos_pdu_head_t head;
    result_t e = decode_pdu_header(r, head);
    if (e != r_ok) return e;
    set_type(head.type);
    version_ = head.version;
  }
  result_t e = decode_body(r);
  if (e != r_ok) return e;
  if (!r.ok()) return r.error();
  // The table is read only when the low five bits of the version are not all 0: version 1 has one,
  // version 0x20 ends after the body.
  if (version_ & 0x1F) table_.decode(r);
  return r.error();
}

msg_db_t* pdu_base_t::encode_to_msg() const {
  // Allocates for the upper bound, then commits only the bytes really written; report bodies in
  // particular are usually far below their bound. On success the message goes to the caller, on
  // failure it is released here.
  size_t bound = length(false);
  if (bound > 0xFFFFFF) return nullptr;
  msg_db_t* m = msg_db_t::create(uint32_t(bound));
  if (!m) return nullptr;
  qos_writer_t w(reinterpret_cast<uint8_t*>(m->wr_ptr()), m->block_space());
  if (encode(w, false) != r_ok || m->commit(uint32_t(w.size())) != r_ok) {
    m->release();
    return nullptr;
  }
  return m;
}

// ---- report entry ----

void recv_report_entry_t::encode(qos_writer_t& w) const {
  // The fixed part is 1 + 8 x 4 + 6 x 2 = 45 bytes, followed by the bitmap. decode reads the
  // fields in exactly this order.
  w.u8(kind);
  w.u32(duration);
  w.u32(bitrate);
  w.u32(expected);
  w.u32(lost);
  w.u32(queue_delay);
  w.u32(jitter);
  w.u32(last_timestamp);
  w.u32(idle_time);
  w.u16(recv_to_recv);
  w.u16(recv_to_lost);
  w.u16(lost_to_recv);
  w.u16(lost_to_lost);
  w.u16(bitmap_bits);
  w.u16(bitmap_len);
  w.bytes(bitmap, std::min<size_t>(bitmap_len, sizeof bitmap));
}

result_t recv_report_entry_t::decode(qos_reader_t& r, bool strict) {
  kind = r.u8();
  duration = r.u32();
  bitrate = r.u32();
  expected = r.u32();
  lost = r.u32();
  queue_delay = r.u32();
  jitter = r.u32();
  last_timestamp = r.u32();
  idle_time = r.u32();
  recv_to_recv = r.u16();
  recv_to_lost = r.u16();
  lost_to_recv = r.u16();
  lost_to_lost = r.u16();
  bitmap_bits = r.u16();
  uint16_t len = r.u16();
  if (!r.ok()) return r.error();
  // Refusing here leaves the fields above already overwritten, so an entry is usable only when
  // decode returned r_ok.
  if (strict && (len > max_bitmap_bytes || bitmap_bits > max_bitmap_bits)) return qos_limit_error;
  if (len <= max_bitmap_bytes) {
    bitmap_len = len;
    r.bytes(bitmap, len);
  } else {
    bitmap_len = 0;
  }
  // A bit count never claims more than the bytes it came with.
  if (bitmap_bits > 8u * bitmap_len) bitmap_bits = uint16_t(8u * bitmap_len);
  return r.error();
}

bool recv_report_entry_t::operator==(const recv_report_entry_t& o) const {
  // The bitmap comparison comes last because it needs equal lengths. It covers just the bytes in
  // use, so remains of an earlier, longer bitmap do not make two entries differ.
  return kind == o.kind && duration == o.duration && bitrate == o.bitrate &&
         expected == o.expected && lost == o.lost && queue_delay == o.queue_delay &&
         jitter == o.jitter && last_timestamp == o.last_timestamp && idle_time == o.idle_time &&
         recv_to_recv == o.recv_to_recv && recv_to_lost == o.recv_to_lost &&
         lost_to_recv == o.lost_to_recv && lost_to_lost == o.lost_to_lost &&
         bitmap_bits == o.bitmap_bits && bitmap_len == o.bitmap_len &&
         std::memcmp(bitmap, o.bitmap, std::min<size_t>(bitmap_len, sizeof bitmap)) == 0;
}

// ---- report PDUs ----

bool qos_recv_report_pdu_t::add(int p, uint8_t tag, uint8_t group_id, uint8_t stream_index,
                                const recv_report_entry_t& e) {
  if (p < 0 || p >= max_entries || (single() && p != 0)) return false;
  items_[p].tag = tag;
  items_[p].group_id = group_id;
  items_[p].stream_index = stream_index;
  items_[p].entry = e;
  // The count follows the last position written, not the number of calls: adding at 0, 1 and then
  // 0 again leaves 1. Fill positions in ascending order without gaps, or untouched default entries
  // are counted as well.
  n_ = p + 1;
  return true;
}

// Sized for a full bitmap whatever the entries hold: with 1399 bitmap bytes a tagged item needs 3
// + 45 + 1399 = 1447 bytes, within the 1451 allowed. Enlarging the entry means raising both
// constants.
size_t qos_recv_report_pdu_t::body_length() const { return single() ? 1450 : 1 + 1451 * n_; }

result_t qos_recv_report_pdu_t::encode_body(qos_writer_t& w) const {
  // The probe report has neither count nor tag on the wire; group, stream and entry follow
  // directly.
  if (single()) {
    w.u8(items_[0].group_id);
    w.u8(items_[0].stream_index);
    items_[0].entry.encode(w);
    return w.error();
  }
  w.u8(uint8_t(n_));
  for (int i = 0; i < n_; ++i) {
    const recv_report_entry_t& e = items_[i].entry;
    if (e.bitmap_len > recv_report_entry_t::max_bitmap_bytes ||
        e.bitmap_bits > recv_report_entry_t::max_bitmap_bits)
      return qos_limit_error;
    w.u8(items_[i].tag);
    w.u8(items_[i].group_id);
    w.u8(items_[i].stream_index);
    e.encode(w);
  }
  return w.error();
}

result_t qos_recv_report_pdu_t::decode_body(qos_reader_t& r) {
  if (single()) {
    items_[0].tag = 0;
    items_[0].group_id = r.u8();
    items_[0].stream_index = r.u8();
    result_t e = items_[0].entry.decode(r, false);
    n_ = r.ok() ? 1 : 0;
    return e;
  }
  uint8_t n = r.u8();
  if (!r.ok()) return r.error();
  if (n >= max_entries) return qos_limit_error;
  n_ = 0;
  for (int i = 0; i < n; ++i) {
    items_[i].tag = r.u8();
    items_[i].group_id = r.u8();
    items_[i].stream_index = r.u8();
    result_t e = items_[i].entry.decode(r, true);
    if (e != r_ok) return e;
    // Raised only after a complete entry, so after a failure count() covers just the entries that
    // were fully read.
    n_ = i + 1;
  }
  return r.error();
}

// ---- the small PDUs ----

result_t nack_t::encode_body(qos_writer_t& w) const {
  // Clipped exactly as in body_length, so the size bound holds: 600 numbers are sent as the first
  // 512, taking 3 + 2 x 512 = 1027 bytes.
  uint16_t n = uint16_t(std::min<size_t>(seqs_.size(), max_items));
  w.u8(stream_);
  w.u16(n);
  for (uint16_t i = 0; i < n; ++i) w.u16(seqs_[i]);
  return w.error();
}

result_t nack_t::decode_body(qos_reader_t& r) {
  stream_ = r.u8();
  uint16_t n = std::min(r.u16(), max_items);
  if (!r.ok()) return r.error();
  // Verifies the whole list before resizing, so a truncated message leaves the old numbers in
  // place.
  if (!r.has(2u * n)) return r_partial;
  seqs_.resize(n);
  for (auto& s : seqs_) s = r.u16();
  return r.error();
}

result_t qos_probe_end_pdu_t::encode_body(qos_writer_t& w) const {
  w.u8(group_id);
  w.u16(packets_sent);
  w.u16(cycle_bit);
  return w.error();
}

result_t qos_probe_end_pdu_t::decode_body(qos_reader_t& r) {
  group_id = r.u8();
  packets_sent = r.u16();
  cycle_bit = r.u16();
  return r.error();
}

result_t qos_probe_dummy_data_pdu_t::encode_body(qos_writer_t& w) const {
  uint8_t h[qos_packet_header_t::wire_size];
  header.write(h);
  w.bytes(h, sizeof h);
  w.u32(filler_len);
  // Copies from the borrowed filler, which must hold filler_len bytes and stay alive until
  // encoding ends.
  w.bytes(filler, filler_len);
  return w.error();
}

result_t qos_probe_dummy_data_pdu_t::decode_body(qos_reader_t& r) {
  uint8_t h[qos_packet_header_t::wire_size] = {};
  r.bytes(h, sizeof h);
  filler_len = r.u32();
  if (!r.ok()) return r.error();
  header.parse(h, sizeof h);
  // The filler is not kept, only its length; encoding the decoded object again would write that
  // many zeros.
  filler = nullptr;
  r.skip(filler_len);
  return r.error();
}

result_t qos_monitor_pdu_t::encode_body(qos_writer_t& w) const {
  w.u8(kind);
  w.u32(uint32_t(text.size()));
  w.bytes(text.data(), text.size());
  return w.error();
}

result_t qos_monitor_pdu_t::decode_body(qos_reader_t& r) {
  kind = r.u8();
  uint32_t n = r.u32();
  if (!r.ok()) return r.error();
  // Checked before the string is sized, so a large claimed length cannot trigger an allocation the
  // input does not back.
  if (!r.has(n)) return r_partial;
  text.assign(n, '\0');
  r.bytes(text.data(), n);
  return r.error();
}

namespace {
const char* bw_level_key(uint8_t stream_kind) {
  switch (stream_kind) {
    case qos_stream_audio:
      return "bw_level_audio";
    case qos_stream_screen:
      return "bw_level_ds";
    case qos_stream_video:
      return "bw_level_video";
    default:
      return nullptr;
  }
}
}  // namespace

bool qos_network_info_pdu_t::add(uint8_t stream_kind, uint32_t rate, uint32_t rtt, uint8_t grade,
                                 uint8_t bw_level) {
  if (stream_kind >= qos_stream_count) return false;
  items.push_back({stream_kind, rate, rtt, grade});
  // Stream kinds without a key lose their level without notice. Adding the same kind twice gives
  // two items but one table entry, holding the later level.
  if (const char* key = bw_level_key(stream_kind))
    table().set(key, dyna_para_t::scalar(dyna_para_t::k_u8, bw_level));
  return true;
}

uint8_t qos_network_info_pdu_t::bw_level(uint8_t stream_kind) const {
  const char* key = bw_level_key(stream_kind);
  if (!key) return 255;
  auto it = table().entries().find(key);
  if (it == table().entries().end()) return 255;
  // A nonzero count means an array, which is treated like a wrong kind.
  if (it->second.kind() != dyna_para_t::k_u8 || it->second.count() != 0) return 0;
  return uint8_t(it->second.get(dyna_para_t::k_u8));
}

result_t qos_network_info_pdu_t::encode_body(qos_writer_t& w) const {
  // add does not limit the number of items, so the limit of six takes effect here.
  if (items.size() > size_t(max_entries)) return qos_limit_error;
  w.u8(uint8_t(items.size()));
  for (const auto& i : items) {
    w.u8(i.stream_kind);
    w.u32(i.rate);
    w.u32(i.rtt);
    w.u8(i.grade);
  }
  return w.error();
}

result_t qos_network_info_pdu_t::decode_body(qos_reader_t& r) {
  uint8_t n = r.u8();
  if (!r.ok()) return r.error();
  if (n > max_entries) return qos_limit_error;
  // Cleared only once the count is accepted; a refused PDU keeps its previous items.
  items.clear();
  for (uint8_t k = 0; k < n && r.ok(); ++k) {
    item_t i;
    i.stream_kind = r.u8();
    i.rate = r.u32();
    i.rtt = r.u32();
    i.grade = r.u8();
    // Guards against storing an item whose later fields were cut off and read as 0.
    if (r.ok()) items.push_back(i);
  }
  return r.error();
}

result_t qos_set_remote_bw_pdu_t::encode_body(qos_writer_t& w) const {
  w.u8(stream_index);
  w.u32(bandwidth);
  return w.error();
}

result_t qos_set_remote_bw_pdu_t::decode_body(qos_reader_t& r) {
  stream_index = r.u8();
  bandwidth = r.u32();
  return r.error();
}

result_t qos_stream_byte_pdu_t::encode_body(qos_writer_t& w) const {
  w.u8(stream_index);
  w.u8(value);
  return w.error();
}

result_t qos_stream_byte_pdu_t::decode_body(qos_reader_t& r) {
  stream_index = r.u8();
  value = r.u8();
  return r.error();
}

std::unique_ptr<pdu_base_t> make_pdu(uint16_t type) {
  switch (type) {
    case qos_pdu_recv_report:
    case qos_pdu_probe_report:
      // The type is passed on because both reports share one class, which picks its layout by
      // type.
      return std::make_unique<qos_recv_report_pdu_t>(type);
    case qos_pdu_nack:
      return std::make_unique<nack_t>();
    case qos_pdu_probe_end:
      return std::make_unique<qos_probe_end_pdu_t>();
    case qos_pdu_probe_dummy:
      return std::make_unique<qos_probe_dummy_data_pdu_t>();
    case qos_pdu_monitor:
      return std::make_unique<qos_monitor_pdu_t>();
    case qos_pdu_network_info:
      return std::make_unique<qos_network_info_pdu_t>();
    case qos_pdu_set_remote_bw:
      return std::make_unique<qos_set_remote_bw_pdu_t>();
    case qos_pdu_retrans_info:
      return std::make_unique<qos_retrans_info_pdu_t>();
    case qos_pdu_receiver_capability:
      return std::make_unique<qos_receiver_capability_pdu_t>();
    default:
      return nullptr;
  }
}

std::unique_ptr<pdu_base_t> decode_pdu(const uint8_t* data, size_t len, result_t* err) {
  qos_reader_t r(data, len);
  qos_pdu_head_t head;
  result_t e = decode_pdu_header(r, head);
  std::unique_ptr<pdu_base_t> pdu;
  if (e == r_ok) {
    pdu = make_pdu(head.type);
    if (!pdu) {
      // An unknown type is reported as r_not_found, which callers can tell apart from truncated or
      // refused input.
      e = r_not_found;
    } else {
      // Must precede decode, which looks at the version to decide about the table; the type was
      // already set by make_pdu.
      pdu->set_version(head.version);
      e = pdu->decode(r, true);
      // A partly decoded object is never handed out. Bytes left over after a successful decode are
      // not treated as an error.
      if (e != r_ok) pdu.reset();
    }
  }
  if (err) *err = e;
  return pdu;
}

}  // namespace wdn
