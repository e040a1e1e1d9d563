#include "engine/channels/qos/loss_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace wdn {
namespace {

using seqs = std::vector<uint16_t>;

msg_db_t* packet(uint16_t seq) {
  uint8_t b[2] = {uint8_t(seq >> 8), uint8_t(seq)};
  msg_db_t* m = msg_db_t::create(2);
  m->write(b, 2);
  return m;
}

uint16_t seq_of(const msg_db_t* m) {
  auto* p = reinterpret_cast<const uint8_t*>(m->rd_ptr());
  return uint16_t(p[0] << 8 | p[1]);
}

class NackRecorder : public loss_control_receiver_sink_it {
 public:
  void on_nack(const nack_t* n) override {
    ASSERT_TRUE(n);
    EXPECT_EQ(n->stream_index(), 2);
    nacks.push_back(n->seqs());
  }
  std::vector<seqs> nacks;
};

// Feeds packets and collects the order in which the channel would see them.
struct Receiver {
  explicit Receiver(uint8_t limit) : lc(&sink, 2, limit) {}
  // Answers whether the packet was accepted.
  bool feed(uint32_t now, uint16_t seq, bool retrans = false) {
    msg_db_t* m = packet(seq);
    uint8_t drop = 7;
    uint16_t count = 99;
    msg_db_t* const* list = nullptr;
    bool ok = lc.on_packet(now, seq, retrans, m, drop, count, list);
    EXPECT_TRUE(drop == 0 || drop == 255);
    if (!ok) {
      EXPECT_EQ(drop, 255);
    }
    if (ok && drop == 0) delivered.push_back(seq);
    for (uint16_t i = 0; ok && i < count; ++i) delivered.push_back(seq_of(list[i]));
    m->release();
    return ok;
  }
  NackRecorder sink;
  loss_control_receiver_t lc;
  seqs delivered;
};

TEST(LossControl, HoldsAGapAndReleasesInOrder) {
  Receiver r(3);
  EXPECT_TRUE(r.feed(1000, 10));
  EXPECT_TRUE(r.feed(1001, 11));
  EXPECT_TRUE(r.feed(1002, 13));
  EXPECT_EQ(r.delivered, (seqs{10, 11}));  // 13 held
  EXPECT_TRUE(r.feed(1003, 12));
  EXPECT_EQ(r.delivered, (seqs{10, 11, 12, 13}));
  EXPECT_FALSE(r.feed(1004, 12));  // duplicate
  EXPECT_FALSE(r.feed(1004, 5));   // too old
  EXPECT_TRUE(r.sink.nacks.empty());
}

TEST(LossControl, FirstNacksWaitForThreeBehind) {
  Receiver r(3);
  r.feed(0, 10);
  r.feed(1, 14);
  EXPECT_EQ(r.sink.nacks, (std::vector<seqs>{{11}}));
  r.feed(2, 15);
  r.feed(3, 16);
  EXPECT_EQ(r.sink.nacks, (std::vector<seqs>{{11}, {12}, {13}}));
  EXPECT_EQ(r.lc.pending(), 3u);
  // Retransmissions fill the gap; everything comes out in order.
  r.feed(4, 12, true);
  r.feed(5, 11, true);
  r.feed(6, 13, true);
  EXPECT_EQ(r.delivered, (seqs{10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(r.lc.pending(), 0u);
}

TEST(LossControl, AJumpFlushesAndForgets) {
  Receiver r(3);
  r.feed(0, 10);
  r.feed(1, 70);
  EXPECT_TRUE(r.sink.nacks.empty());
  EXPECT_EQ(r.delivered, (seqs{10, 70}));
  EXPECT_FALSE(r.feed(2, 40));
  r.feed(3, 71);
  EXPECT_EQ(r.delivered, (seqs{10, 70, 71}));
}

TEST(LossControl, RepeatsUpToTheLimitThenGivesUp) {
  Receiver r(3);
  r.lc.set_rtt_field(0);  // repeat after 100 ms
  r.feed(0, 10);
  r.feed(0, 12);
  r.feed(0, 13);
  r.feed(0, 14);  // 11 asked for once
  ASSERT_EQ(r.sink.nacks, (std::vector<seqs>{{11}}));
  r.lc.on_tick(100);  // not more than the wait yet
  EXPECT_EQ(r.sink.nacks.size(), 1u);
  r.lc.on_tick(101);
  r.feed(150, 15);
  r.lc.on_tick(202);  // the last attempt lists it twice
  EXPECT_EQ(r.sink.nacks, (std::vector<seqs>{{11}, {11}, {11, 11}}));
  r.lc.on_tick(250);  // within the wait: nothing
  r.feed(260, 16);
  r.lc.on_tick(303);  // at the limit with fresh packets: given up, the held ones go next
  EXPECT_EQ(r.lc.given_up(), 1u);
  EXPECT_EQ(r.lc.pending(), 0u);
  EXPECT_EQ(r.delivered, (seqs{10}));
  EXPECT_FALSE(r.feed(310, 11, true));  // too late
  r.feed(320, 17);
  EXPECT_EQ(r.delivered, (seqs{10, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(r.sink.nacks.size(), 3u);
}

TEST(LossControl, StalledStreamWaitsBeforeGivingUp) {
  Receiver r(1);
  r.lc.set_rtt_field(0);
  for (uint16_t s : {10, 12, 13, 14}) r.feed(0, s);
  ASSERT_EQ(r.sink.nacks.size(), 1u);
  r.lc.on_tick(101);  // fresh packets since: given up at once
  EXPECT_EQ(r.lc.given_up(), 1u);

  Receiver q(1);
  q.lc.set_rtt_field(0);
  for (uint16_t s : {10, 12, 13, 14}) q.feed(0, s);
  q.lc.on_tick(50);  // clears the fresh flag (nothing due yet)
  uint32_t now = 200;
  int ticks = 0;
  while (q.lc.given_up() == 0 && ticks < 40) {
    q.lc.on_tick(now);
    now += 100;
    ++ticks;
  }
  EXPECT_EQ(q.lc.given_up(), 1u);
  EXPECT_GE(ticks, 10);  // counted up to 15 ticks before letting go
}

TEST(LossControl, WrapsAcrossZero) {
  Receiver r(3);
  r.feed(0, 65533);
  r.feed(1, 65534);
  r.feed(2, 1);  // 65535 and 0 missing
  r.feed(3, 2);
  r.feed(4, 3);
  EXPECT_EQ(r.sink.nacks, (std::vector<seqs>{{65535}, {0}}));
  r.feed(5, 0, true);
  r.feed(6, 65535, true);
  EXPECT_EQ(r.delivered, (seqs{65533, 65534, 65535, 0, 1, 2, 3}));
}

TEST(LossControl, SilenceRestartsTheWindow) {
  Receiver r(3);
  r.feed(0, 10);
  r.feed(1, 13);
  r.feed(7000, 500);  // after 5 s: a fresh start, nothing held, nothing asked
  EXPECT_EQ(r.delivered, (seqs{10, 500}));
  EXPECT_EQ(r.lc.pending(), 0u);
}

class ResendRecorder : public loss_control_sender_sink_it {
 public:
  void on_resend(uint8_t stream, const qos_packet_header_t& h, msg_db_t* p, uint32_t bytes,
                 uint8_t kind, uint32_t) override {
    EXPECT_EQ(stream, 2);
    EXPECT_EQ(seq_of(p), h.seq);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(kind, 1);
    sent.push_back(h.seq);
  }
  seqs sent;
};

TEST(RetransHistory, TwoBanksAndTheirAge) {
  ResendRecorder sink;
  retrans_history_t h(&sink, 2, 16);
  EXPECT_EQ(h.size(), 16);
  EXPECT_EQ(retrans_history_t(&sink, 2, 0).size(), 512);
  EXPECT_EQ(retrans_history_t(&sink, 2, 600).size(), 512);
  auto store = [&](uint16_t seq, uint32_t now, uint8_t flags = 0) {
    qos_packet_header_t hd;
    hd.seq = seq;
    hd.flags = flags;
    msg_db_t* m = packet(seq);
    h.store(hd, m, 2, 1, now);
    m->release();
  };
  store(5, 0);
  store(21, 100);  // same slot, within 2 s: 5 moves to the previous bank
  store(9, 0, 1);  // a retransmission is not kept
  nack_t n(2, {5, 21, 9, 6});
  h.answer_nack(&n, 200);
  EXPECT_EQ(sink.sent, (seqs{21, 5}));  // last number first
  EXPECT_EQ(h.resent(), 2u);
  EXPECT_EQ(h.stored(), 2u);

  store(37, 2300);  // 21 is 2 s old: both banks of the slot are dropped
  sink.sent.clear();
  EXPECT_FALSE(h.resend(21, 2400));
  EXPECT_FALSE(h.resend(5, 2400));
  EXPECT_TRUE(h.resend(37, 2400));
  h.answer_nack(nullptr, 0);
  EXPECT_EQ(sink.sent, (seqs{37}));
}

}  // namespace
}  // namespace wdn
