// Data records into the engine's receive graph, as a bound connection routes them: QoS headers
// and RTP into the QoS receiver, QoS PDUs, cursor and screen RTCP; audio RTP and RTCP into the
// shared audio, whose queue is then handed to the playout engine (a null device). The input is
// a sequence of records, each after a 16-bit big-endian length. One graph serves the run (its
// threads make one per input slow); it is never destroyed, since at exit this thread's
// allocator cache is gone before static teardown. The audio side is made per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/rodozev/rodozev_audio.h"
#include "app/rodozev/rodozev_graph.h"
#include "app/rodozev/rodozev_receive_graph.h"
#include "app/rodozev/rodozev_record.h"

namespace {

class null_sink : public bd_rodozev::rodozev_graph_sink {
 public:
  void send_record(uint8_t, const uint8_t*, size_t) override {}
  void first_picture() override {}
};

class null_target : public bd_rodozev::rodozev_av_target {
 public:
  void set_free_run(bool) override {}
  void set_audio_reference(uint64_t) override {}
};

// A clock that stands still: sender reports are used for timing, the sync switch never starts.
uint32_t still_clock() { return 1000; }

null_sink g_sink;

// Damaged Huffman cursor shapes are kept as dumps and problems are logged: keep both out of the
// user's state folder.
std::string g_state_dir;

void remove_state_dir() { std::system(("rm -rf " + g_state_dir).c_str()); }

void use_private_state_dir() {
  char templ[] = "/tmp/rodozev_graph_fuzz_XXXXXX";
  if (!mkdtemp(templ)) std::abort();
  g_state_dir = templ;
  setenv("XDG_STATE_HOME", templ, 1);
  std::atexit(remove_state_dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bd_rodozev;
  static const bool state_dir = (use_private_state_dir(), true);
  (void)state_dir;
  null_target target;
  static rodozev_graph* const g = make_engine_receive_graph(false, &g_sink).release();
  // Made on the first audio record: most inputs have none, and the engine costs a thread.
  std::unique_ptr<rodozev_audio> audio;
  auto audio_side = [&]() -> rodozev_audio* {
    if (!audio) audio = rodozev_audio::create(&target, "null", &still_clock);
    return audio.get();
  };
  uint32_t tick = 1000;
  while (size >= 2) {
    const size_t n = size_t(data[0]) << 8 | data[1];
    data += 2;
    size -= 2;
    const size_t take = n < size ? n : size;
    const record_view r = parse_record(data, take);
    data += take;
    size -= take;
    tick += 5;
    if (r.status != record_status::ok) continue;
    switch (r.kind) {
      case k_rec_asrtp:
        g->screen_rtp(tick, r.qos_header, r.payload, r.payload_length);
        break;
      case k_rec_asrtcp:
        g->screen_rtcp(r.payload, r.payload_length);
        break;
      case k_rec_ascursor:
        g->cursor(tick, r.payload, r.payload_length);
        break;
      case k_rec_audiortp:
        g->audio_rtp(tick, r.qos_header, r.payload, r.payload_length);
        if (rodozev_audio* a = audio_side())
          a->push_rtp(still_clock(), r.payload, r.payload_length);
        break;
      case k_rec_audiortcp:
        g->audio_rtcp(r.payload, r.payload_length);
        if (rodozev_audio* a = audio_side()) a->on_rtcp(still_clock(), r.payload, r.payload_length);
        break;
      case k_rec_qossender:
        g->qos_pdu(tick, r.payload, r.payload_length);
        break;
      default:
        break;
    }
  }
  if (audio) audio->on_lack_of_data();
  return 0;
}
