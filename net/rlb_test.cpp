// The reliable layer: its windows alone, and two reliable sessions joined by an in-memory link
// that loses, duplicates and cuts, driven by a clock of the test's own.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/pkg_test_doubles.h"
#include "net/rlb.h"

namespace wdn {
namespace {

msg_db_t* chain_of(const std::string& s) {
  msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(s.size() + 1));
  c->write(s.data(), static_cast<uint32_t>(s.size()));
  return c;
}

std::string text_of(const msg_db_t* c) {
  std::string s(c->length(), '\0');
  c->peek(0, s.data(), static_cast<uint32_t>(s.size()));
  return s;
}

std::vector<uint16_t> block_of(rlb_recv_window_t& w, uint32_t n, bool pad) {
  msg_db_t* c = msg_db_t::create(512);
  msg_db_writer_t wr(c);
  w.write_block(wr, n, pad);
  msg_db_reader_t r(c);
  std::vector<uint16_t> v;
  EXPECT_TRUE(rlb_read_block(r, 200, v));
  c->release();
  return v;
}

TEST(RlbWindow, SizesRound) {
  struct {
    int32_t in;
    uint32_t out;
  } cases[] = {{20, 16},  {31, 16},   {32, 32},   {64, 64},
               {100, 64}, {128, 128}, {300, 256}, {600, 512}};
  for (auto& c : cases) EXPECT_EQ(rlb_round_window(c.in), c.out) << c.in;
}

TEST(RlbWindow, BlocksRefuseOddOrLongCounts) {
  struct {
    std::string bytes;
    uint32_t limit;
    bool ok;
  } cases[] = {
      {std::string("\x02\x00\x01\x00\x05", 5), 32, true},
      {std::string("\x03\x00\x01\x00\x05\x00\x06", 7), 32, false},  // odd
      {std::string("\x20", 1) + std::string(64, '\0'), 32, false},  // not below the limit
      {std::string("\x04\x00\x01", 3), 32, false},                  // longer than held
  };
  for (auto& c : cases) {
    msg_db_t* m = chain_of(c.bytes);
    msg_db_reader_t r(m);
    std::vector<uint16_t> v;
    EXPECT_EQ(rlb_read_block(r, c.limit, v), c.ok) << c.bytes.size();
    m->release();
  }
}

TEST(RlbWindow, AckPairWalksTheWindowOnlyAndUnblocks) {
  rlb_send_window_t w(16);
  for (uint16_t s = 65530; s != 10; ++s) ASSERT_NE(w.add(s, chain_of("m")), nullptr);
  EXPECT_EQ(w.count(), 16u);
  EXPECT_EQ(w.add(10, nullptr), nullptr);  // slot of 65530 is taken: remembered as blocked
  // A pair across the wrap frees exactly its members.
  EXPECT_TRUE(w.ack_range(65530, 1));
  EXPECT_EQ(w.count(), 8u);
  EXPECT_EQ(w.oldest()->seq, 2);
  // The widest pair frees the rest without walking 65,536 numbers.
  EXPECT_FALSE(w.ack_range(3, 2));
  EXPECT_EQ(w.count(), 0u);
}

TEST(RlbWindow, ReceiveNeverOverwritesUndelivered) {
  rlb_recv_window_t w(16, true);
  msg_db_t* a = chain_of("a");
  msg_db_t* b = chain_of("b");
  EXPECT_EQ(w.insert(1, 0, a), rlb_recv_window_t::inserted);  // 0 missing: 1 waits
  // 65521 shares the slot of 1 but lies behind the next number: a late copy, acknowledged
  // again, and 1 keeps its slot.
  EXPECT_EQ(w.insert(65521, 0, b), rlb_recv_window_t::duplicate);
  EXPECT_EQ(w.insert(1, 0, a), rlb_recv_window_t::duplicate);
  EXPECT_EQ(w.pop_ready(), nullptr);
  EXPECT_EQ(w.insert(0, 0, b), rlb_recv_window_t::inserted);
  std::string got;
  while (msg_db_t* m = w.pop_ready()) {
    got += text_of(m);
    m->release();
  }
  EXPECT_EQ(got, "ba");
  // Delivered numbers are acknowledged again when they come back.
  EXPECT_EQ(w.insert(0, 0, a), rlb_recv_window_t::duplicate);
  a->release();
  b->release();
}

// A peer that never sends the message the window waits for: the held bytes stop at the
// window's limit, and all windows together stop at the process limit; the message in order
// still passes, and what was held is counted off again when it leaves.
TEST(RlbWindow, HeldBytesAreBoundedPerWindowAndInTotal) {
  const uint32_t unit = 60000;
  msg_db_t* big = msg_db_t::create(65536);
  big->commit(unit);
  msg_db_t* one = msg_db_t::create(65536);
  one->commit(1);
  const uint64_t before = rlb_recv_window_t::held_bytes_total();
  std::vector<std::unique_ptr<rlb_recv_window_t>> windows;
  for (bool datagram : {true, false}) {
    auto w = std::make_unique<rlb_recv_window_t>(512, datagram);
    uint32_t taken = 0;
    for (uint16_t q = 1; q < 512; ++q) taken += w->insert(q, 0, big) == rlb_recv_window_t::inserted;
    EXPECT_EQ(taken, rlb_recv_hold_window / unit) << datagram;
    EXPECT_LE(w->held_bytes(), rlb_recv_hold_window);
    windows.push_back(std::move(w));
  }
  // Windows of other sessions fill up to the process limit, then are refused.
  while (rlb_recv_window_t::held_bytes_total() - before + unit <= rlb_recv_hold_total) {
    auto w = std::make_unique<rlb_recv_window_t>(512, true);
    for (uint16_t q = 1; q < 512; ++q)
      if (w->insert(q, 0, big) != rlb_recv_window_t::inserted) break;
    windows.push_back(std::move(w));
  }
  EXPECT_LE(rlb_recv_window_t::held_bytes_total() - before, rlb_recv_hold_total);
  rlb_recv_window_t late(512, true);
  EXPECT_EQ(late.insert(3, 0, big), rlb_recv_window_t::dropped);
  // The message in order passes whatever the limits.
  EXPECT_EQ(late.insert(0, 0, big), rlb_recv_window_t::inserted);
  msg_db_t* first = late.pop_ready();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->length(), unit);
  first->release();
  windows.clear();
  rlb_recv_window_t small(512, true);
  ASSERT_EQ(small.insert(1, 0, one), rlb_recv_window_t::inserted);
  EXPECT_EQ(small.held_bytes(), 1u);
  EXPECT_EQ(rlb_recv_window_t::held_bytes_total() - before, 1u);
  ASSERT_EQ(small.insert(0, 0, one), rlb_recv_window_t::inserted);
  for (int i = 0; i < 2; ++i) {
    msg_db_t* m = small.pop_ready();
    ASSERT_NE(m, nullptr);
    // The one that waited was copied out of its 64 KiB block.
    if (i == 1) {
      EXPECT_LT(m->block()->size(), 65536u);
    }
    m->release();
  }
  ASSERT_EQ(small.insert(9, 0, one), rlb_recv_window_t::inserted);
  small.clear();
  EXPECT_EQ(rlb_recv_window_t::held_bytes_total(), before);
  big->release();
  one->release();
}

