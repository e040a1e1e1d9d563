#include "engine/channels/qos/qos_receiver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "engine/channels/qos/loss_control.h"

namespace wdn {
namespace {

using seqs = std::vector<uint16_t>;
using bytes = std::vector<uint8_t>;

struct Sent {
  uint8_t priority;
  uint8_t stream;
  std::unique_ptr<pdu_base_t> pdu;
};

class RecordingSink : public qos_receiver_sink_it {
 public:
  result_t on_command(uint8_t stream, const qos_command_block_t* b) override {
    EXPECT_EQ(b->kind, qos_cmd_stream_status);
    EXPECT_EQ(b->length, 60u);
    statuses.push_back({stream, *static_cast<const stream_status_t*>(b->data)});
    return 0;
  }
  result_t send_pdu(uint8_t priority, uint8_t stream, msg_db_t* m) override {
    bytes flat(m->length());
    m->read(flat.data(), uint32_t(flat.size()));
    m->release();
    result_t err = 0;
    auto pdu = decode_pdu(flat.data(), flat.size(), &err);
    EXPECT_EQ(err, r_ok);
    sent.push_back({priority, stream, std::move(pdu)});
    return 0;
  }
  result_t on_loss_alarm(uint8_t stream, uint32_t digits) override {
    alarms.push_back({stream, digits});
    return 0;
  }
  std::vector<Sent> of_type(uint16_t type) {
    std::vector<Sent> out;
    for (auto& s : sent)
      if (s.pdu && s.pdu->type() == type) out.push_back({s.priority, s.stream, nullptr});
    return out;
  }
  template <class T>
  std::vector<const T*> pdus(uint16_t type) const {
    std::vector<const T*> out;
    for (auto& s : sent)
      if (s.pdu && s.pdu->type() == type) out.push_back(dynamic_cast<const T*>(s.pdu.get()));
    return out;
  }
  std::vector<std::pair<uint8_t, stream_status_t>> statuses;
  std::vector<Sent> sent;
  std::vector<std::pair<uint8_t, uint32_t>> alarms;
};

msg_db_t* sized_packet(uint16_t seq, uint32_t size = 100) {
  msg_db_t* m = msg_db_t::create(size);
  bytes b(size, 0);
  b[0] = uint8_t(seq >> 8);
  b[1] = uint8_t(seq);
  m->write(b.data(), size);
  return m;
}

uint16_t receiver_seq_of(const msg_db_t* m) {
  auto* p = reinterpret_cast<const uint8_t*>(m->rd_ptr());
  return uint16_t(p[0] << 8 | p[1]);
}

struct Fixture {
  Fixture() { CreateQosReceiver(&sink, &rx); }
  ~Fixture() { DestroyQosObject(rx); }

  // Returns the result; delivered collects what the channel would receive.
  result_t feed(uint32_t now, uint8_t stream, uint16_t seq, uint8_t flags = 0, uint8_t group = 0,
                bool probe = false, uint8_t byte1 = 0) {
    qos_packet_header_t h;
    h.byte0 = qos_packet_header_t::make_byte0(group, stream, probe, false);
    h.byte1 = byte1;
    h.seq = seq;
    h.timestamp = now;
    h.flags = flags;
    msg_db_t* m = sized_packet(seq);
    uint8_t drop = 7;
    uint16_t count = 0;
    msg_db_t* const* list = nullptr;
    result_t r = rx->on_packet(now, h, m, drop, count, list, 0);
    EXPECT_TRUE(drop == 0 || drop == 255);
    if (drop == 0) delivered.push_back(seq);
    for (uint16_t i = 0; i < count; ++i) delivered.push_back(receiver_seq_of(list[i]));
    m->release();
    return r;
  }
  result_t pdu(uint32_t now, const pdu_base_t& p) {
    bytes b(p.length(false));
    qos_writer_t w(b.data(), b.size());
    EXPECT_EQ(p.encode(w, false), r_ok);
    return rx->on_pdu(now, b.data(), w.size());
  }

