/*
 * Checks the byte layout of QoS packet headers and PDUs, and how the codec treats limits and
 * damaged input. encode() turns a PDU into bytes and round_trip() takes those bytes through
 * decode_pdu() and back, so the cases built on it need to compare just the fields of their own PDU
 * class. Other cases write the bytes by hand to reach input such as counts beyond a limit or
 * beyond the data present. An empty parameter table is a four-byte zero count, which explains the
 * 4 added to the expected sizes.
 */
#include "engine/channels/qos/qos_pdu.h"

#include <gtest/gtest.h>

#include <vector>

namespace wdn {
namespace {

using bytes = std::vector<uint8_t>;

// The buffer is sized by length(false) and then trimmed to what the writer holds, so a length()
// that comes out too small shows up as a failed encode. When expect is an error, the returned
// bytes are not a complete PDU.
bytes encode(const pdu_base_t& p, result_t expect = r_ok) {
  bytes out(p.length(false));
  qos_writer_t w(out.data(), out.size());
  EXPECT_EQ(p.encode(w, false), expect);
  out.resize(w.size());
  return out;
}

// Compares type, version and table here, then encodes the decoded object again, which also catches
// body fields that the caller does not compare. T is the class the decoder is expected to choose;
// the result is null if decoding fails or another class comes back, so callers test it before use.
template <class T>
std::unique_ptr<T> round_trip(const pdu_base_t& p) {
  bytes b = encode(p);
  // Starts at a value other than r_ok so that a decoder which leaves err untouched on success is
  // caught.
  result_t err = 99;
  auto d = decode_pdu(b.data(), b.size(), &err);
  EXPECT_EQ(err, r_ok);
  EXPECT_TRUE(d);
  if (!d) return nullptr;
  EXPECT_EQ(d->type(), p.type());
  EXPECT_EQ(d->version(), p.version());
  EXPECT_EQ(d->table().entries(), p.table().entries());
  // Re-encoding the decoded object gives the same bytes.
  EXPECT_EQ(encode(*d), b);
  return std::unique_ptr<T>(dynamic_cast<T*>(d.release()));
}

TEST(QosPacketHeader, DecodesFieldsOfTheFirstBytes) {
  // 0xB6 is 101 101 1 0 in bits: group 5, stream 5, probe set, filler clear. The sequence number
  // 0x8003 carries the probe cycle in its top bit and the probe index 3 below it. The timestamp is
  // big-endian, and the last 0x03 sets both the retransmission and the loss control flag.
  const uint8_t in[9] = {0xB6, 0x05, 0x80, 0x03, 0x01, 0x02, 0x03, 0x04, 0x03};
  qos_packet_header_t h;
  ASSERT_TRUE(h.parse(in, sizeof in));
  EXPECT_EQ(h.group_id(), 5);
  EXPECT_EQ(h.stream_index(), 5);
  EXPECT_TRUE(h.probe());
  EXPECT_FALSE(h.filler());
  EXPECT_EQ(h.rtt_units(), 5);  // 5 x 48 ms = 240 ms before a NACK is repeated
  EXPECT_TRUE(h.probe_cycle());
  EXPECT_EQ(h.probe_index(), 3);
  EXPECT_EQ(h.timestamp, 0x01020304u);
  EXPECT_TRUE(h.retransmission());
  EXPECT_TRUE(h.loss_controlled());
  EXPECT_TRUE(h.valid());
  uint8_t out[9];
  h.write(out);
  EXPECT_EQ(bytes(out, out + 9), bytes(in, in + 9));
  // The header is nine bytes, so eight must be refused.
  EXPECT_FALSE(h.parse(in, 8));

  // 0x1C holds stream 7 with group 0, 0xE0 holds group 7 with stream 0, and 0xFF has 7 in both.
  // Seven fits the three bits but is out of range in either field, while 6 is still accepted
  // below.
  for (uint8_t b0 : {uint8_t(0x1C), uint8_t(0xE0), uint8_t(0xFF)}) {
    h.byte0 = b0;
    EXPECT_FALSE(h.valid()) << int(b0);
  }
  h.byte0 = qos_packet_header_t::make_byte0(6, 6, false, true);
  EXPECT_TRUE(h.valid());
  EXPECT_EQ(h.group_id(), 6);
  EXPECT_EQ(h.stream_index(), 6);
}

TEST(QosPdu, HeaderTakesOneOrTwoTypeBytes) {
  // Types up to 127 take one byte. Larger ones take two, with the top bit of the first byte as the
  // marker and 15 bits of type behind it: 258 is 0x0102 and becomes 0x81 0x02. The version byte
  // follows in both forms.
  struct Case {
    uint16_t type;
    bytes head;
  } cases[] = {
      {127, {0x7F, 0x01}},
      {128, {0x80, 0x80, 0x01}},
      {258, {0x81, 0x02, 0x01}},
      {0x7FFF, {0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    qos_reader_t r(c.head.data(), c.head.size());
    qos_pdu_head_t h;
    ASSERT_EQ(decode_pdu_header(r, h), r_ok);
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.version, 1);
    // Writing: a body-less PDU of that type ends its header with the version.
    qos_set_remote_bw_pdu_t p;
    p.set_type(c.type);
    bytes b = encode(p);
    EXPECT_EQ(bytes(b.begin(), b.begin() + c.head.size()), c.head) << c.type;
    // The body of this class stays at 5 bytes whatever the type, and the empty table adds 4, so
    // type 258 gives 3 + 5 + 4 = 12.
    EXPECT_EQ(p.length(false), c.head.size() + 5 + 4);
  }
  qos_set_remote_bw_pdu_t p;
  // Two bytes hold at most 15 bits of type, so 0x8000 is clamped to the largest value; masking
  // would have turned it into type 0.
  p.set_type(0x8000);
  EXPECT_EQ(p.type(), 0x7FFF);

  // The set top bit promises a second type byte that is not there.
  const uint8_t cut[] = {0x81};
  qos_reader_t r(cut, 1);
  qos_pdu_head_t h;
  EXPECT_NE(decode_pdu_header(r, h), r_ok);
}

TEST(QosPdu, EveryTypeRoundTrips) {
  {
    qos_recv_report_pdu_t full(qos_pdu_recv_report);
    recv_report_entry_t e;
    e.duration = 300;
    e.bitrate = 123456;
    e.expected = 20;
    e.lost = 2;
    e.queue_delay = 7;
    e.jitter = 3;
    e.last_timestamp = 0xDEADBEEF;
    e.idle_time = 11;
    e.recv_to_recv = 16;
    e.recv_to_lost = 2;
    e.lost_to_recv = 2;
    // 20 bits need 3 bytes; the length and the bit count are separate fields and have to agree.
    e.bitmap_bits = 20;
    e.bitmap_len = 3;
    e.bitmap[0] = 0x12;
    e.bitmap[1] = 0x00;
    e.bitmap[2] = 0x40;
    full.add(0, 0xAA, 1, 1, e);
    // Changed between the two adds, so e matches the second entry alone, and that is the one
    // compared with it below.
    e.expected = 9;
    full.add(1, 0xAA, 2, 2, e);
    // Puts a value in the table so that the comparison in round_trip() covers more than an empty
    // one.
    full.table().set("z", dyna_para_t::scalar(dyna_para_t::k_u32, 9));
    auto d = round_trip<qos_recv_report_pdu_t>(full);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->count(), 2);
    EXPECT_EQ(d->item(1).stream_index, 2);
    EXPECT_EQ(d->item(1).tag, 0xAA);
    EXPECT_TRUE(d->item(1).entry == e);
  }
  {
    qos_recv_report_pdu_t single(qos_pdu_probe_report);
    recv_report_entry_t e;
    e.kind = 1;
    e.expected = 4;
    single.add(0, 0, 3, 2, e);
    auto d = round_trip<qos_recv_report_pdu_t>(single);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->item(0).group_id, 3);
    EXPECT_EQ(d->item(0).entry.expected, 4u);
  }
  {
    auto d = round_trip<nack_t>(nack_t(2, {1, 2, 65535}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->stream_index(), 2);
    EXPECT_EQ(d->seqs(), (std::vector<uint16_t>{1, 2, 65535}));
  }
  {
    auto d = round_trip<qos_probe_end_pdu_t>(qos_probe_end_pdu_t(4, 300, 1));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->group_id, 4);
    EXPECT_EQ(d->packets_sent, 300);
    EXPECT_EQ(d->cycle_bit, 1);
  }
  {
    qos_probe_dummy_data_pdu_t p;
    p.header.byte0 = qos_packet_header_t::make_byte0(1, 2, true, true);
    p.header.seq = 0x8005;
    p.header.timestamp = 77;
    uint8_t filler[5] = {1, 2, 3, 4, 5};
    // The PDU refers to this local array, which must stay alive until encode() has run.
    p.filler = filler;
    p.filler_len = 5;
    bytes b = encode(p);
    // Two bytes of head, 13 of fixed body, 5 of filler and 4 of empty table make 24.
    EXPECT_EQ(b.size(), 2u + 13 + 5 + 4);
    result_t err;
    auto d = decode_pdu(b.data(), b.size(), &err);
    ASSERT_EQ(err, r_ok);
    auto* q = dynamic_cast<qos_probe_dummy_data_pdu_t*>(d.get());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->header.seq, 0x8005);
    EXPECT_EQ(q->header.byte0, p.header.byte0);
    EXPECT_EQ(q->filler_len, 5u);
  }
  {
    qos_monitor_pdu_t p;
    p.kind = 24;
    p.text = "rtt 40 loss 0";
    auto d = round_trip<qos_monitor_pdu_t>(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text, p.text);
    EXPECT_EQ(d->kind, 24);
  }
  {
    qos_network_info_pdu_t p;
    EXPECT_TRUE(p.add(2, 2000000, 40, 4, 1));
    EXPECT_TRUE(p.add(1, 64000, 41, 5, 2));
    EXPECT_TRUE(p.add(5, 1, 2, 3, 0));
    // Stream kind 7 is out of range; the entry is refused and the list stays at three.
    EXPECT_FALSE(p.add(7, 1, 2, 3, 0));
    auto d = round_trip<qos_network_info_pdu_t>(p);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->items.size(), 3u);
    EXPECT_EQ(d->items[0].rate, 2000000u);
    EXPECT_EQ(d->items[1].grade, 5);
    EXPECT_EQ(d->bw_level(2), 1);
    EXPECT_EQ(d->bw_level(1), 2);
    // 255 stands for no level: kind 3 has no entry, and kind 5 was added with level 0.
    EXPECT_EQ(d->bw_level(3), 255);
    EXPECT_EQ(d->bw_level(5), 255);
    // The levels travel in the table under this key. A value of another kind there reads as 0 and
    // not as 255, in line with get(), which returns 0 when asked for the wrong kind.
    d->table().set("bw_level_ds", dyna_para_t::scalar(dyna_para_t::k_u16, 1));
    EXPECT_EQ(d->bw_level(2), 0);
  }
  {
    auto d = round_trip<qos_set_remote_bw_pdu_t>(qos_set_remote_bw_pdu_t(3, 512000));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bandwidth, 512000u);
  }
  {
    auto d = round_trip<qos_retrans_info_pdu_t>(qos_retrans_info_pdu_t(2, 7));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, 7);
    auto c = round_trip<qos_receiver_capability_pdu_t>(qos_receiver_capability_pdu_t(1, 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type(), qos_pdu_receiver_capability);
    EXPECT_EQ(c->stream_index, 1);
  }
}