TEST(RlbWindow, DatagramSkipsWhatTheSenderGaveUp) {
  rlb_recv_window_t w(16, true);
  msg_db_t* m = chain_of("x");
  EXPECT_EQ(w.insert(2, 0, m), rlb_recv_window_t::inserted);
  EXPECT_EQ(w.insert(20, 0, m), rlb_recv_window_t::inserted);  // 0..4 given up by the sender
  EXPECT_EQ(w.next(), 5);
  int n = 0;
  while (msg_db_t* r = w.pop_ready()) {
    ++n;
    r->release();
  }
  EXPECT_EQ(n, 1);  // 2 delivered on the way; 20 waits for 5..19
  rlb_recv_window_t s(16, false);
  EXPECT_EQ(s.insert(20, 0, m), rlb_recv_window_t::dropped);  // a stream never runs ahead
  m->release();
}

TEST(RlbWindow, AcknowledgementBlocks) {
  rlb_recv_window_t d(64, true);
  msg_db_t* m = chain_of("x");
  for (uint16_t s : {0, 1, 2, 5, 7, 8}) d.insert(s, 0, m);
  EXPECT_EQ(block_of(d, 32, true), (std::vector<uint16_t>{0, 2, 5, 5, 7, 8}));
  EXPECT_EQ(block_of(d, 4, false), (std::vector<uint16_t>{0, 2, 5, 5}));
  rlb_recv_window_t one(64, true);
  one.insert(3, 0, m);
  EXPECT_EQ(block_of(one, 32, true), (std::vector<uint16_t>{3, 3, 3, 3, 3, 3}));
  // An entry leaves after more than eight acknowledgements.
  for (int i = 0; i < 7; ++i) block_of(one, 32, true);
  EXPECT_TRUE(one.has_acks());
  block_of(one, 32, true);
  EXPECT_FALSE(one.has_acks());
  // A stream sends one pair and keeps it until the unit carrying it was taken.
  rlb_recv_window_t s(64, false);
  for (uint16_t q : {0, 1, 2, 3}) s.insert(q, 0, m);
  EXPECT_EQ(block_of(s, 8, false), (std::vector<uint16_t>{0, 3}));
  EXPECT_TRUE(s.has_acks());
  s.acknowledged_sent();
  EXPECT_FALSE(s.has_acks());
  m->release();
}

