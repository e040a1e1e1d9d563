/*
 * Wires the receiving side of a screen share and forwards records between the data link and the
 * engine objects. Screen and audio RTP first pass through one shared QoS receiver, which may hold
 * packets back and later release several at once; RTCP, cursor and QoS records go straight to
 * their consumer. Decoded pictures return through a small video input that belongs to the graph,
 * so the first one can be reported before later frames simply flow on to the tee. Replies from the
 * engine objects leave as records through the sink. The graph must be built before use, and
 * teardown silences each source of callbacks before releasing anything.
 */
#include "app/rodozev/rodozev_receive_graph.h"

#include <atomic>
#include <vector>

#include "app/app_log.h"
#include "app/rodozev/rodozev_audio.h"
#include "app/rodozev/rodozev_record.h"
#include "common/platform/util/clock.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/channels/qos/qos_receiver.h"
#include "engine/core/morvia.h"

namespace bd_rodozev {

namespace {

using Morvia::ComPtr;

constexpr uint32_t k_screen_ssrc = 0x1234;
constexpr int32_t k_fec_mode = 2;
constexpr uint8_t k_fec_payload_type = 110;

// Flattens a message that may span several blocks into one contiguous vector. An empty message
// gives an empty vector, and the copy is then skipped because there is no storage to point at.
std::vector<uint8_t> bytes_of(const wdn::msg_db_t* m) {
  std::vector<uint8_t> out(m->length());
  if (!out.empty()) m->peek(0, out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// Declared ahead because the video input stores a pointer to the graph while the graph holds the
// input by value. For the same reason Deliver is defined only after the graph class is complete.
class engine_receive_graph;

// The graph's place in the video chain, between the deliver adaptor and the tee. Not counted:
// the graph outlives its connection to the adaptor.
class graph_video_input final : public Morvia::IVideoInput, public Morvia::IVideoOutput {
 public:
  explicit graph_video_input(engine_receive_graph* graph) : graph_(graph) {}
  // Hands out pointers without counting a reference, which fits the fixed AddRef and Release
  // below: the object is a member of the graph and must never be deleted through an interface.
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    if (!out) return Morvia::kErrNullOut;
    *out = nullptr;
    if (!iid) return Morvia::kErrNoInterface;
    if (*iid == Morvia::IID_IVideoInput) {
      *out = static_cast<Morvia::IVideoInput*>(this);
      return Morvia::kOk;
    }
    // The base interface is answered with the IVideoOutput pointer each time, so callers that
    // compare base pointers see one object despite the two parents.
    if (*iid == Morvia::IID_IVideoOutput || *iid == Morvia::IID_IWdNUnknown) {
      *out = static_cast<Morvia::IVideoOutput*>(this);
      return Morvia::kOk;
    }
    return Morvia::kErrNoInterface;
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t time_ms,
                  const Morvia::DeliveryRecord* extra) override;
  // The tee is the downstream; the graph wires it, so these only answer.
  int32_t Connect(Morvia::IVideoInput*) override { return Morvia::kErrNotImpl; }
  int32_t Disconnect() override { return Morvia::kOk; }
  int32_t GetConnected(Morvia::IVideoInput** out) override {
    if (!out) return Morvia::kErrInvalidArg;
    *out = nullptr;
    return Morvia::kOk;
  }

 private:
  engine_receive_graph* graph_;
};

class engine_receive_graph final : public rodozev_graph,
                                   public Morvia::IRtpTransport,
                                   public Morvia::IDSRecvChannelObserver_RealTime,
                                   public wdn::qos_receiver_sink_it,
                                   public rodozev_av_target {
 public:
  // Only stores the pointers. Everything that can call back into the graph is created in build(),
  // once the object is fully constructed.
  explicit engine_receive_graph(rodozev_graph_sink* sink) : sink_(sink), video_(this) {}
  ~engine_receive_graph() override;

  void build(bool share_audio);

  // rodozev_graph (worker).
  void screen_rtp(uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                  size_t length) override;
  void screen_rtcp(const uint8_t* data, size_t length) override {
    if (!session_.Get()) {
      bd_log("rodozev_data_adaptor::on_process_asrtcp !_p_ds_sess");
      return;
    }
    session_->ProcessRtcp(data, static_cast<uint32_t>(length));
  }
  void cursor(uint32_t tick, const uint8_t* data, size_t length) override {
    if (!channel_.Get()) {
      bd_log("rodozev_data_adaptor::on_process_ascursor !_p_ds_rchl");
      return;
    }
    channel_->ReceiveCursorPacket(0, data, static_cast<uint32_t>(length), tick);
  }
  // The result says whether the record was taken, not whether it played: false means only that
  // this graph has no audio engine, while a packet the QoS receiver refuses still gives true.
  bool audio_rtp(uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                 size_t length) override;
  bool audio_rtcp(const uint8_t* data, size_t length) override {
    if (!audio_) return false;
    audio_->on_rtcp(wdn::get_ticks(), data, length);
    return true;
  }
  void qos_pdu(uint32_t tick, const uint8_t* data, size_t length) override {
    if (!qos_) {
      bd_log("rodozev_data_adaptor::on_process_qossender !_p_qos_receiver");
      return;
    }
    qos_->on_pdu(tick, data, length);
  }
  int attach_render(Morvia::IVideoInput* input) override {
    return tee_outputs_.Get() ? tee_outputs_->AddOutput(input) : Morvia::kErrFail;
  }
  void detach_render(Morvia::IVideoInput* input) override {
    if (tee_outputs_.Get()) tee_outputs_->RemoveOutput(input);
  }

  // IRtpTransport (channel threads): only RTCP goes back.
  int32_t SendRtp(uint32_t, const uint8_t*, uint32_t) override { return 0; }
  int32_t SendRtcp(uint32_t, const uint8_t* data, uint32_t length, uint32_t, uint32_t) override {
    sink_->send_record(k_rec_asrtcp, data, length);
    return 0;
  }

  // IDSRecvChannelObserver_RealTime (channel threads).
  int32_t RequestRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                          uint8_t flag) override {
    // Both 16-bit values go high byte first and the flag is reduced to 0 or 1. Layer 1, frame
    // 0x0203, value 0x0405 and flag 1 become the bytes 1 2 3 4 5 1.
    const uint8_t body[6] = {layer,
                             static_cast<uint8_t>(frame_number >> 8),
                             static_cast<uint8_t>(frame_number),
                             static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value),
                             static_cast<uint8_t>(flag ? 1 : 0)};
    sink_->send_record(k_rec_channel_request, body, sizeof body);
    return 0;
  }
  int32_t OnFrameTime(uint64_t) override { return 0; }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return 0; }