TEST(QosPdu, BodyLimits) {
  // A NACK of 600 numbers goes out with 512.
  std::vector<uint16_t> many(600);
  for (int i = 0; i < 600; ++i) many[i] = uint16_t(i);
  bytes b = encode(nack_t(2, many));
  // Two bytes of head, 3 for stream and count, 1024 for the numbers and 4 for the table make 1033.
  // The count bytes checked next are 0x0200, which is 512, so the count written matches the
  // shortened list.
  EXPECT_EQ(b.size(), 2u + 3 + 2 * 512 + 4);
  EXPECT_EQ(b[3], 0x02);
  EXPECT_EQ(b[4], 0x00);

  // A full report whose second entry has a 1400-byte bitmap is refused whole.
  qos_recv_report_pdu_t full;
  recv_report_entry_t ok, big;
  big.bitmap_len = 1400;
  full.add(0, 0xAA, 0, 1, ok);
  full.add(1, 0xAA, 0, 2, big);
  encode(full, qos_limit_error);
  // A refused PDU yields no message at all, and senders must be ready for null.
  EXPECT_EQ(full.encode_to_msg(), nullptr);
  recv_report_entry_t bits;
  bits.bitmap_bits = 10000;
  bits.bitmap_len = 10;
  full.add(1, 0xAA, 0, 2, bits);
  encode(full, qos_limit_error);

  // Network information with seven entries: refused by writer and reader.
  qos_network_info_pdu_t info;
  // push_back goes past the checks in add(), so it is the writer's own limit that is met here.
  for (int i = 0; i < 7; ++i) info.items.push_back({uint8_t(i % 7), 1, 2, 3});
  encode(info, qos_limit_error);
  bytes seven = {53, 1, 7};
  for (int i = 0; i < 7; ++i) seven.insert(seven.end(), {0, 0, 0, 0, 1, 0, 0, 0, 2, 3});
  seven.insert(seven.end(), {0, 0, 0, 0});
  result_t err;
  EXPECT_EQ(decode_pdu(seven.data(), seven.size(), &err), nullptr);
  EXPECT_EQ(err, qos_limit_error);
}