// ---- two reliable sessions over a link --------------------------------------------------

uint32_t g_now = 1000;
uint32_t test_clock() { return g_now; }

// Stands in for the pkg session below a reliable session: units go into the peer's inbox.
class link_lower_t : public async_socket_base_t {
 public:
  link_lower_t(bool udp, uint16_t version) : m_udp(udp) {
    m_ctx = create_socket_ctx("127.0.0.1", 1, udp ? ctx_pkg | ctx_rlb : ctx_tcp | ctx_rlb, 0, 0);
    m_ctx->m_version = version;
    m_ctx->m_rlb_rcv_size = 32;
    m_ctx->m_rlb_snd_size = 32;
  }
  ~link_lower_t() override { m_ctx->release(); }
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t*) override {
    postpone_it::dispose(hook);
    if (!up) return 17;
    ++sent;
    if (drop_every && sent % drop_every == 0) return 0;
    if (drop_sends.count(sent)) return 0;
    inbox->push_back(text_of(data));
    return 0;
  }
  int close(int) override {
    closed = true;
    return 0;
  }
  int get_option(int type, void** out) override {
    if (type == opt_local_ctx || type == opt_remote_ctx) *out = m_ctx;
    if (type == opt_is_udp) *reinterpret_cast<uint8_t*>(out) = m_udp;
    if (type == opt_channel_id) *reinterpret_cast<uint32_t*>(out) = 7;
    if (type == opt_copy_before_send) *reinterpret_cast<uint8_t*>(out) = 0;
    return 0;
  }
  int set_option(int type, void* value) override {
    if (type == opt_pause_read) paused = value != nullptr;
    return 0;
  }

  std::deque<std::string>* inbox = nullptr;
  bool paused = false;
  socket_ctx_t* m_ctx;
  bool m_udp;
  bool up = true, closed = false;
  uint32_t sent = 0, drop_every = 0;
  std::set<uint32_t> drop_sends;  // numbers (from 1) of the sends the link loses
};

struct rlb_pair {
  std::deque<std::string> to_cli, to_svr;
  link_lower_t* cl;
  link_lower_t* sl;
  upper_sink_t* csink = new upper_sink_t;
  upper_sink_t* ssink = new upper_sink_t;
  rlb_cli_t* cli;
  rlb_svr_t* svr;

