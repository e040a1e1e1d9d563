/*
 * Moves shared audio from the link's worker to the playout engine and lets that audio steer the
 * screen's clock. The worker only queues packets and records sender reports under lock_. The
 * engine then calls on_lack_of_data, which empties the queue, stamps each packet with a time
 * derived from the latest report and feeds it back to the engine. Once the first report is old
 * enough, the same callback also runs the A/V-sync switch and passes the playout position to the
 * screen side.
 */
#include "app/rodozev/rodozev_audio.h"

#include "app/app_log.h"
#include "common/platform/util/clock.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/rtp_packet.h"

namespace bd_rodozev {

std::unique_ptr<rodozev_audio> rodozev_audio::create(rodozev_av_target* target, const char* device,
                                                     tick_source clock) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<rodozev_audio> a(new rodozev_audio(target, clock ? clock : &wdn::get_ticks));
  ns_liveplay::ISimpleOstraPlayback* engine = nullptr;
  ns_liveplay::CreateOstraPlayback(&engine, device);
  if (!engine) {
    bd_log("rodozev_data_adaptor::build_graph no playout engine");
    return nullptr;
  }
  // Stored before Init and StartPlayout: the early returns below rely on the destructor finding
  // the engine here, and on_lack_of_data uses engine_ without a null check.
  a->engine_ = engine;
  if (engine->Init(a.get()) != 0) {
    bd_log("rodozev_data_adaptor::build_graph playout engine init failed");
    return nullptr;  // the destructor destroys the engine
  }
  engine->SetFlag(1);
  engine->SetDelayRange(300, 1000);
  const int32_t rc = engine->StartPlayout();
  if (rc != 0) {
    bd_log("rodozev_data_adaptor::build_graph StartPlayout failed: %d", rc);
    return nullptr;
  }
  return a;
}

// Also runs for an engine whose Init or StartPlayout failed, so all three steps are applied to a
// half-started engine too. Playout stops before the engine is destroyed because the engine holds
// this object as its sink.
rodozev_audio::~rodozev_audio() {
  if (engine_) {
    engine_->StopPlayout();
    engine_->Terminate();
    ns_liveplay::DestroyOstraPlayback(engine_);
    engine_ = nullptr;
  }
}

// Makes room first, then appends, so the count limit holds after the push as well. With ticks 0
// and 10 queued, a push at 2011 drops both (2011 and 2001 ms old); at 2000 both would stay. The
// unsigned difference survives a tick wrap: 100 minus 0xFFFFFF00 is 356. Ticks must not run
// backwards, since one behind the front gives a huge difference and drops it.
void audio_packet_queue::push(uint32_t tick, const uint8_t* data, size_t length) {
  while (!packets_.empty() &&
         (packets_.size() >= k_max_count || tick - packets_.front().tick > k_max_span_ms)) {
    packets_.pop_front();
    ++dropped_;
  }
  packets_.push_back(packet{tick, std::vector<uint8_t>(data, data + length)});
}

void rodozev_audio::push_rtp(uint32_t tick, const uint8_t* rtp, size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.push(tick, rtp, length);
}

void rodozev_audio::on_rtcp(uint32_t tick, const uint8_t* data, size_t length) {
  Morvia::rtcp_split_compound(data, length,
                              [&](const uint8_t* p, size_t n) { on_rtcp_packet(tick, p, n); });
}

void rodozev_audio::on_rtcp_packet(uint32_t tick, const uint8_t* data, size_t length) {
  if (!Morvia::rtcp_is_valid_packet(data, length)) {
    bd_log("rodozev_data_adaptor::on_process_rtcppacket received a invalid RTCP packet.");
    return;
  }
  // The type byte may be read only after the validity check above. Other valid RTCP types are
  // ignored without a log line.
  if (data[1] != Morvia::kRtcpSr) return;
  if (!Morvia::rtcp_is_sender_report(data, length)) {
    bd_log("rodozev_data_adaptor::on_process_rtcppacket received a invalid RTCP SR packet.");
    return;
  }
  Morvia::RtcpSenderInfo info;
  Morvia::rtcp_read_sender_info(data, &info);
  std::lock_guard<std::mutex> hold(lock_);
  // Only the first report starts the sync wait; later ones refresh the NTP/RTP pair without
  // restarting it.
  if (!report_seen_) first_report_tick_ = tick;
  report_ntp_ = info.ntp;
  report_rtp_ = info.rtp_timestamp;
  report_seen_ = true;
}