  RecordingSink sink;
  qos_receiver_it* rx = nullptr;
  seqs delivered;
};

TEST(QosReceiver, RefusesInvalidHeaders) {
  Fixture f;
  for (uint8_t b0 : {uint8_t(0x1C), uint8_t(0xE0)}) {
    qos_packet_header_t h;
    h.byte0 = b0;
    uint8_t drop;
    uint16_t count;
    msg_db_t* const* list;
    EXPECT_EQ(f.rx->on_packet(0, h, nullptr, drop, count, list, 10), -1);
    EXPECT_EQ(f.rx->account_packet(0, h, 10), -1);
  }
  EXPECT_EQ(f.rx->on_pdu(0, nullptr, 0), -1);
  const uint8_t cut[] = {53, 1, 1, 2};
  EXPECT_NE(f.rx->on_pdu(0, cut, sizeof cut), 0);
  const uint8_t unknown[] = {99, 1};
  EXPECT_EQ(f.rx->on_pdu(0, unknown, sizeof unknown), 0);
  qos_command_block_t b;
  EXPECT_EQ(f.rx->set_param(0, nullptr), -1);
  EXPECT_EQ(f.rx->set_param(0, &b), -1);
}

TEST(QosReceiver, AudioDuplicatesByLowByte) {
  Fixture f;
  f.feed(0, 1, 0);    // a first packet numbered 0 is delivered
  f.feed(1, 1, 0);    // the same again is not
  f.feed(2, 1, 256);  // same low byte, another number
  f.feed(3, 1, 256);
  f.feed(4, 1, 1);
  EXPECT_EQ(f.delivered, (seqs{0, 256, 1}));
}

TEST(QosReceiver, FullReportsPerStreamWithLossBitmap) {
  Fixture f;
  // Screen: 0 to 20 without 5 and 6; audio: 0 to 3. The packet at 1300 closes the interval.
  for (uint16_t s = 0; s <= 20; ++s) {
    if (s == 5 || s == 6) continue;
    if (s < 4) f.feed(1000 + 15 * s, 1, s);
    f.feed(1000 + 15 * s, 2, s, 0, 3);
  }
  auto reports = f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_recv_report);
  ASSERT_EQ(reports.size(), 1u);
  const auto& rep = *reports[0];
  ASSERT_EQ(rep.count(), 2);
  EXPECT_EQ(rep.item(0).stream_index, 1);
  EXPECT_EQ(rep.item(1).stream_index, 2);
  EXPECT_EQ(rep.item(0).tag, 0xAA);
  EXPECT_EQ(rep.item(1).tag, 0xAA);
  EXPECT_EQ(rep.item(1).group_id, 3);
  const recv_report_entry_t& e = rep.item(1).entry;
  EXPECT_EQ(e.kind, 0);
  EXPECT_EQ(e.expected, 21u);
  EXPECT_EQ(e.lost, 2u);
  EXPECT_EQ(e.recv_to_lost, 1);
  EXPECT_EQ(e.lost_to_lost, 1);
  EXPECT_EQ(e.lost_to_recv, 1);
  EXPECT_EQ(e.recv_to_recv, 18);
  EXPECT_EQ(e.bitmap_bits, 21);
  ASSERT_EQ(e.bitmap_len, 3);
  EXPECT_EQ(e.bitmap[0], 0x06);
  EXPECT_EQ(e.bitmap[1], 0x00);
  EXPECT_EQ(e.duration, 300u);
  EXPECT_EQ(e.bitrate, 19u * 100 * 8000 / 300);
  // The screen report's creation restarted every report, audio's first packet with it.
  EXPECT_EQ(rep.item(0).entry.expected, 3u);
  EXPECT_EQ(rep.item(0).entry.lost, 0u);
  // The first report with audio is preceded by one capability PDU, later ones are not.
  auto caps = f.sink.pdus<qos_receiver_capability_pdu_t>(qos_pdu_receiver_capability);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0]->stream_index, 1);
  EXPECT_EQ(caps[0]->value, 1);
  EXPECT_EQ(f.sink.sent[0].pdu->type(), qos_pdu_receiver_capability);
  EXPECT_EQ(f.sink.sent[0].priority, 1);
  EXPECT_EQ(f.sink.sent[1].priority, 2);
  EXPECT_EQ(f.sink.sent[1].stream, 2);

  f.feed(1400, 1, 4);
  f.feed(1650, 1, 5);
  EXPECT_EQ(f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_recv_report).size(), 2u);
  EXPECT_EQ(f.sink.pdus<qos_receiver_capability_pdu_t>(qos_pdu_receiver_capability).size(), 1u);
}