  rlb_pair(bool udp, uint16_t version = 3) {
    rlb_t::set_clock(test_clock);
    cl = new link_lower_t(udp, version);
    sl = new link_lower_t(udp, version);
    cl->inbox = &to_svr;
    sl->inbox = &to_cli;
    for (ref_count_it* r : std::initializer_list<ref_count_it*>{cl, sl, csink, ssink}) r->add_ref();
    uid_halves_t uid{1, 2};
    cli = new rlb_cli_t(-1, 7, csink, uid);
    svr = new rlb_svr_t(-1, 7, ssink, uid);
    cli->add_ref();
    svr->add_ref();
    cli->on_connect_ex(0, cl, nullptr, cl->m_ctx);
    svr->on_connect_ex(0, sl, nullptr, sl->m_ctx);
  }
  ~rlb_pair() {
    cli->close(0);
    svr->close(0);
    cli->release();
    svr->release();
    for (ref_count_it* r : std::initializer_list<ref_count_it*>{cl, sl, csink, ssink}) r->release();
    rlb_t::set_clock(nullptr);
  }
  static void feed(rlb_t* to, std::deque<std::string>& q, link_lower_t* from) {
    while (!q.empty()) {
      msg_db_t* c = chain_of(q.front());
      q.pop_front();
      to->on_data_indicate(c, from, nullptr);
      c->release();
    }
  }
  // Moves what is in flight, then lets the clock run one timer period.
  void step() {
    feed(svr, to_svr, sl);
    feed(cli, to_cli, cl);
    g_now += 30;
    cli->tick();
    svr->tick();
  }
  int send(rlb_t* from, const std::string& s) {
    msg_db_t* c = chain_of(s);
    async_socket_param_t p;
    p.m_send_len = c->length();
    int rc = from->send(c, &p);
    c->release();
    return rc;
  }
};

std::string msg_n(int i) { return "m" + std::to_string(i); }

TEST(RlbPair, DatagramLossArrivesOnceInOrder) {
  rlb_pair p(true);
  p.cl->drop_every = 7;
  p.sl->drop_every = 5;  // acknowledgements are lost too
  const int total = 2000;
  int next = 0;
  for (int round = 0; round < 20000 && p.ssink->units.size() < total; ++round) {
    while (next < total && p.send(p.cli, msg_n(next)) == rlb_accepted) ++next;
    p.step();
  }
  ASSERT_EQ(p.ssink->units.size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(p.ssink->units[i], msg_n(i));
  EXPECT_GT(p.cli->stats().retransmissions, 0u);
  EXPECT_TRUE(p.ssink->closes.empty());
}

// A hole is mended as soon as later messages are acknowledged, not on the resend timer: the
// receiver reports out-of-order arrivals at once and the sender sends the overtaken one again.
// A retransmission that is lost too goes again within a round trip and a tick.
TEST(RlbPair, DatagramHoleIsMendedWithoutWaitingForTheTimer) {
  for (bool lose_retransmission : {false, true}) {
    rlb_pair p(true);
    p.cl->drop_sends = {3};  // message 2
    if (lose_retransmission) p.cl->drop_sends.insert(11);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(p.send(p.cli, msg_n(i)), rlb_accepted);
    // The clock stands still: only acknowledgements can bring message 2 back.
    for (int i = 0; i < 3; ++i) {
      rlb_pair::feed(p.svr, p.to_svr, p.sl);
      rlb_pair::feed(p.cli, p.to_cli, p.cl);
    }
    EXPECT_EQ(p.cli->stats().recoveries, 1u) << lose_retransmission;
    if (lose_retransmission) {
      EXPECT_EQ(p.ssink->units.size(), 2u);
      // A few ticks, far below the 500 ms a second time-out would take.
      for (int i = 0; i < 3 && p.ssink->units.size() < 10; ++i) {
        g_now += 1;
        rlb_pair::feed(p.svr, p.to_svr, p.sl);
        rlb_pair::feed(p.cli, p.to_cli, p.cl);
        p.step();
      }
    }
    ASSERT_EQ(p.ssink->units.size(), 10u) << lose_retransmission;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p.ssink->units[i], msg_n(i));
    EXPECT_EQ(p.svr->stats().duplicates, 0u);
  }
}

TEST(RlbPair, FullWindowRefusesThenTellsRoom) {
  rlb_pair p(false);
  p.cl->up = true;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(p.send(p.cli, msg_n(i)), rlb_accepted);
  EXPECT_EQ(p.send(p.cli, "late"), sock_partial);
  EXPECT_TRUE(p.csink->sends.empty());
  // The server's acknowledgement frees the first slot, and the caller hears it.
  for (int i = 0; i < 6 && p.csink->sends.empty(); ++i) p.step();
  EXPECT_EQ(p.csink->sends, std::vector<int>{0});
  EXPECT_EQ(p.send(p.cli, "late"), rlb_accepted);
}