TEST(QosPdu, ReadingClampsAndRefuses) {
  // Builds one report entry: 41 zero bytes of fixed fields, the bit count and byte count as
  // big-endian 16-bit values, then the bitmap. The claimed length and the bytes present are
  // separate arguments, so they can be made to differ.
  auto entry_bytes = [](uint16_t bits, uint16_t len, size_t present) {
    bytes b(1 + 8 * 4 + 4 * 2, 0);
    b.push_back(uint8_t(bits >> 8));
    b.push_back(uint8_t(bits));
    b.push_back(uint8_t(len >> 8));
    b.push_back(uint8_t(len));
    b.insert(b.end(), present, 0xFF);
    return b;
  };
  result_t err;
  // Single form: the bit count is cut to what the bytes hold.
  bytes single = {1, 1, 0, 2};
  bytes e = entry_bytes(9999, 2, 2);
  single.insert(single.end(), e.begin(), e.end());
  single.insert(single.end(), {0, 0, 0, 0});
  auto d = decode_pdu(single.data(), single.size(), &err);
  ASSERT_EQ(err, r_ok);
  auto* rep = dynamic_cast<qos_recv_report_pdu_t*>(d.get());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->item(0).entry.bitmap_bits, 16);

  // Full form: a bitmap of 1400 bytes, 10000 bits or 7 entries is refused.
  for (auto [n, bits, len] :
       {std::tuple{1, 10000, 1250}, std::tuple{1, 8, 1400}, std::tuple{7, 0, 0}}) {
    // With n = 7 just one entry follows the count. Getting the limit error and not r_partial shows
    // that the count is checked before the entries are read.
    bytes full = {0, 1, uint8_t(n), 0xAA, 0, 1};
    bytes en = entry_bytes(uint16_t(bits), uint16_t(len), len);
    full.insert(full.end(), en.begin(), en.end());
    EXPECT_EQ(decode_pdu(full.data(), full.size(), &err), nullptr);
    EXPECT_EQ(err, qos_limit_error) << n << " " << bits << " " << len;
  }

  // A NACK claiming more numbers than it holds fails without reading past the end.
  bytes nack = {2, 1, 2, 0xFF, 0xFF, 0, 1};
  // The count claims 65535 numbers and a single one follows.
  EXPECT_EQ(decode_pdu(nack.data(), nack.size(), &err), nullptr);
  EXPECT_EQ(err, r_partial);

  // Unknown type.
  bytes unknown = {99, 1};
  EXPECT_EQ(decode_pdu(unknown.data(), unknown.size(), &err), nullptr);
  EXPECT_NE(err, r_ok);
}