  // qos_receiver_sink_it (worker).
  wdn::result_t on_command(uint8_t, const wdn::qos_command_block_t*) override { return 0; }
  wdn::result_t send_pdu(uint8_t, uint8_t, wdn::msg_db_t* buffer) override {
    if (!buffer) return 0;
    const std::vector<uint8_t> pdu = bytes_of(buffer);
    // The buffer's reference is given up here, on the one path that received a buffer, so the
    // bytes have to be copied out beforehand and the record sent from the copy.
    buffer->release();
    sink_->send_record(k_rec_qos_report, pdu.data(), pdu.size());
    return 0;
  }
  wdn::result_t on_loss_alarm(uint8_t, uint32_t) override { return 0; }

  // rodozev_av_target (the playout engine's thread).
  void set_free_run(bool on) override {
    if (channel_.Get()) channel_->SetFreeRunPlayout(on ? 1 : 0);
  }
  // The channel takes the value as two halves, low word first: 0x0000000580000000 arrives as
  // 0x80000000 and then 5.
  void set_audio_reference(uint64_t q32) override {
    if (channel_.Get())
      channel_->SetAudioReference(static_cast<uint32_t>(q32), static_cast<uint32_t>(q32 >> 32));
  }

  // The deliver adaptor's thread.
  int32_t deliver(Morvia::IVideoFrame* frame, uint32_t time_ms,
                  const Morvia::DeliveryRecord* extra) {
    if (tee_input_.Get()) tee_input_->Deliver(frame, time_ms, extra);
    // exchange returns the previous value, so just one frame per graph finds it false and reports,
    // even if deliveries overlap. The frame has already gone to the tee by then, and a missing tee
    // does not suppress the report.
    if (!first_picture_.exchange(true)) sink_->first_picture();
    return Morvia::kOk;
  }

 private:
  // Runs the packet through the QoS receiver; calls take(packet, length) for the packet when it
  // is to be delivered now and then for every packet the receiver releases. False when the
  // header is refused.
  template <class F>
  bool through_qos(const char* label, uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                   size_t length, F take);