TEST(QosReceiver, LossControlledScreenInOrderWithNacks) {
  Fixture f;
  const uint8_t lc = 2;
  for (uint16_t s : {10, 11, 13}) f.feed(0, 2, s, lc);
  EXPECT_EQ(f.delivered, (seqs{10, 11}));
  f.feed(1, 2, 12, lc);
  EXPECT_EQ(f.delivered, (seqs{10, 11, 12, 13}));

  // Across the wrap: 65535 and 0 are asked for and arrive as retransmissions.
  Fixture w;
  for (uint16_t s : {65533, 65534, 1, 2, 3}) w.feed(10, 2, s, lc);
  auto nacks = w.sink.pdus<nack_t>(qos_pdu_nack);
  ASSERT_EQ(nacks.size(), 2u);
  EXPECT_EQ(nacks[0]->seqs(), seqs{65535});
  EXPECT_EQ(nacks[1]->seqs(), seqs{0});
  EXPECT_EQ(nacks[0]->stream_index(), 2);
  EXPECT_EQ(w.sink.sent.back().priority, 2);
  w.rx->on_tick(500);  // repeats, listing both
  nacks = w.sink.pdus<nack_t>(qos_pdu_nack);
  ASSERT_EQ(nacks.size(), 3u);
  EXPECT_EQ(nacks[2]->seqs(), (seqs{65535, 0}));
  w.feed(510, 2, 0, lc | 1);
  w.feed(520, 2, 65535, lc | 1);
  EXPECT_EQ(w.delivered, (seqs{65533, 65534, 65535, 0, 1, 2, 3}));
}

TEST(QosReceiver, RetransmissionsAreNotCounted) {
  Fixture f;
  const uint8_t lc = 2;
  for (uint16_t s : {0, 1, 3, 4, 5}) f.feed(1000 + s, 2, s, lc);
  f.feed(1010, 2, 2, lc | 1);  // delivered, but not in the statistics
  f.feed(1300, 2, 6, lc);
  auto reports = f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_recv_report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(f.delivered, (seqs{0, 1, 2, 3, 4, 5, 6}));
  const recv_report_entry_t& e = reports[0]->item(0).entry;
  EXPECT_EQ(e.expected, 7u);
  EXPECT_EQ(e.lost, 1u);
  EXPECT_EQ(e.bitmap_bits, 7);
  EXPECT_EQ(e.bitmap[0], 0x20);  // only the second sequence: its flags start at bit 0
}

TEST(QosReceiver, RetransmissionLimitFromTheSender) {
  struct Case {
    std::vector<uint8_t> before, after;  // limit PDUs before the first packet and after
    size_t nacks_after_tick;
  } cases[] = {
      {{}, {}, 2},    // stream 2 starts with 3 attempts: a repeat at the tick
      {{1}, {}, 1},   // one attempt: given up at the tick, no repeat
      {{11}, {}, 2},  // out of range: ignored
      {{1}, {0}, 1},  // 0 leaves an existing loss control as it is
      {{}, {1}, 1},   // a value from 1 to 10 reaches an existing loss control at once
  };
  for (const auto& c : cases) {
    Fixture f;
    for (uint8_t v : c.before) f.pdu(0, qos_retrans_info_pdu_t(2, v));
    for (uint16_t s : {10, 12, 13, 14}) f.feed(0, 2, s, 2);
    for (uint8_t v : c.after) f.pdu(0, qos_retrans_info_pdu_t(2, v));
    f.rx->on_tick(1000);
    EXPECT_EQ(f.sink.pdus<nack_t>(qos_pdu_nack).size(), c.nacks_after_tick);
  }
}