// A receiver with nothing to send back acknowledges what a turn brought without waiting for its
// timer: a sender's full window drains while the clock stands still, on both kinds of session.
TEST(RlbPair, FullWindowDrainsWithoutReturnDataOrTimer) {
  for (bool udp : {false, true}) {
    rlb_pair p(udp);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(p.send(p.cli, msg_n(i)), rlb_accepted) << udp;
    EXPECT_EQ(p.send(p.cli, "late"), sock_partial) << udp;
    rlb_pair::feed(p.svr, p.to_svr, p.sl);
    rlb_pair::feed(p.cli, p.to_cli, p.cl);
    EXPECT_EQ(p.ssink->units.size(), 32u) << udp;
    EXPECT_EQ(p.cli->send_window().count(), 0u) << udp;
    EXPECT_EQ(p.csink->sends, std::vector<int>{0}) << udp;
    // Nothing new arrived: a later turn sends no further acknowledgement.
    const uint32_t acks = p.sl->sent;
    EXPECT_EQ(p.send(p.cli, "late"), rlb_accepted) << udp;
    rlb_pair::feed(p.svr, p.to_svr, p.sl);
    EXPECT_EQ(p.sl->sent, acks + 1) << udp;
  }
}

// A front above that falls behind pauses reading and later resumes it: both reach the socket
// below (a lost resume left the connection unread for good).
TEST(RlbPair, ReadPauseAndResumePassDown) {
  rlb_pair p(false);
  int token = 0;
  EXPECT_EQ(p.cli->set_option(opt_pause_read, &token), 0);
  EXPECT_TRUE(p.cl->paused);
  EXPECT_EQ(p.cli->set_option(opt_pause_read, nullptr), 0);
  EXPECT_FALSE(p.cl->paused);
}

TEST(RlbPair, StreamResumptionReplaysOldestFirst) {
  rlb_pair p(false);
  for (int i = 0; i < 10; ++i) p.send(p.cli, msg_n(i));
  p.step();  // 0..9 arrive and are acknowledged
  for (int i = 0; i < 4; ++i) p.step();
  p.cl->up = false;  // the connection is cut: 10..14 never leave
  for (int i = 10; i < 15; ++i) EXPECT_EQ(p.send(p.cli, msg_n(i)), rlb_accepted);
  p.to_svr.clear();
  p.cl->up = true;
  p.cli->on_send(ev_resumed, p.cl);
  ASSERT_GE(p.to_svr.size(), 5u);
  p.step();
  ASSERT_EQ(p.ssink->units.size(), 15u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(p.ssink->units[i], msg_n(i));
  EXPECT_EQ(p.csink->sends.front(), ev_resumed);
}

TEST(RlbPair, MalformedUnitsCloseWith524) {
  const std::string units[] = {std::string("\x63", 1), std::string("\x0A\x03\x00\x01", 4),
                               std::string("\x0D\x00", 2)};
  for (const auto& u : units) {
    rlb_pair p(false, 2);
    p.to_svr.push_back(u);
    p.step();
    EXPECT_EQ(p.ssink->closes, std::vector<int>{rlb_malformed});
    EXPECT_TRUE(p.sl->closed);
  }
}

TEST(RlbPair, RoundTripSamplesSetTheStep) {
  rlb_pair p(true);
  struct {
    uint32_t sample, before, after;
  } cases[] = {{10, 30, 30}, {2000, 200, 1000}, {100, 200, 150}, {300, 200, 300}};
  for (auto& c : cases) {
    uint32_t before = c.before;
    uint32_t s = before;
    p.cli->set_option(opt_rtt_sample, &s);  // bring m_rto to before
    while (p.cli->rto() != before) p.cli->set_option(opt_rtt_sample, &s);
    s = c.sample;
    p.cli->set_option(opt_rtt_sample, &s);
    EXPECT_EQ(p.cli->rto(), c.after) << c.sample;
  }
}

}  // namespace
}  // namespace wdn
