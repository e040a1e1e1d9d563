/*
 * Implements the host's operations on send, receive and parse channels. Plain operations are
 * looked up in a forwarding table and passed to the unit's engine channel, while those that
 * create, destroy or rewire something have their own methods. Create asks the session for a
 * channel and stores its interfaces in a unit whose pointer becomes the handle. A receive unit
 * also owns a small picture graph with two tees: the data callback hangs on the first, while mixer
 * ports, send channels and other inputs hang on the second. Whatever was attached is detached by
 * passing the same input pointer again.
 */
#include "engine/veneer/video_channel_facades.h"

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/core/engine_iids.h"
#include "engine/core/video_graph.h"
#include "engine/veneer/video_capture_unit.h"
#include "engine/veneer/video_channel_units.h"
#include "engine/veneer/video_facade_common.h"

namespace Veneer {

using namespace Morvia;

// The rows cover 2 to 4 and 7 to 30, which makes the 27 in the array size. A longer list does not
// compile, and a shorter one would leave value-initialised rows at the end. The dump option is a
// Queried row because its method belongs to IDumpInfo, not to the channel interface, so the row
// carries that interface's id.
const ForwarderRow kVideoSendForwarders[27] = {
    Direct<2, 4, 0, &IVideoSendChannel::LockChannel>("IVideoSendChannel"),
    Direct<3, 5, 0, &IVideoSendChannel::UnlockChannel>("IVideoSendChannel"),
    Queried<4, 3, 1, &IDumpInfo::SetDumpOption>(&IID_IDumpInfo, "IDumpInfo"),
    Direct<7, 8, 2, &IVideoSendChannel::SetFec>("IVideoSendChannel"),
    Direct<8, 9, 2, &IVideoSendChannel::GetFec>("IVideoSendChannel"),
    Direct<9, 10, 2, &IVideoSendChannel::SetNtpReference>("IVideoSendChannel"),
    Direct<10, 11, 0, &IVideoSendChannel::RequestKeyFrame>("IVideoSendChannel"),
    Direct<11, 12, 2, &IVideoSendChannel::RequestKeyFrameForSize>("IVideoSendChannel"),
    Direct<12, 13, 2, &IVideoSendChannel::ReportLoss>("IVideoSendChannel"),
    Direct<13, 14, 1, &IVideoSendChannel::ReportPerformance>("IVideoSendChannel"),
    Direct<14, 15, 2, &IVideoSendChannel::SetNetworkStatus>("IVideoSendChannel"),
    Direct<15, 16, 1, &IVideoSendChannel::SetDelay>("IVideoSendChannel"),
    Direct<16, 17, 2, &IVideoSendChannel::SetPeerNetworkStatus>("IVideoSendChannel"),
    Direct<17, 18, 5, &IVideoSendChannel::ReportPeerStatistics>("IVideoSendChannel"),
    Direct<18, 19, 2, &IVideoSendChannel::SetRateMode>("IVideoSendChannel"),
    Direct<19, 20, 3, &IVideoSendChannel::SetEncodeLevels>("IVideoSendChannel"),
    Direct<20, 21, 1, &IVideoSendChannel::SetMaxLevel>("IVideoSendChannel"),
    Direct<21, 22, 2, &IVideoSendChannel::SetReceiverRequests>("IVideoSendChannel"),
    Direct<22, 23, 5, &IVideoSendChannel::GetEncodeInfo>("IVideoSendChannel"),
    Direct<23, 24, 2, &IVideoSendChannel::GetByteCounters>("IVideoSendChannel"),
    Direct<24, 25, 8, &IVideoSendChannel::GetFrameCounters>("IVideoSendChannel"),
    Direct<25, 26, 1, &IVideoSendChannel::SetComplexityOptionA>("IVideoSendChannel"),
    Direct<26, 27, 1, &IVideoSendChannel::SetComplexityOptionB>("IVideoSendChannel"),
    Direct<27, 28, 1, &IVideoSendChannel::SetSizeDependentSourceLevel>("IVideoSendChannel"),
    Direct<28, 29, 1, &IVideoSendChannel::SetPerformanceSizeLevel>("IVideoSendChannel"),
    Direct<29, 30, 1, &IVideoSendChannel::SetRandomAccess>("IVideoSendChannel"),
    Direct<30, 31, 1, &IVideoSendChannel::SetRecordEnabled>("IVideoSendChannel"),
};

// Thirteen rows, 2 and 4 to 15. The numbers are this table's own: 4 delivers an RTP packet here,
// while in the send table it sets the dump option.
const ForwarderRow kVideoRecvForwarders[13] = {
    Queried<2, 3, 1, &IDumpInfo::SetDumpOption>(&IID_IDumpInfo, "IDumpInfo"),
    Direct<4, 6, 3, &IVideoRecvChannel::ReceiveRtpPacket>("IVideoRecvChannel"),
    Direct<5, 7, 2, &IVideoRecvChannel::SetAudioReference>("IVideoRecvChannel"),
    Direct<6, 10, 2, &IVideoRecvChannel::SetFecParam>("IVideoRecvChannel"),
    Direct<7, 11, 2, &IVideoRecvChannel::GetFecParam>("IVideoRecvChannel"),
    Direct<8, 12, 3, &IVideoRecvChannel::NotImplemented12>("IVideoRecvChannel"),
    Direct<9, 13, 2, &IVideoRecvChannel::GetLastFrameTime>("IVideoRecvChannel"),
    Direct<10, 14, 6, &IVideoRecvChannel::GetStatistics>("IVideoRecvChannel"),
    Direct<11, 15, 1, &IVideoRecvChannel::SetDecodeFlag>("IVideoRecvChannel"),
    Direct<12, 16, 1, &IVideoRecvChannel::SetKeyRequestMode>("IVideoRecvChannel"),
    Direct<13, 17, 1, &IVideoRecvChannel::GetLastPictureInfo>("IVideoRecvChannel"),
    Direct<14, 18, 0, &IVideoRecvChannel::RequestKeyFrameNow>("IVideoRecvChannel"),
    Direct<15, 19, 2, &IVideoRecvChannel::SetSkipWindow>("IVideoRecvChannel"),
};

// Ten rows, 2 and 4 to 12. They part from the receive table after 10: key request mode is 11 here
// and 12 there, because this table has no row for a decode flag.
const ForwarderRow kVideoParseForwarders[10] = {
    Queried<2, 3, 1, &IDumpInfo::SetDumpOption>(&IID_IDumpInfo, "IDumpInfo"),
    Direct<4, 3, 2, &IVideoParseChannel::ReceiveRtpPacket>("IVideoParseChannel"),
    Direct<5, 4, 2, &IVideoParseChannel::SetAudioReference>("IVideoParseChannel"),
    Direct<6, 7, 2, &IVideoParseChannel::SetFecParam>("IVideoParseChannel"),
    Direct<7, 8, 2, &IVideoParseChannel::GetFecParam>("IVideoParseChannel"),
    Direct<8, 9, 3, &IVideoParseChannel::NotImplemented9>("IVideoParseChannel"),
    Direct<9, 10, 2, &IVideoParseChannel::GetLastFrameTime>("IVideoParseChannel"),
    Direct<10, 11, 5, &IVideoParseChannel::GetStatistics>("IVideoParseChannel"),
    Direct<11, 12, 1, &IVideoParseChannel::SetKeyRequestMode>("IVideoParseChannel"),
    Direct<12, 13, 0, &IVideoParseChannel::RequestKeyFrameNow>("IVideoParseChannel"),
};

// ---- send ----

int32_t CVeneer_VideoSendChannel::Forward(uint8_t op, Handle handle,
                                          std::initializer_list<Value> args) {
  // The operation is checked before the handle, so an unknown number answers kErrNotImpl even with
  // a null handle.
  const ForwarderRow* row = FindRow(kVideoSendForwarders, op);
  if (!row) return kErrNotImpl;
  if (!handle) return kErrInvalidArg;
  IVideoSendChannel* c = static_cast<CVeneer_VideoSendChannel_Unit*>(handle)->channel;
  return RunForwarder(*row, c, c, args);
}

int32_t CVeneer_VideoSendChannel::Create(Value channel_id, Value parameter, Handle* out) {
  return CreateOpenedUnit<CVeneer_VideoSendChannel_Unit>(
      this, out, [&](CVeneer_VideoSendChannel_Unit* u) {
        // Without a session there is nothing to create a channel from.
        if (!session) return kErrFail;
        IWdNUnknown* made = nullptr;
        int32_t r = Made(
            session->CreateSendChannel(uint32_t(channel_id), uint32_t(parameter), 0, &made), made);
        if (r < 0) return r;
        // The unit keeps two interfaces of the same object: the channel for control calls, and the
        // input so that a receive channel can feed pictures into it through AddSend. The creation
        // reference is released once both queries are done, and the second query is skipped if the
        // first fails.
        r = Query(made, IID_IVideoSendChannel, &u->channel);
        if (r >= 0) r = Query(made, IID_IVideoInput, &u->input);
        made->Release();
        u->channel_id = uint32_t(channel_id);
        return r;
      });
}

int32_t CVeneer_VideoSendChannel::Destroy(Handle unit) {
  if (!unit) return kErrInvalidArg;
  // The handle carries no type, so the cast decides which destructor runs. It has to be a handle
  // that this facade's Create gave out.
  delete static_cast<CVeneer_VideoSendChannel_Unit*>(unit);
  return kOk;
}

int32_t CVeneer_VideoSendChannel::SetEncryption(Handle unit, Value mode) {
  if (!unit) return kErrInvalidArg;
  auto* u = static_cast<CVeneer_VideoSendChannel_Unit*>(unit);
  // The unit passes itself along with the mode, so the channel can call back into it.
  return u->channel->SetEncryptionFilter(int32_t(mode), u);
}

int32_t CVeneer_VideoSendChannel::SetBitstreamObserver(Handle unit, Value on) {
  if (!unit) return kErrInvalidArg;
  auto* u = static_cast<CVeneer_VideoSendChannel_Unit*>(unit);
  // Only the low byte counts and any non-zero value switches on: 2 is on, while 256 is off.
  return u->channel->SetBitstreamObserver(uint8_t(on) ? u : nullptr);
}

// ---- receive ----

int32_t CVeneer_VideoRecvChannel::Forward(uint8_t op, Handle handle,
                                          std::initializer_list<Value> args) {
  const ForwarderRow* row = FindRow(kVideoRecvForwarders, op);
  if (!row) return kErrNotImpl;
  if (!handle) return kErrInvalidArg;
  IVideoRecvChannel* c = static_cast<CVeneer_VideoRecvChannel_Unit*>(handle)->channel;
  return RunForwarder(*row, c, c, args);
}

int32_t CVeneer_VideoRecvChannel::Create(Value channel_id, Value parameter, Handle* out) {
  return CreateOpenedUnit<CVeneer_VideoRecvChannel_Unit>(
      this, out, [&](CVeneer_VideoRecvChannel_Unit* u) {
        // The finished graph runs channel, first tee, first node, second node, second tee. Every
        // object is made before anything is wired, so a failure part of the way leaves no
        // half-connected graph, only the objects already stored in the unit.
        if (!session) return kErrFail;
        IWdNUnknown* made = nullptr;
        int32_t r = Made(session->CreateRecvChannel(
                             uint32_t(channel_id), uint32_t(parameter),
                             static_cast<IVideoRecvChannelObserver_RealTime*>(u), nullptr, &made),
                         made);
        if (r < 0) return r;
        r = Query(made, IID_IVideoRecvChannel, &u->channel);
        made->Release();
        if (r < 0) return r;
        u->channel_id = uint32_t(channel_id);
        if ((r = MakeTee(content, &u->first_tee)) < 0) return r;
        // Kept for the unit's lifetime, because SetHold needs it to connect the channel again.
        if ((r = Query(u->first_tee, IID_IVideoInput, &u->first_tee_input)) < 0) return r;
        if ((r = content->Op27(nullptr, &u->first_node)) < 0) return r;
        if ((r = content->Op12(nullptr, &u->second_node)) < 0) return r;
        // A node call can report success and still leave its pointer null, so both are checked
        // before wiring.
        if (!u->first_node || !u->second_node) return kErrFail;
        if ((r = MakeTee(content, &u->second_tee)) < 0) return r;
        ConnectVideoNodes(u->channel, u->first_tee);
        // InputOf hands out a reference, which is released as soon as the tee has been given the
        // input.
        IVideoInput* first_input = InputOf(u->first_node);
        if (first_input) {
          u->first_tee->AddOutput(first_input);
          first_input->Release();
        }
        ConnectVideoNodes(u->first_node, u->second_node);
        ConnectVideoNodes(u->second_node, u->second_tee);
        return kOk;
      });
}

int32_t CVeneer_VideoRecvChannel::Destroy(Handle unit) {
  if (!unit) return kErrInvalidArg;
  delete static_cast<CVeneer_VideoRecvChannel_Unit*>(unit);
  return kOk;
}

// The receive channel's frame-information sink stands where its bitstream observer was.
int32_t CVeneer_VideoRecvChannel::SetBitstreamObserver(Handle unit, Value on) {
  if (!unit) return kErrInvalidArg;
  auto* u = static_cast<CVeneer_VideoRecvChannel_Unit*>(unit);
  return u->channel->SetFrameInfoSink(uint8_t(on) ? u : nullptr);
}

namespace {

// Looks up a port by the low 32 bits of the id and lends out its input. The holder keeps the
// reference, so callers must not release it. An id that is not in the map gives kErrFail and
// leaves the output untouched.
int32_t MixerPortInput(Handle mixer, Value port_id, IVideoInput** out) {
  auto* h = static_cast<CVeneer_MixerHolder*>(mixer);
  auto it = h->ports.find(uint32_t(port_id));
  if (it == h->ports.end()) return kErrFail;
  *out = it->second;
  return kOk;
}

}  // namespace

// The port is hung on the second tee, so the mixer gets pictures that have passed through both
// nodes.
int32_t CVeneer_VideoRecvChannel::AddMixerPort(Handle unit, Handle mixer, Value port_id) {
  if (!unit || !mixer) return kErrInvalidArg;
  IVideoInput* port = nullptr;
  if (const int32_t r = MixerPortInput(mixer, port_id, &port); r < 0) return r;
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->AddOutput(port);
}

// The port is looked up again by id, so this has to come before the port leaves the mixer's map.
// Afterwards the lookup fails and the tee is not touched.
int32_t CVeneer_VideoRecvChannel::RemoveMixerPort(Handle unit, Handle mixer, Value port_id) {
  if (!unit || !mixer) return kErrInvalidArg;
  IVideoInput* port = nullptr;
  if (const int32_t r = MixerPortInput(mixer, port_id, &port); r < 0) return r;
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->RemoveOutput(port);
}

int32_t CVeneer_VideoRecvChannel::AddSend2(Handle unit, Handle send2) {
  if (!unit || !send2) return kErrInvalidArg;
  auto* s = static_cast<CVeneer_SecondSendPipeline*>(send2);
  // The profile is applied before the pipeline is attached, so it is in place when the first
  // picture arrives.
  s->ApplyProfile(0);
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->AddOutput(
      s->PipelineInput());
}

int32_t CVeneer_VideoRecvChannel::RemoveSend2(Handle unit, Handle send2) {
  // Only the link is undone. The profile that AddSend2 applied stays as it is.
  if (!unit || !send2) return kErrInvalidArg;
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->RemoveOutput(
      static_cast<CVeneer_SecondSendPipeline*>(send2)->PipelineInput());
}

int32_t CVeneer_VideoRecvChannel::AddInput(Handle unit, Value input) {
  if (!unit) return kErrInvalidArg;
  // The value is an IVideoInput pointer supplied by the host, and no unit of this facade stands
  // behind it.
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->AddOutput(
      FromValue<IVideoInput*>(input));
}

int32_t CVeneer_VideoRecvChannel::RemoveInput(Handle unit, Value input) {
  if (!unit) return kErrInvalidArg;
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->RemoveOutput(
      FromValue<IVideoInput*>(input));
}

int32_t CVeneer_VideoRecvChannel::AddSend(Handle unit, Handle send) {
  // Joins a received picture stream directly to a send channel, through the input that the send
  // unit queried when it was created.
  if (!unit || !send) return kErrInvalidArg;
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->AddOutput(
      static_cast<CVeneer_VideoSendChannel_Unit*>(send)->input);
}

int32_t CVeneer_VideoRecvChannel::RemoveSend(Handle unit, Handle send) {
  if (!unit || !send) return kErrInvalidArg;
  return static_cast<CVeneer_VideoRecvChannel_Unit*>(unit)->second_tee->RemoveOutput(
      static_cast<CVeneer_VideoSendChannel_Unit*>(send)->input);
}

// Holding cuts the link between the channel and the first tee, so the data callback and everything
// on the second tee stop receiving pictures at once while staying attached. The present link is
// read first, which makes repeated calls harmless: a second hold finds nothing connected and does
// nothing.
int32_t CVeneer_VideoRecvChannel::SetHold(Handle unit, Value hold) {
  if (!unit) return kErrInvalidArg;
  auto* u = static_cast<CVeneer_VideoRecvChannel_Unit*>(unit);
  IVideoInput* connected = nullptr;
  u->channel->GetConnected(&connected);
  // Exactly 1 in the low byte holds, and every other value releases, 2 included.
  if (uint8_t(hold) == 1) {
    if (connected) u->channel->Disconnect();
  } else if (!connected) {
    u->channel->Connect(u->first_tee_input);
  }
  // GetConnected gave out a reference, which is dropped on both paths.
  DropRef(connected);
  return kOk;
}

// Adds or removes a grabber on the first tee, so the host's data callback sees pictures before the
// two nodes have handled them. The grabber pointer doubles as the on/off state, so switching on
// twice makes only one grabber and switching off twice does nothing.
int32_t CVeneer_VideoRecvChannel::SetDataCallback(Handle unit, Value on) {
  if (!unit) return kErrInvalidArg;
  auto* u = static_cast<CVeneer_VideoRecvChannel_Unit*>(unit);
  if (uint8_t(on) == 1) {
    if (u->grabber) return kOk;
    // The unit is the grabber's callback, so grabbed pictures arrive at the unit.
    const int32_t r = MakeGrabber(content, u, &u->grabber);
    if (r < 0) return r;
    IVideoInput* in = InputOf(u->grabber);
    if (in) {
      u->first_tee->AddOutput(in);
      in->Release();
    }
    return kOk;
  }
  if (!u->grabber) return kOk;
  IVideoInput* in = InputOf(u->grabber);
  if (in) {
    // Detached from the tee before the unit's reference is dropped, so the tee is not left feeding
    // a grabber that the unit has given up.
    u->first_tee->RemoveOutput(in);
    in->Release();
  }
  // SetDataCallback reads this pointer as its state, so a later switch-on depends on it being null
  // after the drop.
  DropRef(u->grabber);
  return kOk;
}

// ---- parse ----


int32_t CVeneer_VideoParseChannel::Forward(uint8_t op, Handle handle,
                                           std::initializer_list<Value> args) {
  const ForwarderRow* row = FindRow(kVideoParseForwarders, op);
  if (!row) return kErrNotImpl;
  if (!handle) return kErrInvalidArg;
  IVideoParseChannel* c = static_cast<CVeneer_VideoParseChannel_Unit*>(handle)->channel;
  return RunForwarder(*row, c, c, args);
}

int32_t CVeneer_VideoParseChannel::Create(Value channel_id, Handle* out) {
  // A parse unit needs just the channel interface. Unlike a receive unit it builds no tees or
  // nodes, so there is nothing to attach pictures to. The unit is again registered as the observer
  // while the channel is being made.
  return CreateOpenedUnit<CVeneer_VideoParseChannel_Unit>(
      this, out, [&](CVeneer_VideoParseChannel_Unit* u) {
        if (!session) return kErrFail;
        IWdNUnknown* made = nullptr;
        int32_t r = Made(
            session->CreateParseChannel(uint32_t(channel_id),
                                        static_cast<IVideoRecvChannelObserver_RealTime*>(u), &made),
            made);
        if (r < 0) return r;
        r = Query(made, IID_IVideoParseChannel, &u->channel);
        // The creation reference is released whether or not the query worked. On success the unit
        // holds its own through the queried interface.
        made->Release();
        u->channel_id = uint32_t(channel_id);
        return r;
      });
}

int32_t CVeneer_VideoParseChannel::Destroy(Handle unit) {
  if (!unit) return kErrInvalidArg;
  delete static_cast<CVeneer_VideoParseChannel_Unit*>(unit);
  return kOk;
}

int32_t CVeneer_VideoParseChannel::SetBitstreamObserver(Handle unit, Value on) {
  if (!unit) return kErrInvalidArg;
  auto* u = static_cast<CVeneer_VideoParseChannel_Unit*>(unit);
  // As in the receive channel, the switch installs the unit as the frame-information sink, and
  // null takes it out again.
  return u->channel->SetFrameInfoSink(uint8_t(on) ? u : nullptr);
}

}  // namespace Veneer