TEST(QosReceiver, ProbeReports) {
  for (uint16_t n : {3, 4}) {
    Fixture f;
    for (uint16_t i = 0; i < n; ++i) f.feed(100 + i, 2, uint16_t(0x8000 | i), 0, 4, true);
    EXPECT_EQ(f.pdu(110, qos_probe_end_pdu_t(4, n, 1)), 0);
    auto singles = f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_probe_report);
    if (n == 3) {
      EXPECT_TRUE(singles.empty());
      continue;
    }
    ASSERT_EQ(singles.size(), 1u);
    EXPECT_EQ(singles[0]->item(0).group_id, 4);
    EXPECT_EQ(singles[0]->item(0).stream_index, 2);
    EXPECT_EQ(singles[0]->item(0).entry.kind, 1);
    EXPECT_EQ(singles[0]->item(0).entry.expected, 4u);
    EXPECT_EQ(f.sink.sent.back().priority, 1);

    // A late packet of the finished cycle is ignored; the other cycle starts afresh.
    f.feed(120, 2, 0x8004, 0, 4, true);
    f.pdu(130, qos_probe_end_pdu_t(4, 5, 1));
    EXPECT_EQ(f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_probe_report).size(), 1u);
    for (uint16_t i = 0; i < 5; ++i) f.feed(140 + i, 2, i, 0, 4, true);
    f.pdu(150, qos_probe_end_pdu_t(4, 5, 0));
    singles = f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_probe_report);
    ASSERT_EQ(singles.size(), 2u);
    EXPECT_EQ(singles[1]->item(0).entry.expected, 5u);
  }
  // Filler packets arrive as PDUs and count like probe packets.
  Fixture f;
  for (uint16_t i = 0; i < 4; ++i) {
    qos_probe_dummy_data_pdu_t d;
    d.header.byte0 = qos_packet_header_t::make_byte0(2, 3, true, true);
    d.header.seq = i;
    d.filler_len = 50;
    EXPECT_EQ(f.pdu(100 + i, d), 0);
  }
  f.pdu(110, qos_probe_end_pdu_t(2, 4, 0));
  auto singles = f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_probe_report);
  ASSERT_EQ(singles.size(), 1u);
  EXPECT_EQ(singles[0]->item(0).stream_index, 3);
}

TEST(QosReceiver, StatusCycleCarriesNetworkInfoAndLevels) {
  Fixture f;
  f.feed(0, 2, 0);
  qos_network_info_pdu_t info;
  info.add(2, 1500000, 35, 4, 1);
  info.add(3, 1, 1, 0, 0);  // no report for stream 3: not counted in the lowest level
  EXPECT_EQ(f.pdu(10, info), 0);
  // Regular traffic for a little over 5 s with two of every three packets missing.
  uint16_t seq = 3;
  for (uint32_t t = 20; t <= 5100; t += 20, seq = uint16_t(seq + 3)) f.feed(t, 2, seq);
  ASSERT_EQ(f.sink.statuses.size(), 1u);
  const auto& [stream, s] = f.sink.statuses[0];
  EXPECT_EQ(stream, 2);
  EXPECT_EQ(s.sender_rate, 1500000u);
  EXPECT_EQ(s.sender_rtt, 35u);
  EXPECT_EQ(s.bw_level, 1);
  EXPECT_EQ(s.level, 0);  // more than half lost: graded down
  EXPECT_EQ(s.lowest_level, 0);
  EXPECT_GT(s.cycle_loss, 600u);
  EXPECT_LT(s.cycle_loss, 700u);
  EXPECT_GT(s.total_expected, 400u);
  EXPECT_TRUE(f.sink.alarms.empty());  // the alarm is switched off by default
}

TEST(QosReceiver, LossAlarmWhenSwitchedOn) {
  Fixture f;
  f.rx->reset_stream(2, 0, 0);  // alarm scoring on for stream 2
  // Two of every three packets missing, for three 5-second cycles: 2 points a cycle.
  uint16_t seq = 0;
  for (uint32_t t = 0; t <= 15400; t += 20, seq = uint16_t(seq + 3)) f.feed(t, 2, seq);
  ASSERT_EQ(f.sink.statuses.size(), 3u);
  ASSERT_EQ(f.sink.alarms.size(), 1u);
  EXPECT_EQ(f.sink.alarms[0].first, 2);
  EXPECT_EQ(f.sink.alarms[0].second, 666u);  // a digit of loss per cycle, in tenths
}

TEST(QosReceiver, ReportIntervalParameter) {
  Fixture f;
  uint32_t ms = 1000;
  qos_command_block_t b;
  b.kind = qos_cmd_report_interval;
  b.length = 4;
  b.data = &ms;
  EXPECT_EQ(f.rx->set_param(2, &b), 0);
  EXPECT_EQ(f.rx->set_param(7, &b), -1);
  for (uint32_t t = 0; t < 1000; t += 100) f.feed(t, 2, uint16_t(t / 100));
  EXPECT_TRUE(f.sink.sent.empty());
  f.feed(1000, 2, 10);
  EXPECT_EQ(f.sink.pdus<qos_recv_report_pdu_t>(qos_pdu_recv_report).size(), 1u);
}

}  // namespace
}  // namespace wdn