// Under the lock it only takes the queue and copies the report, so push_rtp does not wait while
// the engine works. The whole batch is timed against that one copy.
int32_t rodozev_audio::on_lack_of_data() {
  std::deque<audio_packet_queue::packet> taken;
  bool report_seen;
  uint64_t report_ms;
  uint32_t report_rtp;
  bool ready;
  {
    std::lock_guard<std::mutex> hold(lock_);
    taken = queue_.take_all();
    report_seen = report_seen_;
    report_ms = wdn::ntp_to_ms(report_ntp_);
    report_rtp = report_rtp_;
    // Needs a packet in this batch as well as an old enough report: a difference of 5000 ms is not
    // enough, 5001 is. Once set, the flag stays set.
    if (report_seen && !taken.empty() && clock_() - first_report_tick_ > k_sync_after_ms)
      sync_ready_ = true;
    ready = sync_ready_;
  }
  for (const audio_packet_queue::packet& p : taken) {
    const uint8_t* d = p.bytes.data();
    const size_t n = p.bytes.size();
    const uint8_t* payload = Morvia::rtp_get_payload(n, d);
    if (!payload) {
      bd_log("rodozev_data_adaptor::on_lack_of_data invalid RTP packet of %zu bytes", n);
      continue;
    }
    const int32_t pt = Morvia::rtp_get_payload_type(d);
    uint64_t time = 0;
    if (report_seen) {
      // The signed difference handles packets from before the report and timestamp wrap: 960 ticks
      // earlier gives -960, and 100 against 0xFFFFFFF0 gives 116. Without a report, or if the
      // conversion fails, the packet goes in with time 0.
      const int32_t diff = static_cast<int32_t>(Morvia::rtp_get_timestamp(d) - report_rtp);
      if (engine_->RtpTimestampToMs(report_ms, diff, pt, &time) != 0) time = 0;
    }
    const int32_t rt =
        engine_->ReceivedRTPPacket(Morvia::rtp_get_sequence_number(d), time, pt, payload,
                                   static_cast<int32_t>(Morvia::rtp_payload_length(n, d)), 0);
    if (rt < 0)
      bd_log(
          "rodozev_data_adaptor::on_lack_of_data _ostraplayback->ReceivedRTPPacket failed! rt = %d",
          rt);
  }
  // The packets are already with the engine here, so audio plays during the wait while the screen
  // side is left alone.
  if (!ready) return -1;

  const uint32_t now = clock_();
  int32_t level = 0;
  engine_->GetOutputLevel(&level);
  // Read before on_request, which can change the count; the comparison below logs only the step
  // from some segments to none.
  const uint32_t segments_before = av_.segments();
  switch (av_.on_request(now, level > 0)) {
    case wdn::av_sync_state_t::switch_off:
      bd_log("rodozev_data_adaptor::on_lack_of_data disable av sync");
      if (target_) target_->set_free_run(true);
      break;
    case wdn::av_sync_state_t::switch_on:
      bd_log(
          "rodozev_data_adaptor::on_lack_of_data enable av sync, as there is %u continue audio "
          "active segment!",
          av_.segments());
      if (target_) target_->set_free_run(false);
      break;
    case wdn::av_sync_state_t::keep:
      break;
  }
  if (av_.segments() == 0 && segments_before != 0)
    bd_log("rodozev_data_adaptor::on_lack_of_data audio quiet, active segments reset");
  // Sent in free run too, whichever way the switch stands. The target expects 32.32 seconds, so
  // 1500 ms is 0x180000000.
  uint64_t position = 0;
  if (engine_->GetPlayoutTimestamp(&position) == 0 && target_)
    target_->set_audio_reference(wdn::ms_to_q32(position));
  return -1;
}

size_t rodozev_audio::queued() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}

uint64_t rodozev_audio::dropped() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.dropped();
}

bool rodozev_audio::sync_ready() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sync_ready_;
}

}  // namespace bd_rodozev