  // Borrowed: it must outlive the graph. It is called from the channel's, the adaptor's and the
  // worker's threads.
  rodozev_graph_sink* const sink_;
  // Held by value and connected by address, so the graph must stay where it was allocated while
  // the adaptor is connected.
  graph_video_input video_;
  // Not a smart pointer: the receiver is given back through DestroyQosObject in the destructor.
  // Null when creation failed, which the record handlers check.
  wdn::qos_receiver_it* qos_ = nullptr;
  ComPtr<Morvia::IDSSession> session_;
  ComPtr<Morvia::IDSRecvChannel> channel_;
  ComPtr<Morvia::IVideoOutput> converter_;
  ComPtr<Morvia::IVideoOutput> deliver_;
  // This and the next field are two interfaces of the same tee: frames enter through one, render
  // targets are added and removed through the other.
  ComPtr<Morvia::IVideoInput> tee_input_;
  ComPtr<Morvia::IVideoTeeOutput> tee_outputs_;
  // Null unless the client shares audio; the audio handlers then return false.
  std::unique_ptr<rodozev_audio> audio_;
  std::atomic<bool> first_picture_{false};
};

int32_t graph_video_input::Deliver(Morvia::IVideoFrame* frame, uint32_t time_ms,
                                   const Morvia::DeliveryRecord* extra) {
  return graph_->deliver(frame, time_ms, extra);
}

void engine_receive_graph::build(bool share_audio) {
  wdn::CreateQosReceiver(this, &qos_);
  if (!qos_) bd_log("rodozev_data_adaptor::build_graph no QoS receiver");

  Morvia::GContent* content = Morvia::GetContent(0);
  if (content) {
    Morvia::IDSSession* session = nullptr;
    if (content->CreateDSSession(this, &session) >= 0)
      session_ = ComPtr<Morvia::IDSSession>::Adopt(session);
    ComPtr<Morvia::IWdNUnknown> channel;
    // Starts as a failure so that the log line below shows an error code when there was no session
    // to ask for a channel.
    int32_t rc = Morvia::kErrFail;
    if (session_.Get()) {
      rc = session_->CreateRecvChannel(k_screen_ssrc, 0,
                                       static_cast<Morvia::IDSRecvChannelObserver_RealTime*>(this),
                                       channel.Receive());
    }
    if (rc >= 0 && channel.Get())
      channel->QueryInterface(&Morvia::IID_IDSRecvChannel, channel_.ReceiveVoid());
    if (channel_.Get())
      channel_->SetFecParam(k_fec_mode, k_fec_payload_type);
    else
      bd_log("rodozev_data_adaptor::build_graph no share receive channel: %d", rc);

    // The parts come back as the base interface and are queried for the ones needed. Each link is
    // made only if both of its ends exist, so a missing part leaves a gap in the chain without
    // stopping the rest of the build.
    ComPtr<Morvia::IWdNUnknown> converter, deliver, tee;
    content->CreateASData2VideoFrameConverter(nullptr, nullptr, converter.Receive());
    content->CreateVideoDeliverAdaptor(deliver.Receive());
    content->CreateVideoTee(tee.Receive());
    if (converter.Get())
      converter->QueryInterface(&Morvia::IID_IVideoOutput, converter_.ReceiveVoid());
    if (deliver.Get()) deliver->QueryInterface(&Morvia::IID_IVideoOutput, deliver_.ReceiveVoid());
    if (tee.Get()) {
      tee->QueryInterface(&Morvia::IID_IVideoInput, tee_input_.ReceiveVoid());
      tee->QueryInterface(&Morvia::IID_IVideoTeeOutput, tee_outputs_.ReceiveVoid());
    }
    // Channel -> converter -> deliver adaptor -> this graph -> tee -> render targets.
    if (channel_.Get() && converter.Get()) {
      ComPtr<Morvia::IASInput> as_input;
      converter->QueryInterface(&Morvia::IID_IASInput, as_input.ReceiveVoid());
      if (as_input.Get()) channel_->Connect(as_input.Get());
    }
    if (converter_.Get() && deliver.Get()) {
      ComPtr<Morvia::IVideoInput> deliver_input;
      deliver->QueryInterface(&Morvia::IID_IVideoInput, deliver_input.ReceiveVoid());
      if (deliver_input.Get()) converter_->Connect(deliver_input.Get());
    }
    if (deliver_.Get()) deliver_->Connect(&video_);
  }
  if (share_audio) audio_ = rodozev_audio::create(this);
}

// Sources are disconnected from the channel downwards before any reference is dropped, since they
// hold plain pointers to this graph. The explicit audio reset matters: left to member destruction,
// the playout engine would go only after this whole body had run.
engine_receive_graph::~engine_receive_graph() {
  // The playout thread reaches the channel: it stops first.
  audio_.reset();
  if (channel_.Get()) channel_->Disconnect();
  if (converter_.Get()) converter_->Disconnect();
  // After this the adaptor's thread delivers nothing more into the graph.
  if (deliver_.Get()) deliver_->Disconnect();
  channel_.Reset();
  session_.Reset();
  converter_.Reset();
  deliver_.Reset();
  tee_outputs_.Reset();
  tee_input_.Reset();
  if (qos_) wdn::DestroyQosObject(qos_);
  qos_ = nullptr;
}