namespace wdn {
namespace {

// A sender with its retransmission history and this receiver over a link that loses 2 % of
// the packets and of the NACKs each way, with 15 ms of delay: every packet reaches the channel
// exactly once, in sequence order.
class LossyLink : public qos_receiver_sink_it, public loss_control_sender_sink_it {
 public:
  struct InFlight {
    uint32_t due;
    qos_packet_header_t h;
    msg_db_t* m;
  };
  LossyLink() : history(this, qos_stream_screen, 512) { CreateQosReceiver(this, &rx); }
  ~LossyLink() {
    for (auto& f : to_rx) f.m->release();
    DestroyQosObject(rx);
  }
  bool lose() { return rng() % 100 < 2; }
  void transmit(const qos_packet_header_t& h, msg_db_t* m) {
    if (lose()) {
      ++lost;
      return;
    }
    to_rx.push_back({now + 15, h, m->duplicate()});
  }
  void send(uint16_t seq) {
    qos_packet_header_t h;
    h.byte0 = qos_packet_header_t::make_byte0(0, qos_stream_screen, false, false);
    h.byte1 = 1;  // 32 ms RTT: repeats after 48 ms
    h.seq = seq;
    h.timestamp = now;
    h.flags = 2;
    msg_db_t* m = sized_packet(seq);
    history.store(h, m, m->length(), 1, now);
    transmit(h, m);
    m->release();
  }
  void on_resend(uint8_t, const qos_packet_header_t& h, msg_db_t* m, uint32_t, uint8_t,
                 uint32_t) override {
    qos_packet_header_t r = h;
    r.flags |= 1;
    transmit(r, m);
  }
  result_t on_command(uint8_t, const qos_command_block_t*) override { return 0; }
  result_t send_pdu(uint8_t, uint8_t, msg_db_t* m) override {
    bytes flat(m->length());
    m->read(flat.data(), uint32_t(flat.size()));
    m->release();
    result_t err;
    auto pdu = decode_pdu(flat.data(), flat.size(), &err);
    if (pdu && pdu->type() == qos_pdu_nack) {
      ++nacks;
      if (!lose()) to_tx.push_back({now + 15, std::move(pdu)});
    }
    return 0;
  }
  result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  // Advances the clock by one millisecond.
  void step() {
    ++now;
    while (!to_rx.empty() && to_rx.front().due <= now) {
      InFlight f = to_rx.front();
      to_rx.pop_front();
      uint8_t drop;
      uint16_t count;
      msg_db_t* const* list;
      rx->on_packet(now, f.h, f.m, drop, count, list, 0);
      if (drop == 0) got.push_back(f.h.seq);
      for (uint16_t i = 0; i < count; ++i) got.push_back(receiver_seq_of(list[i]));
      f.m->release();
    }
    while (!to_tx.empty() && to_tx.front().first <= now) {
      history.answer_nack(static_cast<nack_t*>(to_tx.front().second.get()), now);
      to_tx.pop_front();
    }
    if (now % 100 == 0) rx->on_tick(now);
  }

  std::mt19937 rng{25};
  uint32_t now = 1000;
  retrans_history_t history;
  qos_receiver_it* rx = nullptr;
  std::deque<InFlight> to_rx;
  std::deque<std::pair<uint32_t, std::unique_ptr<pdu_base_t>>> to_tx;
  seqs got;
  int lost = 0, nacks = 0;
};

TEST(QosReceiver, LossyLinkDeliversEveryPacketOnceInOrder) {
  LossyLink link;
  const int n = 5000;
  uint16_t seq = 65000;  // across the wrap as well
  for (int i = 0; i < n + 20; ++i, ++seq) {
    link.send(seq);
    link.step();
  }
  for (int i = 0; i < 2000; ++i) link.step();
  ASSERT_GE(link.got.size(), size_t(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(link.got[i], uint16_t(65000 + i)) << i;
  EXPECT_GT(link.lost, 100);
  EXPECT_GT(link.nacks, 50);
  EXPECT_GT(link.history.resent(), 100u);
  std::printf("lost %d, NACKs %d, resent %u\n", link.lost, link.nacks, link.history.resent());
}

}  // namespace
}  // namespace wdn
