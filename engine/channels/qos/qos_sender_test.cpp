#include "engine/channels/qos/qos_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include "common/platform/util/clock.h"
#include "common/platform/util/init.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "engine/channels/qos/qos_entity.h"

namespace wdn {
namespace {

using qs_bytes = std::vector<uint8_t>;

qs_bytes qs_flat(msg_db_t* m) {
  qs_bytes flat(m->length());
  m->read(flat.data(), uint32_t(flat.size()));
  m->release();
  return flat;
}

class QsOwner : public qos_sender_owner_it {
 public:
  result_t on_command(uint8_t stream, const qos_command_block_t* b) override {
    commands.push_back({stream, b->kind});
    if (b->kind == qos_cmd_target_rate)
      targets[stream] = *static_cast<const qos_target_rate_t*>(b->data);
    return 0;
  }
  result_t send_pdu(uint8_t priority, uint8_t stream, msg_db_t* m) override {
    pdus.push_back({priority, stream, qs_flat(m)});
    return 0;
  }
  result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
  result_t on_delay_alarm(uint8_t, uint32_t) override { return 0; }
  std::vector<std::unique_ptr<pdu_base_t>> of_type(uint16_t type) const {
    std::vector<std::unique_ptr<pdu_base_t>> out;
    for (auto& p : pdus) {
      result_t err = 0;
      auto d = decode_pdu(p.data.data(), p.data.size(), &err);
      if (d && d->type() == type) out.push_back(std::move(d));
    }
    return out;
  }
  struct pdu_rec_t {
    uint8_t priority, stream;
    qs_bytes data;
  };
  std::vector<std::pair<uint8_t, uint32_t>> commands;
  qos_target_rate_t targets[qos_stream_count];
  std::vector<pdu_rec_t> pdus;
};

class QsSink : public qos_packet_sink_it {
 public:
  result_t send_media(uint8_t stream, const qos_packet_header_t& h, msg_db_t* p,
                      uint32_t bytes) override {
    if (fail) return 1;
    sent.push_back({stream, h, bytes});
    if (forward) forward(h, p, bytes);
    return 0;
  }
  struct rec_t {
    uint8_t stream;
    qos_packet_header_t h;
    uint32_t bytes;
  };
  bool fail = false;
  std::vector<rec_t> sent;
  std::function<void(const qos_packet_header_t&, msg_db_t*, uint32_t)> forward;
};

qos_stream_config_t qs_config(uint32_t mode, uint8_t direct = 0) {
  qos_stream_config_t c;
  c.mode = mode;
  c.direct_send = direct;
  c.retrans_limit = 3;
  return c;
}

result_t qs_add(qos_sender_it* s, uint8_t stream, const qos_stream_config_t& c,
                uint32_t kind = qos_cmd_add_stream) {
  qos_command_block_t b{kind, sizeof c, &c};
  return s->command(stream, &b);
}

msg_db_t* qs_packet(uint32_t size, uint32_t tag = 0) {
  msg_db_t* m = msg_db_t::create(size);
  qs_bytes b(size, 0);
  for (int i = 0; i < 4 && i < int(size); ++i) b[size_t(i)] = uint8_t(tag >> (24 - 8 * i));
  m->write(b.data(), size);
  return m;
}

struct QsFixture {
  QsFixture() { CreateQosSender(&owner, &tx); }
  ~QsFixture() { DestroyQosObject(tx); }
  result_t send(uint8_t stream, uint32_t now, uint32_t size = 1000, uint32_t flags = 0) {
    msg_db_t* p = qs_packet(size);
    result_t r = tx->send_packet(stream, 0, now, p, size, flags);
    p->release();
    return r;
  }
  result_t pdu(uint32_t now, const pdu_base_t& p) {
    msg_db_t* m = p.encode_to_msg();
    qs_bytes flat = qs_flat(m);
    return tx->on_pdu(now, flat.data(), flat.size());
  }
  QsOwner owner;
  QsSink sink;
  qos_sender_it* tx = nullptr;
};

TEST(QosSender, StreamIndexesCommandsAndLimitsAreChecked) {
  QsFixture f;
  qos_stream_config_t c = qs_config(0);
  EXPECT_EQ(qs_add(f.tx, 7, c), -1);
  EXPECT_EQ(f.tx->command(1, nullptr), -1);
  EXPECT_EQ(qs_add(f.tx, 2, qs_config(3)), -1);
  EXPECT_EQ(f.tx->attach_stream(2, &f.sink, 0), -1);  // no entity yet
  EXPECT_EQ(f.send(2, 0), -1);
  EXPECT_EQ(f.tx->send_packet(2, 0, 0, nullptr, 0, 0), -1);
  ASSERT_EQ(qs_add(f.tx, 2, c), 0);
  // The retransmission limit goes to the peer with (1, stream).
  auto info = f.owner.of_type(qos_pdu_retrans_info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(static_cast<qos_stream_byte_pdu_t*>(info[0].get())->value, 3);
  EXPECT_EQ(f.owner.pdus[0].priority, 1);
  struct {
    uint32_t lo, hi;
    result_t want;
  } limits[] = {{100000, 200000, 0}, {200000, 100000, -1}, {300000, 300000, 0}};
  for (auto l : limits) {
    uint32_t v[2] = {l.lo, l.hi};
    qos_command_block_t b{qos_cmd_rate_limits, 8, v};
    EXPECT_EQ(f.tx->command(2, &b), l.want) << l.lo << " " << l.hi;
  }
  qos_command_block_t other{99, 0, nullptr};
  EXPECT_EQ(f.tx->command(2, &other), -1);
  uint32_t v = 1;
  EXPECT_EQ(f.tx->set_setting(9, &v), -1);
  EXPECT_EQ(f.tx->set_setting(1, nullptr), -1);
}

TEST(QosSender, ReAddInOwnModeLeavesTheSharedEntity) {
  QsFixture f;
  ASSERT_EQ(qs_add(f.tx, 3, qs_config(0)), 0);
  ASSERT_EQ(qs_add(f.tx, 2, qs_config(0)), 0);
  ASSERT_EQ(f.tx->attach_stream(2, &f.sink, 0), 0);
  qos_command_block_t act{qos_cmd_activate, 0, nullptr};
  f.tx->command(2, &act);
  for (uint32_t t = 1; t <= 300; ++t) f.send(2, t, 200);
  ASSERT_FALSE(f.sink.sent.empty());
  EXPECT_EQ(f.sink.sent.back().h.group_id(), 0);
  EXPECT_TRUE(f.sink.sent.back().h.loss_controlled());  // the screen in the shared entity
  ASSERT_EQ(qs_add(f.tx, 2, qs_config(1)), 0);  // re-added in mode 1
  ASSERT_EQ(f.tx->attach_stream(2, &f.sink, 0), 0);
  f.sink.sent.clear();
  for (uint32_t t = 301; t <= 600; ++t) f.send(2, t, 200);
  ASSERT_FALSE(f.sink.sent.empty());
  EXPECT_EQ(f.sink.sent.front().h.group_id(), 2);
  EXPECT_EQ(f.sink.sent.front().h.seq, 0);  // counters cleared for the re-added stream
  EXPECT_FALSE(f.sink.sent.front().h.loss_controlled());
}

TEST(QosSender, FullReportsAreGroupedAndBounded) {
  QsFixture f;
  ASSERT_EQ(qs_add(f.tx, 3, qs_config(0, 1)), 0);
  ASSERT_EQ(qs_add(f.tx, 2, qs_config(1, 1)), 0);
  QsSink video_sink;
  f.tx->attach_stream(3, &video_sink, 0);
  f.tx->attach_stream(2, &f.sink, 0);

  qos_recv_report_pdu_t seven;
  recv_report_entry_t e;
  e.expected = 100;
  e.bitrate = 500000;
  e.duration = 300;
  for (int i = 0; i < 7; ++i) seven.add(i, 0xAA, 0, 3, e);
  EXPECT_EQ(f.pdu(1000, seven), -1);
  qos_recv_report_pdu_t none;
  EXPECT_NE(f.pdu(1000, none), 0);

  // Group 0 goes to the shared entity although stream 2 has its own.
  qos_recv_report_pdu_t one;
  e.last_timestamp = 960;  // RTT 40
  one.add(0, 0xAA, 0, 2, e);
  EXPECT_EQ(f.pdu(1000, one), 0);
  f.send(3, 1001, 100);
  f.send(2, 1001, 100);
  ASSERT_FALSE(video_sink.sent.empty());
  EXPECT_EQ(video_sink.sent.back().h.byte1, 2);  // shared entity learnt RTT 40
  EXPECT_EQ(f.sink.sent.back().h.byte1, 255);    // stream 2's own entity did not

  // A group id equal to the stream index goes alone to the entity that carries the stream,
  // the shared one included: RTT 1000 moves stream 3's smoothed RTT to 280.
  qos_recv_report_pdu_t own;
  e.last_timestamp = 50;
  own.add(0, 0xAA, 3, 3, e);
  EXPECT_EQ(f.pdu(1050, own), 0);
  f.send(3, 1051, 100);
  EXPECT_EQ(video_sink.sent.back().h.byte1 & 0x7F, (280 + 31) / 32);
  EXPECT_EQ(f.sink.sent.back().h.byte1, 255);

  // A time stamp ahead of now counts as RTT 1, not as a huge one.
  qos_recv_report_pdu_t ahead;
  e.last_timestamp = 5000;
  ahead.add(0, 0xAA, 2, 2, e);
  EXPECT_EQ(f.pdu(1100, ahead), 0);
  f.send(2, 1101, 100);
  EXPECT_EQ(f.sink.sent.back().h.byte1, 1);
}

TEST(QosSender, RemoteBandwidthIsClampedToTheLimits) {
  QsFixture f;
  ASSERT_EQ(qs_add(f.tx, 3, qs_config(1)), 0);
  f.tx->attach_stream(3, &f.sink, 0);
  struct {
    uint32_t bw, target;
  } cases[] = {{300000, 300000}, {0, 133120}, {0xFFFFFFFFu, 20971520}};
  for (auto c : cases) {
    EXPECT_EQ(f.pdu(1000, qos_set_remote_bw_pdu_t(3, c.bw)), 0);
    EXPECT_EQ(f.owner.targets[3].target, uint32_t(uint64_t(c.target) * 95 / 100)) << c.bw;
  }
  // Unknown types are ignored; truncated ones give the decoder's error.
  uint8_t odd[] = {0x63, 0x01};
  EXPECT_EQ(f.tx->on_pdu(1, odd, sizeof odd), 0);
  uint8_t cut[] = {54, 0x01, 2};
  EXPECT_NE(f.tx->on_pdu(1, cut, sizeof cut), 0);
}

TEST(QosSender, MonitorLineKindWithTwoStreams) {
  QsFixture f;
  uint8_t id[16];
  for (int i = 0; i < 16; ++i) id[i] = uint8_t(0x10 + i);
  f.tx->set_setting(0, id);
  uint32_t node = 77;
  f.tx->set_setting(1, &node);
  ASSERT_EQ(qs_add(f.tx, 2, qs_config(1, 1)), 0);
  ASSERT_EQ(qs_add(f.tx, 3, qs_config(1, 1)), 0);
  f.tx->attach_stream(2, &f.sink, 0);
  f.tx->attach_stream(3, &f.sink, 0);
  for (uint32_t t = 0; t <= 62000; t += 100) {
    f.send(2, t, 100);
    f.send(3, t, 100);
    if (t % 300 == 0)
      for (uint8_t s : {2, 3}) {
        qos_recv_report_pdu_t r;
        recv_report_entry_t e;
        e.expected = 10;
        e.duration = 300;
        e.bitrate = 30000;
        e.last_timestamp = t - 20;
        r.add(0, 0xAA, s, s, e);
        f.pdu(t, r);
      }
  }
  auto lines = f.owner.of_type(qos_pdu_monitor);
  ASSERT_EQ(lines.size(), 1u);
  auto* m = static_cast<qos_monitor_pdu_t*>(lines[0].get());
  EXPECT_EQ(m->kind, 29);
  EXPECT_EQ(m->text.rfind("10111213-1415-1617-1819-1a1b1c1d1e1f,COMMAND_CENTER_UPLINK,77;2,1,", 0),
            0u)
      << m->text;
}

qos_sender_settings_t qs_settings() { return qos_sender_settings_t(); }

TEST(QosEntity, SharedRateSplits) {
  qos_sender_settings_t st = qs_settings();
  QsOwner owner;
  qos_entity_t e(&st, 0, 0);
  for (uint8_t s : {1, 2, 3}) e.attach(s, qs_config(0), &owner);
  e.set_active(2, true);
  struct {
    uint32_t rate, audio, screen, video;
  } cases[] = {
      {200000, 40960, 65536 + 68928 * 60 / 100, 24576 + 68928 - 68928 * 60 / 100},
      {150000, 40960, 65536 + 18928 * 60 / 100, 24576 + 18928 - 18928 * 60 / 100},
      // Below the minimums: in order, each its minimum until one no longer fits.
      {100000, 40960, 100000 - 40960, 0},
  };
  for (auto c : cases) {
    e.set_rate(c.rate);
    EXPECT_EQ(e.app(1)->alloc_rate, c.audio) << c.rate;
    EXPECT_EQ(e.app(2)->alloc_rate, c.screen) << c.rate;
    EXPECT_EQ(e.app(3)->alloc_rate, c.video) << c.rate;
  }
}

TEST(QosEntity, PacingBudgetIsSixtyFourBitAndCapped) {
  qos_sender_settings_t st = qs_settings();
  QsSink sink;
  for (uint32_t stall : {200u, 10000u}) {
    qos_entity_t e(&st, 3, 1);
    e.attach(3, qs_config(1), nullptr);
    e.set_sink(3, &sink, false);
    e.set_fixed_rate(20971520);  // 20 Mbit/s: rate x 200 ms passes 2^32
    sink.sent.clear();
    e.pace(1000);
    for (int i = 0; i < 1000; ++i) {
      msg_db_t* p = qs_packet(1000);
      e.send(3, 0, 1000, p, 1000, 0);
      p->release();
    }
    e.pace(1000 + stall);
    // At most 200 ms of rate leaves at once, however long the timer stalled.
    size_t want = size_t(uint64_t(e.rate()) * 200 / 8000 / 1000);
    EXPECT_EQ(sink.sent.size(), want) << stall;
  }
}

TEST(QosEntity, QueuesAreBoundedAndAStreamWithoutAllocationIsTooLate) {
  qos_sender_settings_t st = qs_settings();
  QsSink sink;
  sink.fail = true;  // nothing leaves
  qos_entity_t e(&st, 0, 0);
  for (uint8_t s : {1, 2, 3}) e.attach(s, qs_config(0), nullptr);
  e.set_active(2, true);
  for (uint8_t s : {1, 2, 3}) e.set_sink(s, &sink, false);
  e.set_rate(100000);  // video gets nothing
  ASSERT_EQ(e.app(3)->alloc_rate, 0u);
  msg_db_t* p = qs_packet(1200);
  e.send(3, 0, 10, p, 1200, 0);
  EXPECT_EQ(e.app(3)->queue_delay, 0xFFFFFFFFu);
  for (int i = 0; i < 10; ++i) e.send(3, 0, 10, p, 1200, 0);
  EXPECT_LE(e.app(3)->queued_bytes, 8000u + 1200u);
  // The screen queue without option A: by age, then by bytes.
  for (uint32_t t = 20; t < 12000; t += 100) e.send(2, 0, t, p, 1200, 0);
  EXPECT_LE(e.app(2)->queue.back().time - e.app(2)->queue.front().time,
            qos_entity_t::max_queue_age_ms);
  msg_db_t* big = qs_packet(60000);
  for (int i = 0; i < 100; ++i) e.send(2, 0, 12000, big, 60000, 0);
  EXPECT_LE(e.app(2)->queued_bytes, qos_entity_t::max_queue_bytes);
  big->release();
  p->release();
}

// An owner that stops coding the screen at queue-high waits for queue-low: it comes however the
// queue empties, by ageing with nothing sent as well as by pacing, and once it is empty.
TEST(QosEntity, ScreenQueueSaysLowHoweverItEmpties) {
  struct {
    uint8_t mode;
    bool ages_out;  // else the link comes back and pacing drains the queue
  } cases[] = {{0, true}, {0, false}, {1, true}, {1, false}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << (c.ages_out ? ", ageing" : ", pacing"));
    qos_sender_settings_t st = qs_settings();
    QsOwner owner;
    QsSink sink;
    sink.fail = true;  // nothing leaves
    qos_entity_t e(&st, c.mode ? qos_stream_screen : 0, c.mode);
    e.attach(qos_stream_screen, qs_config(c.mode), &owner);
    e.set_active(qos_stream_screen, true);
    e.set_sink(qos_stream_screen, &sink, false);
    e.set_rate(200000);
    auto signals = [&] {
      std::vector<uint32_t> kinds;
      for (auto [stream, kind] : owner.commands)
        if (stream == qos_stream_screen && (kind == qos_cmd_queue_high || kind == qos_cmd_queue_low))
          kinds.push_back(kind);
      return kinds;
    };
    // One picture of 30 kB at 200 kbit/s: 1.2 s of queue, whose packets age out together.
    msg_db_t* p = qs_packet(1000);
    for (uint32_t i = 0; i < 30; ++i) e.send(qos_stream_screen, 0, 100, p, 1000, 0);
    p->release();
    e.pace(200);  // in mode 1 a failed hand-over says queue-high
    ASSERT_EQ(signals(), (std::vector<uint32_t>{qos_cmd_queue_low, qos_cmd_queue_high}));
    uint32_t now = 210;
    if (!c.ages_out) {
      sink.fail = false;
      now = 1000;
    }
    for (; now < 12000 && !e.app(qos_stream_screen)->queue.empty(); now += 10) e.pace(now);
    EXPECT_TRUE(e.app(qos_stream_screen)->queue.empty());
    EXPECT_EQ(sink.sent.empty(), c.ages_out);
    // The signal may come with the run that empties the queue or the next one.
    e.pace(now + 10);
    EXPECT_EQ(signals(), (std::vector<uint32_t>{qos_cmd_queue_low, qos_cmd_queue_high,
                                                qos_cmd_queue_low}));
  }
}

// The target an owner is given leaves room for the resends. When a burst of them ends, the
// owner follows the resend rate back down though nothing flows and no report comes.
TEST(QosEntity, TargetComesBackWhenResendsStopOnASilentLink) {
  qos_sender_settings_t st = qs_settings();
  QsOwner owner;
  QsSink sink;
  qos_entity_t e(&st, 0, 0);
  e.attach(qos_stream_screen, qs_config(0), &owner);
  e.set_active(qos_stream_screen, true);
  e.set_sink(qos_stream_screen, &sink, false);
  e.set_rate(65536);
  const uint32_t alloc = e.app(qos_stream_screen)->alloc_rate;
  ASSERT_EQ(owner.targets[qos_stream_screen].target, alloc);
  // Six seconds of resends at almost the whole allocation (800 bytes every 100 ms).
  msg_db_t* p = qs_packet(800);
  qos_packet_header_t h;
  uint32_t now = 1000;
  for (; now < 7000; now += 10) {
    if (now % 100 == 0) e.on_resend(qos_stream_screen, h, p, 800, 0, now);
    e.pace(now);
  }
  p->release();
  ASSERT_GT(e.app(qos_stream_screen)->resend_rate, alloc / 2);
  e.set_rate(65536);  // as a report would: the target pushed carries the resends
  ASSERT_LT(owner.targets[qos_stream_screen].target, alloc / 2);
  // Then silence: nothing is sent, no report comes; only the pacing timer runs.
  const size_t sent = sink.sent.size();
  for (; now < 40000; now += 10) e.pace(now);
  EXPECT_EQ(sink.sent.size(), sent);
  EXPECT_EQ(e.app(qos_stream_screen)->resend_rate, 0u);
  EXPECT_EQ(owner.targets[qos_stream_screen].target, alloc);
}

TEST(QosEntity, FailedHandOverKeepsTheSequenceAndGradesRiseByOne) {
  qos_sender_settings_t st = qs_settings();
  QsSink sink;
  qos_entity_t e(&st, 3, 1);
  e.attach(3, qs_config(1, 1), nullptr);
  e.set_sink(3, &sink, false);
  msg_db_t* p = qs_packet(100);
  EXPECT_EQ(e.send(3, 0, 1, p, 100, 0), 0);
  sink.fail = true;
  EXPECT_EQ(e.send(3, 0, 2, p, 100, 0), -1);
  sink.fail = false;
  EXPECT_EQ(e.send(3, 0, 3, p, 100, 0), 0);
  ASSERT_EQ(sink.sent.size(), 2u);
  EXPECT_EQ(sink.sent[1].h.seq, 1);

  auto cycle = [&](uint32_t start, uint32_t lost) {
    for (uint32_t t = start; t < start + 5000; t += 250) {
      e.send(3, 0, t, p, 100, 0);
      qos_report_list_t l;
      l.duration = 250;
      qos_report_summary_t s;
      s.stream = 3;
      s.expected = 100;
      s.lost = lost;
      s.rtt = 20;
      l.items.push_back(s);
      e.on_report(t, l);
    }
    uint8_t g = e.grade(3, start + 5000);
    e.clear_cycle(3);
    return g;
  };
  EXPECT_EQ(cycle(10000, 40), 1);  // 400 per mille
  EXPECT_EQ(cycle(20000, 0), 2);   // clean, but one step at a time
  EXPECT_EQ(cycle(30000, 0), 3);
  p->release();
}

// Pacing at the probe rate gives way: in mode 0 once nothing was sent for 5 s, and on a poor
// link once the streams have sent for more than two seconds 3 s into it without a report
// (the control then limits the rate).
TEST(QosEntity, ProbePacingGivesWayWithoutSendsOrReports) {
  qos_sender_settings_t st = qs_settings();
  QsSink sink;
  msg_db_t* p = qs_packet(100);
  {
    qos_entity_t e(&st, 0, 0);
    e.attach(2, qs_config(0, 1), nullptr);
    e.set_active(2, true);
    e.set_sink(2, &sink, false);
    ASSERT_TRUE(e.pacing_at_probe());
    EXPECT_EQ(e.send(2, 0, 1000, p, 100, 0), 0);
    e.pace(6000);
    EXPECT_TRUE(e.pacing_at_probe());
    e.pace(6001);
    EXPECT_FALSE(e.pacing_at_probe());
    EXPECT_FALSE(e.control().probing());
  }
  {
    qos_entity_t e(&st, 0, 0);
    e.attach(2, qs_config(0, 1), nullptr);
    e.set_active(2, true);
    e.set_sink(2, &sink, false);
    e.set_link_state(1, 0);
    for (uint32_t t = 1000; t <= 3900; t += 100) e.send(2, 0, t, p, 100, 0);
    EXPECT_TRUE(e.pacing_at_probe());
    for (uint32_t t = 4000; t <= 4500; t += 100) e.send(2, 0, t, p, 100, 0);
    EXPECT_FALSE(e.pacing_at_probe());
    EXPECT_TRUE(e.control().limited());
  }
  p->release();
}

// One 5-second cycle of a single stream sent directly at a fixed entity rate, every report
// with the given loss (per mille), RTT and queue delay; the grade it closes with.
uint8_t qs_grade(uint8_t group, uint8_t mode, uint8_t stream, uint32_t rate, uint32_t loss,
                 uint32_t rtt, uint32_t delay) {
  qos_sender_settings_t st = qs_settings();
  QsOwner owner;
  QsSink sink;
  qos_entity_t e(&st, group, mode);
  e.attach(stream, qs_config(mode, 1), &owner);
  e.set_active(stream, true);
  e.set_sink(stream, &sink, false);
  e.set_fixed_rate(rate);
  msg_db_t* p = qs_packet(100);
  for (uint32_t t = 10000; t < 15000; t += 250) {
    e.send(stream, 0, t, p, 100, 0);
    qos_report_list_t l;
    l.duration = 250;
    qos_report_summary_t s;
    s.stream = stream;
    s.expected = 1000;
    s.lost = loss;
    s.recv_to_lost = uint16_t(loss);
    s.rtt = rtt;
    s.queue_delay = delay;
    l.items.push_back(s);
    e.on_report(t, l);
  }
  p->release();
  return e.grade(stream, 15000);
}

TEST(QosEntity, GradesFollowTheStreamKind) {
  struct {
    uint8_t group, mode, stream;
    uint32_t rate, loss, rtt, delay;
    uint8_t want;
  } cases[] = {
      // Audio by loss and the smaller of the highest RTT and queue delay.
      {1, 1, 1, 300000, 0, 20, 5, 5},
      {1, 1, 1, 300000, 250, 20, 5, 2},
      {1, 1, 1, 300000, 450, 20, 5, 0},  // every report a burst above 400 per mille
      {1, 1, 1, 300000, 700, 20, 5, 0},
      {1, 1, 1, 300000, 0, 2500, 2500, 1},
      // Video by the rate it can use.
      {3, 1, 3, 1000000, 0, 20, 5, 5},
      {3, 1, 3, 600000, 0, 20, 5, 4},
      {3, 1, 3, 400000, 0, 20, 5, 3},
      {3, 1, 3, 150000, 0, 20, 5, 2},
      {3, 1, 3, 1000000, 350, 20, 5, 1},
      // The screen of its own entity by its highest RTT.
      {2, 1, 2, 1000000, 0, 20, 5, 5},
      {2, 1, 2, 1000000, 0, 4000, 5, 2},
      {2, 1, 2, 1000000, 0, 8000, 5, 1},
      {2, 1, 2, 1000000, 0, 16000, 5, 0},
      // The screen of the shared entity by its allocated rate.
      {0, 0, 2, 150000, 0, 20, 5, 2},
      {0, 0, 2, 300000, 0, 20, 5, 3},
      {0, 0, 2, 600000, 0, 20, 5, 4},
      {0, 0, 2, 1000000, 0, 20, 5, 5},
  };
  for (auto c : cases)
    EXPECT_EQ(qs_grade(c.group, c.mode, c.stream, c.rate, c.loss, c.rtt, c.delay), c.want)
        << "stream " << int(c.stream) << " mode " << int(c.mode) << " rate " << c.rate
        << " loss " << c.loss << " rtt " << c.rtt;
}

// The shared budget that the screen's own allocation leaves goes to its queue in a second walk.
TEST(QosEntity, SecondWalkSpendsTheSharedBudget) {
  qos_sender_settings_t st = qs_settings();
  QsOwner owner;
  QsSink sink;
  qos_entity_t e(&st, 0, 0);
  for (uint8_t s : {1, 2, 3}) e.attach(s, qs_config(0), &owner);
  e.set_active(2, true);
  for (uint8_t s : {1, 2, 3}) e.set_sink(s, &sink, false);
  e.set_fixed_rate(2000000);
  qos_report_list_t l;
  l.duration = 300;
  qos_report_summary_t r;
  r.stream = 2;
  r.expected = 100;
  r.rtt = 20;
  l.items.push_back(r);
  e.on_report(900, l);
  ASSERT_FALSE(e.pacing_at_probe());  // a fixed rate is not probed
  const uint32_t screen = e.app(2)->alloc_rate;
  ASSERT_LT(screen, 1600000u);  // audio and video hold the rest, idle
  e.pace(1000);
  msg_db_t* p = qs_packet(500);
  for (int i = 0; i < 400; ++i) e.send(2, 0, 1000, p, 500, 0);
  p->release();
  sink.sent.clear();
  e.pace(1100);
  const uint64_t sent = sink.sent.size() * 500ull;
  EXPECT_GT(sent, uint64_t(screen) * 100 / 8000 + 500);
  EXPECT_LE(sent, uint64_t(e.rate()) * 100 / 8000 + 500);
  EXPECT_GE(sent + 1000, uint64_t(e.rate()) * 100 / 8000);
}

// A screen attached inactive (its allocation then finds no stream at all) and activated later:
// the empty allocation does not mark the rate as held back by the streams' maximums for good,
// so the start probe climbs on the reports that follow.
TEST(QosEntity, ActivatedScreenIsNotHeldBackByItsEmptyStart) {
  qos_sender_settings_t st = qs_settings();
  QsOwner owner;
  QsSink sink;
  qos_entity_t e(&st, 0, 0);
  e.attach(2, qs_config(0), &owner);
  e.set_active(2, true);
  e.set_sink(2, &sink, false);
  uint32_t steps = 0;
  for (uint32_t t = 1000; t < 6000; t += 300) {
    qos_report_list_t l;
    l.duration = 300;
    qos_report_summary_t r;
    r.stream = 2;
    r.expected = 100;
    r.rtt = 20;
    r.queue_delay = 5;
    r.bitrate = e.rate();
    l.items.push_back(r);
    const uint32_t before = e.control().ceiling();
    e.on_report(t, l);
    if (e.control().ceiling() > before) ++steps;
  }
  EXPECT_TRUE(e.control().start_probe_running());
  EXPECT_GE(steps, 2u);
}

// While the control probes and the queues are empty, dummy probe data fills the probe rate.
TEST(QosEntity, FillerProbesMakeUpTheProbeRate) {
  qos_sender_settings_t st = qs_settings();
  QsOwner owner;
  QsSink sink;
  qos_entity_t e(&st, 0, 0);
  e.attach(2, qs_config(0), &owner);
  e.set_active(2, true);
  e.set_sink(2, &sink, false);
  e.pace(1000);
  EXPECT_TRUE(owner.of_type(qos_pdu_probe_dummy).empty());  // nothing queued, no probe yet
  qos_report_list_t l;
  l.duration = 300;
  qos_report_summary_t r;
  r.stream = 2;
  r.expected = 100;
  r.rtt = 20;
  r.queue_delay = 5;
  r.bitrate = 500000;
  l.items.push_back(r);
  e.on_report(1300, l);  // the first report starts the start probe
  ASSERT_TRUE(e.control().probing());
  e.pace(1300);
  owner.pdus.clear();
  e.pace(1350);
  e.pace(1400);
  auto dummies = owner.of_type(qos_pdu_probe_dummy);
  ASSERT_FALSE(dummies.empty());
  uint64_t bytes = 0;
  for (size_t i = 0; i < owner.pdus.size(); ++i) {
    ASSERT_EQ(owner.pdus[i].data.size(), 1000u);
    EXPECT_EQ(owner.pdus[i].stream, 2);
    bytes += owner.pdus[i].data.size();
  }
  const uint16_t first =
      static_cast<qos_probe_dummy_data_pdu_t&>(*dummies[0]).header.probe_index();
  for (size_t i = 0; i < dummies.size(); ++i) {
    const auto& h = static_cast<qos_probe_dummy_data_pdu_t&>(*dummies[i]).header;
    EXPECT_TRUE(h.probe());
    EXPECT_TRUE(h.filler());
    EXPECT_EQ(h.group_id(), 0);
    EXPECT_EQ(h.stream_index(), 2);
    EXPECT_EQ(h.probe_index(), first + i);  // counted up
  }
  // 100 ms at the probe rate, give or take the carry (at most 2048 bytes while probing).
  const uint64_t due = uint64_t(e.control().ceiling()) * 100 / 8000;
  EXPECT_LE(bytes, due + 2048);
  EXPECT_GE(bytes + 2048 + 1000, due);
  EXPECT_TRUE(sink.sent.empty());
}

// Sender to receiver on a link that loses and reorders, reports and NACKs carried back.
TEST(QosSender, LossyLoopIntoTheReceiverDeliversEveryPacketInOrder) {
  struct in_flight_t {
    uint32_t due;
    qos_packet_header_t h;
    msg_db_t* m;
  };
  struct QsLoopSink : qos_receiver_sink_it {
    result_t on_command(uint8_t, const qos_command_block_t*) override { return 0; }
    result_t send_pdu(uint8_t, uint8_t, msg_db_t* m) override {
      back.push_back(qs_flat(m));
      return 0;
    }
    result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }
    std::vector<qs_bytes> back;
  } rx_sink;
  QsFixture f;
  qos_receiver_it* rx = nullptr;
  ASSERT_EQ(CreateQosReceiver(&rx_sink, &rx), 0);
  std::mt19937 rng(7);
  std::deque<in_flight_t> wire;
  uint32_t now = 1000;
  int lost = 0;
  f.sink.forward = [&](const qos_packet_header_t& h, msg_db_t* m, uint32_t) {
    if (rng() % 100 < 5) {
      ++lost;
      return;
    }
    uint32_t jitter = rng() % 4 == 0 ? 12 : 5;  // some overtake others
    wire.push_back({now + jitter, h, m->duplicate()});
  };
  ASSERT_EQ(qs_add(f.tx, 2, qs_config(0)), 0);
  ASSERT_EQ(f.tx->attach_stream(2, &f.sink, 0), 0);
  qos_command_block_t act{qos_cmd_activate, 0, nullptr};
  f.tx->command(2, &act);
  for (auto& p : f.owner.pdus) rx->on_pdu(now, p.data.data(), p.data.size());
  f.owner.pdus.clear();
  std::vector<uint32_t> got;
  const uint32_t n = 3000;
  // 480 kbit/s: below what the control allows before it has learnt that the 5 % loss is random.
  for (uint32_t i = 0; now < 40000; ++now) {
    if (now % 10 == 0) {  // later packets keep pacing going for the repairs
      msg_db_t* p = qs_packet(600, i++);
      f.tx->send_packet(2, 0, now, p, 600, 0);
      p->release();
    }
    std::stable_sort(wire.begin(), wire.end(),
                     [](const in_flight_t& a, const in_flight_t& b) { return a.due < b.due; });
    while (!wire.empty() && wire.front().due <= now) {
      in_flight_t w = wire.front();
      wire.pop_front();
      uint8_t drop;
      uint16_t count;
      msg_db_t* const* list;
      rx->on_packet(now, w.h, w.m, drop, count, list, 0);
      auto tag = [](msg_db_t* m) {
        uint8_t b[4];
        m->peek(0, b, 4);
        return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
      };
      if (drop == 0) got.push_back(tag(w.m));
      for (uint16_t k = 0; k < count; ++k) got.push_back(tag(list[k]));
      w.m->release();
    }
    if (now % 100 == 0) rx->on_tick(now);
    for (auto& b : rx_sink.back) f.tx->on_pdu(now + 5, b.data(), b.size());
    rx_sink.back.clear();
  }
  for (auto& w : wire) w.m->release();
  DestroyQosObject(rx);
  EXPECT_GT(lost, 50);
  std::vector<uint32_t> real;
  for (uint32_t g : got)
    if (g < n) real.push_back(g);
  ASSERT_EQ(real.size(), size_t(n));
  for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(real[k], k) << k;
}

// Timers and the pacing message run on the sender's own loop thread.
TEST(QosSender, PacesOnItsOwnLoopThread) {
  init();
  ref_ptr_t<thread_wrapper_t> loop(thread_mgr_t::instance()->create_thread(
      thread_kind_user, thread_flag_notify_when_empty | thread_flag_event, 8192, true, "qos-tx",
      all_channels));
  ASSERT_NE(loop.get(), nullptr);
  struct QsFnMsg : msg_it {
    explicit QsFnMsg(std::function<void()> f) : fn(std::move(f)) {}
    void run() override { fn(); }
    std::function<void()> fn;
  };
  auto on_loop = [&](std::function<void()> fn) {
    std::atomic<bool> done{false};
    loop->post(new QsFnMsg([&] {
      fn();
      done = true;
    }));
    while (!done) usleep(1000);
  };
  QsOwner owner;
  QsSink sink;
  qos_sender_it* tx = nullptr;
  std::atomic<size_t> sent{0};
  sink.forward = [&](const qos_packet_header_t&, msg_db_t*, uint32_t) { ++sent; };
  on_loop([&] {
    CreateQosSender(&owner, &tx);
    qs_add(tx, 3, qs_config(1));
    tx->attach_stream(3, &sink, 0);
    msg_db_t* p = qs_packet(1000);
    // Far more than one pacing run lets out: the timer sends the rest.
    for (int i = 0; i < 100; ++i) tx->send_packet(3, 0, get_ticks(), p, 1000, 0);
    p->release();
  });
  for (int i = 0; i < 10000 && sent < 100; ++i) usleep(1000);
  EXPECT_EQ(sent.load(), 100u);
  on_loop([&] { DestroyQosObject(tx); });
  uninit();
}

}  // namespace
}  // namespace wdn