template <class F>
bool engine_receive_graph::through_qos(const char* label, uint32_t tick, const uint8_t* qos_header,
                                       const uint8_t* rtp, size_t length, F take) {
  wdn::qos_packet_header_t header;
  // No length comes with the header, so the caller must supply at least wire_size readable bytes.
  header.parse(qos_header, wdn::qos_packet_header_t::wire_size);
  wdn::msg_db_t* packet = wdn::msg_db_t::create(static_cast<uint32_t>(length));
  if (!packet) return false;
  packet->write(rtp, static_cast<uint32_t>(length));
  // Starts non-zero so that the packet is delivered directly only if the receiver sets this to 0.
  uint8_t drop = 255;
  uint16_t count = 0;
  wdn::msg_db_t* const* list = nullptr;
  const wdn::result_t rc = qos_->on_packet(tick, header, packet, drop, count, list, 0);
  // Drops this function's own reference on every path, refused packets included. The direct
  // delivery below reads the caller's bytes and does not need the buffer.
  packet->release();
  if (rc != 0) {
    bd_log("rodozev_data_adaptor::on_process_%s QoS header refused: %d", label, rc);
    return false;
  }
  // The current packet goes before the released ones to keep sequence order. With QoS packets 13,
  // 14 and 15 held for a missing 12, the arrival of 12 lets 12 to 15 through in that order.
  if (drop == 0) take(rtp, length);
  for (uint16_t i = 0; i < count && list; ++i) {
    const wdn::msg_db_t* m = list[i];
    if (!m) continue;
    // A single-block message is read in place; a chained one is flattened first. Either way the
    // bytes are only lent for the call, so take must not keep the pointer.
    if (!m->next()) {
      take(reinterpret_cast<const uint8_t*>(m->rd_ptr()), m->block_length());
    } else {
      const std::vector<uint8_t> flat = bytes_of(m);
      take(flat.data(), flat.size());
    }
  }
  return true;
}

void engine_receive_graph::screen_rtp(uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                                      size_t length) {
  if (!qos_) {
    bd_log("rodozev_data_adaptor::on_process_asrtp msg!_p_qos_receiver");
    return;
  }
  through_qos("asrtp", tick, qos_header, rtp, length, [&](const uint8_t* p, size_t n) {
    bd_log("rodozev_data_adaptor::on_process_asrtp %u", static_cast<unsigned>(n));
    if (!channel_.Get()) {
      bd_log("rodozev_data_adaptor::on_process_asrtp !_p_ds_rchl");
      return;
    }
    // Released packets carry the tick of the record that freed them, not that of their own
    // arrival.
    channel_->ReceiveRtpPacket(p, static_cast<uint32_t>(n), tick);
  });
}

bool engine_receive_graph::audio_rtp(uint32_t tick, const uint8_t* qos_header, const uint8_t* rtp,
                                     size_t length) {
  if (!qos_) {
    bd_log("rodozev_data_adaptor::on_process_audiortp msg!_p_qos_receiver");
    return true;
  }
  // Checked before the QoS receiver sees the packet, so audio that nobody will play does not alter
  // its state.
  if (!audio_) return false;
  through_qos("audiortp", tick, qos_header, rtp, length, [&](const uint8_t* p, size_t n) {
    bd_log("rodozev_data_adaptor::on_process_audiortp %u", static_cast<unsigned>(n));
    // The record check guarantees the 12-byte header of the packet itself; a released one is
    // checked here.
    if (n >= k_rtp_header_size) audio_->push_rtp(tick, p, n);
  });
  return true;
}

}  // namespace

std::unique_ptr<rodozev_graph> make_engine_receive_graph(bool share_audio,
                                                         rodozev_graph_sink* sink) {
  auto graph = std::make_unique<engine_receive_graph>(sink);
  graph->build(share_audio);
  return graph;
}

// Acts on the whole process and has to run before a graph is made, because build() gets its share
// channel from these factories.
void install_engine_receive_graph() {
  // The DS session's channel is the engine's shared-screen receive channel.
  Morvia::InstallDSChannelFactories();
  set_rodozev_graph_factory(&make_engine_receive_graph);
}

}  // namespace bd_rodozev