TEST(QosPdu, VersionZeroLeavesTheTableUnread) {
  qos_retrans_info_pdu_t p(1, 3);
  p.set_version(0xE0);  // high bits carried, version number 0
  bytes b = encode(p);
  // The writer adds a table even for version number 0. Its four bytes give way to one byte that is
  // too short to be a table count, so success shows that the reader did not look for one.
  for (int i = 0; i < 4; ++i) b.pop_back();  // the empty table
  b.push_back(0xEE);                         // not a table
  result_t err;
  auto d = decode_pdu(b.data(), b.size(), &err);
  ASSERT_EQ(err, r_ok);
  EXPECT_EQ(d->version(), 0xE0);
  EXPECT_EQ(d->table().count(), 0u);
}

TEST(QosParaTable, KeysInOrderKindsAndBadValues) {
  qos_retrans_info_pdu_t p(1, 3);
  // Scalars are cut to the width of their kind, so 0x1FF is stored as 0xFF. The keys are set out
  // of order on purpose, and the encoded table must list them sorted.
  p.table().set("b", dyna_para_t::scalar(dyna_para_t::k_u8, 0x1FF));
  p.table().set("a", dyna_para_t::array(dyna_para_t::k_u16, {1, 2, 3}));
  p.table().set("c", dyna_para_t::scalar(dyna_para_t::k_u64, 0x0102030405060708ull));
  p.table().set("d", dyna_para_t::array(dyna_para_t::k_u32, {}));
  EXPECT_EQ(p.table().get("d").kind(), dyna_para_t::k_empty);
  EXPECT_EQ(p.table().get("b").get(dyna_para_t::k_u8), 0xFFu);
  EXPECT_EQ(p.table().get("b").get(dyna_para_t::k_u16), 0u);
  // A missing key reads as an empty value and is not an error.
  EXPECT_TRUE(p.table().get("x").items(dyna_para_t::k_u8).empty());
  bytes b = encode(p);
  // After the table count, each entry has a 32-bit key length, the key, a kind byte, a 16-bit
  // array count and the payload. A count of 0 marks a scalar, so "b" carries one byte after it,
  // while "a" has count 3 and six bytes.
  const bytes expect_table = {0, 0, 0, 4,                                           // count
                              0, 0, 0, 1, 'a', 2, 0, 3, 0,    1, 0, 2, 0, 3,        // a
                              0, 0, 0, 1, 'b', 1, 0, 0, 0xFF,                       // b
                              0, 0, 0, 1, 'c', 4, 0, 0, 1,    2, 3, 4, 5, 6, 7, 8,  // c
                              0, 0, 0, 1, 'd', 0, 0, 0};                            // d
  EXPECT_EQ(bytes(b.begin() + 4, b.end()), expect_table);
  EXPECT_EQ(p.length(false), b.size());
  round_trip<qos_retrans_info_pdu_t>(p);

  // A value of kind 7 is stored empty with its payload left unread; a repeated key keeps the
  // first value.
  bytes in = {55, 1, 1, 3,   0, 0, 0, 3, 0, 0, 0, 1, 'k', 7, 0, 0, 0,
              0,  0, 1, 'a', 1, 0, 0, 5, 0, 0, 0, 1, 'a', 1, 0, 0, 6};
  result_t err;
  auto d = decode_pdu(in.data(), in.size(), &err);
  ASSERT_EQ(err, r_ok);
  EXPECT_EQ(d->table().count(), 2u);
  EXPECT_EQ(d->table().get("k").kind(), dyna_para_t::k_empty);
  EXPECT_EQ(d->table().get("a").get(dyna_para_t::k_u8), 5u);

  // An array count beyond the bytes held is an error, not an allocation.
  bytes huge = {55, 1, 1, 3, 0, 0, 0, 1, 0, 0, 0, 1, 'a', 4, 0xFF, 0xFF, 1, 2};
  // 0xFFFF values of 8 bytes would take 524280 bytes, and two are present.
  EXPECT_EQ(decode_pdu(huge.data(), huge.size(), &err), nullptr);
  EXPECT_EQ(err, r_partial);
}

TEST(QosPdu, EncodeToMessageAndShortBuffers) {
  nack_t n(3, {7, 8});
  msg_db_t* m = n.encode_to_msg();
  ASSERT_TRUE(m);
  bytes flat(m->length());
  m->read(flat.data(), uint32_t(flat.size()), nullptr, false);
  EXPECT_EQ(flat, encode(n));
  // The message from encode_to_msg() belongs to the caller, who has to release it.
  m->release();

  // Every truncation of a valid PDU is refused.
  bytes full = encode(nack_t(3, {7, 8}));
  // The PDU is 13 bytes long. Cuts at 9 to 12 leave the numbers whole and lose all or part of the
  // empty table's count, which is required too.
  for (size_t k = 0; k < full.size(); ++k) {
    result_t err = r_ok;
    EXPECT_EQ(decode_pdu(full.data(), k, &err), nullptr) << k;
    EXPECT_NE(err, r_ok);
  }
  // A writer out of room reports it.
  uint8_t small[4];
  qos_writer_t w(small, sizeof small);
  EXPECT_EQ(n.encode(w, false), r_buffer_too_small);
}

}  // namespace
}  // namespace wdn
