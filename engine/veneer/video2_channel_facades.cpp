/*
 * Turns calls on a unit handle into calls on the objects that the unit holds. Creating a send unit
 * builds a chain of repeater, reshaper, effector and channel, so pictures enter at the repeater;
 * creating a receive unit connects the channel to a tee whose outputs can be added later. Simple
 * operations go through Forward, which finds the operation's row in a table and runs it. Those
 * that need several steps, such as setting a profile or putting a grabber into the chain, are
 * written out by hand and rely on the members that creation filled in.
 */
#include "engine/veneer/video2_channel_facades.h"

#include <algorithm>
#include <cmath>

#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/core/engine_iids.h"
#include "engine/core/video_graph.h"
#include "engine/veneer/video_channel_units.h"
#include "engine/veneer/video_facade_common.h"

namespace Veneer {

using namespace Morvia;

// The first number of a row is the facade operation and the third is how many arguments it takes,
// matching the lists that Op2 to Op9 pass: RequestKeyFrame has 0 because Op4 passes none.
// Operations 5 and 8 have no row since SetProfile and SetEffect are written by hand.
const ForwarderRow kVideoSend2Forwarders[6] = {
    Queried<2, 3, 1, &IDumpInfo::SetDumpOption>(&IID_IDumpInfo, "IDumpInfo"),
    Direct<3, 4, 1, &IVideoSendChannel2::SetNtpReference>("IVideoSendChannel2"),
    Direct<4, 5, 0, &IVideoSendChannel2Ops::RequestKeyFrame>("IVideoSendChannel2"),
    Direct<6, 6, 1, &IVideoSendChannel2Ops::SetBandwidth>("IVideoSendChannel2"),
    Direct<7, 7, 1, &IVideoSendChannel2Ops::ReportPerformance>("IVideoSendChannel2"),
    Direct<9, 4, 1, &IVideoEffector::RemoveEffect>("IVideoEffector"),
};

// Op3 passes three arguments and Op4 two, as the third number of their rows says; a change to
// either list has to be made in both places.
const ForwarderRow kVideoRecv2Forwarders[3] = {
    Queried<2, 3, 1, &IDumpInfo::SetDumpOption>(&IID_IDumpInfo, "IDumpInfo"),
    Direct<3, 6, 3, &IVideoRecvChannel2::ReceiveRtpPacket>("IVideoRecvChannel2"),
    Direct<4, 7, 2, &IVideoRecvChannel2::SetAudioReference>("IVideoRecvChannel2"),
};

namespace {

using Send2 = CVeneer_VideoSendChannel2_Unit;
using Recv2 = CVeneer_VideoRecvChannel2_Unit;

// Builds the unit from the channel backwards to its input. A failing step returns at once and
// leaves what was already made on the unit, so undoing it is up to the unit's own cleanup.
int32_t OpenSend2(Send2* u, Value p0, Value p1, Value p2, Value p3) {
  CVeneer_VideoSharedData2* s = u->shared();
  if (!s->session) return kErrFail;
  int32_t r = s->session->CreateSendChannel2(uint32_t(p0), uint32_t(p1), uint32_t(p2),
                                             uint32_t(p3), &u->channel);
  if (r < 0) return r;
  // A success code with no object counts as failure, because Forward and SetProfile later use the
  // channel without a null check.
  if (!u->channel) return kErrFail;
  if ((r = s->content->Op20(&u->repeater)) < 0) return r;
  if ((r = s->content->Op21(nullptr, &u->reshaper)) < 0) return r;
  if ((r = s->content->Op22(nullptr, &u->effector)) < 0) return r;
  if (!u->repeater || !u->reshaper || !u->effector) return kErrFail;
  // This is the head of the chain and stays with the unit: SendStillPicture connects its source
  // here.
  u->pipeline_input = Face<IVideoInput>(u->repeater, IID_IVideoInput);
  if (!u->pipeline_input) return kErrNoInterface;
  ConnectVideoNodes(u->repeater, u->reshaper);
  ConnectVideoNodes(u->reshaper, u->effector);
  // The tail is needed only to join the effector to the channel, so its reference is dropped right
  // after Connect, whether that worked or not.
  IVideoOutput* tail = Face<IVideoOutput>(u->effector, IID_IVideoOutput);
  if (!tail) return kErrNoInterface;
  r = tail->Connect(u->channel);
  tail->Release();
  if (r < 0) return r;
  u->repeater->SetRate(30);
  return kOk;
}

// Makes the channel with the unit as its observer and puts a tee behind it. The FFmpeg test calls
// Create(ssrc, 96, 0, kVideoCodecH264, 0), which lands here as channel id, payload type 96,
// no_timestamp 0, the H.264 codec and decoder kind 0.
int32_t OpenRecv2(Recv2* u, Value channel_id, Value p0, Value p1, Value p2, Value p3) {
  CVeneer_VideoSharedData2* s = u->shared();
  if (!s->session) return kErrFail;
  VideoRecvChannel2Params params;
  params.payload_type = uint32_t(p0);
  params.no_timestamp = uint32_t(p1);
  params.codec_type = uint32_t(p2);
  params.decoder_kind = uint32_t(p3);
  // The cast selects the observer base inside the unit, whose address need not be that of the unit
  // itself.
  params.observer = static_cast<IVideoRecvChannel2Observer_RealTime*>(u);
  int32_t r = s->session->CreateRecvChannel2(uint32_t(channel_id), &params, nullptr, &u->channel);
  if (r < 0) return r;
  if (!u->channel) return kErrFail;
  u->channel_id = uint32_t(channel_id);
  // With a tee in place, sends can come and go through AddSend and RemoveSend without reconnecting
  // the channel.
  if ((r = MakeTee(s->content, &u->tee)) < 0) return r;
  IVideoInput* in = InputOf(u->tee);
  if (!in) return kErrNoInterface;
  r = u->channel->Connect(in);
  in->Release();
  return r < 0 ? r : kOk;
}

// A fraction for the effector: a number, kept within the frame.
bool Fraction(float f, float* out) {
  // Infinity and NaN are refused before the clamp, which can't order a NaN; out is then left as it
  // was. Finite values are pulled into range, so 1.5 becomes 1 and -0.25 becomes 0.
  if (!std::isfinite(f)) return false;
  *out = std::clamp(f, 0.0f, 1.0f);
  return true;
}

}  // namespace

// ---- second send ----

int32_t CVeneer_VideoSendChannel2::Forward(uint8_t op, Handle handle,
                                           std::initializer_list<Value> args) {
  // The operation is looked up before the handle is checked, so an operation without a row answers
  // kErrNotImpl even for a null handle.
  const ForwarderRow* row = FindRow(kVideoSend2Forwarders, op);
  if (!row) return kErrNotImpl;
  if (!handle) return kErrInvalidArg;
  Send2* u = Send2::Of(handle);
  // Row 9 names a method of the effector, while the others run on the channel, so the target has
  // to be chosen here.
  if (op == 9) return RunForwarder(*row, u->effector, u->effector, args);
  auto* channel = static_cast<IVideoSendChannel2Ops*>(u->channel);
  return RunForwarder(*row, channel, channel, args);
}

int32_t CVeneer_VideoSendChannel2::Create(Value p0, Value p1, Value p2, Value p3, Handle* out) {
  // Send handles are made by HandleOf and read back by Of. Receive handles use neither and are
  // cast directly, so the two conversions must not be mixed.
  return CreateOpenedUnit<Send2>(
      this, out, [&](Send2* u) { return OpenSend2(u, p0, p1, p2, p3); }, &Send2::HandleOf);
}

int32_t CVeneer_VideoSendChannel2::Destroy(Handle unit) {
  if (!unit) return kErrInvalidArg;
  delete Send2::Of(unit);
  return kOk;
}

// Asks the channel for its H.264 profile interface and passes the profile on. The unit keeps its
// own copy only after the channel has accepted it; a refusal clears profile_set but leaves the
// last copy in place. A null profile goes to the channel too, and if accepted the stored one
// stays.
int32_t CVeneer_VideoSendChannel2::SetProfile(Handle unit, Value profile, Value option) {
  if (!unit) return kErrInvalidArg;
  Send2* u = Send2::Of(unit);
  IVideoSendChannel2_H264Profile* face = nullptr;
  int32_t r = u->channel->QueryInterface(&IID_IVideoSendChannel2_H264Profile,
                                         reinterpret_cast<void**>(&face));
  if (r < 0 || !face) return r < 0 ? r : kErrNoInterface;
  const auto* given = FromValue<const VideoSendProfile*>(profile);
  r = face->SetProfile(given);
  if (r < 0) {
    face->Release();
    u->profile_set = 0;
    return r;
  }
  // Only the low byte of option counts, here and in the unit's copy: 257 is taken as 1.
  face->SetProfileOption(uint32_t(uint8_t(option)));
  face->Release();
  u->profile_set = 1;
  if (given) u->profile = *given;
  u->option = uint8_t(option);
  u->ApplyProfile(u->converter_input ? 1 : 0);
  return kOk;
}

// The four edges arrive as float bits and are fractions of the frame. If one isn't finite the call
// fails before the effector is touched, so an effect already set under this id is unchanged.
int32_t CVeneer_VideoSendChannel2::SetEffect(Handle unit, Value id, Value overlay,
                                             Value overlay_width, Value overlay_height,
                                             Value left, Value top, Value right, Value bottom) {
  if (!unit) return kErrInvalidArg;
  Send2* u = Send2::Of(unit);
  EffectRecord record;
  record.overlay = FromValue<const uint8_t*>(overlay);
  record.width = uint32_t(overlay_width);
  record.height = uint32_t(overlay_height);
  if (!Fraction(ValueFloat(left), &record.left) || !Fraction(ValueFloat(top), &record.top) ||
      !Fraction(ValueFloat(right), &record.right) ||
      !Fraction(ValueFloat(bottom), &record.bottom)) {
    return kErrInvalidArg;
  }
  return u->effector->SetEffect(uint32_t(id), &record);
}

// Makes a source for one picture, joins it to the head of the chain, delivers at once and takes it
// away again. The picture therefore passes through the reshaper and effector like any other.
int32_t CVeneer_VideoSendChannel2::SendStillPicture(Handle unit, Value picture, Value width,
                                                    Value height, Value value) {
  if (!unit) return kErrInvalidArg;
  Send2* u = Send2::Of(unit);
  GContent* content = u->shared()->content;
  const VideoFormat format{1, uint32_t(width), uint32_t(height)};
  const VideoRect rect{0, 0, uint32_t(width), uint32_t(height)};
  float rate = 30.0f;
  IStillImageSource* source = nullptr;
  int32_t r = content->Op13(FromValue<void*>(picture), const_cast<VideoFormat*>(&format),
                            const_cast<VideoRect*>(&rect), &rate,
                            reinterpret_cast<void*>(uintptr_t(value)), nullptr, &source);
  if ((r = Made(r, source)) < 0) return r;
  r = source->Connect(u->pipeline_input);
  if (r >= 0) {
    r = source->DeliverNow();
    // Reached only if Connect worked. Its own result is dropped, so the caller gets that of
    // DeliverNow.
    source->Disconnect();
  }
  source->Release();
  return r;
}

// ---- second receive ----

int32_t CVeneer_VideoRecvChannel2::Forward(uint8_t op, Handle handle,
                                           std::initializer_list<Value> args) {
  const ForwarderRow* row = FindRow(kVideoRecv2Forwarders, op);
  if (!row) return kErrNotImpl;
  if (!handle) return kErrInvalidArg;
  IVideoRecvChannel2* c = static_cast<Recv2*>(handle)->channel;
  return RunForwarder(*row, c, c, args);
}

int32_t CVeneer_VideoRecvChannel2::Create(Value channel_id, Value p0, Value p1, Value p2,
                                          Value p3, Handle* out) {
  return CreateOpenedUnit<Recv2>(
      this, out, [&](Recv2* u) { return OpenRecv2(u, channel_id, p0, p1, p2, p3); });
}

int32_t CVeneer_VideoRecvChannel2::Destroy(Handle unit) {
  if (!unit) return kErrInvalidArg;
  delete static_cast<Recv2*>(unit);
  return kOk;
}

// Puts a grabber between the channel and whatever it feeds, or takes it out again. Only a low byte
// of exactly 1 means on, so 2 switches off. The grabber pointer doubles as the state, which makes
// a repeated call in either direction do nothing.
int32_t CVeneer_VideoRecvChannel2::SetDataCallback(Handle unit, Value on) {
  if (!unit) return kErrInvalidArg;
  Recv2* u = static_cast<Recv2*>(unit);
  if (uint8_t(on) == 1) {
    if (u->grabber) return kOk;
    const int32_t r = MakeGrabber(content, u, &u->grabber);
    if (r < 0) return r;
    IWdNUnknown* grabber = u->grabber;
    IVideoInput* downstream = nullptr;
    // The downstream input has to be fetched before Disconnect, as the channel is what knows it.
    u->channel->GetConnected(&downstream);
    u->channel->Disconnect();
    IVideoOutput* out = Face<IVideoOutput>(grabber, IID_IVideoOutput);
    IVideoInput* in = Face<IVideoInput>(grabber, IID_IVideoInput);
    // The grabber's output is joined before its input, so the first frame the channel sends into
    // it already has somewhere to go.
    if (out && downstream) out->Connect(downstream);
    if (in) u->channel->Connect(in);
    DropRef(out);
    DropRef(in);
    DropRef(downstream);
    return kOk;
  }
  if (!u->grabber) return kOk;
  // The channel is cut off first, then the grabber gives up its downstream input, which goes back
  // to the channel.
  u->channel->Disconnect();
  IVideoOutput* out = Face<IVideoOutput>(u->grabber, IID_IVideoOutput);
  IVideoInput* downstream = nullptr;
  if (out) {
    out->GetConnected(&downstream);
    out->Disconnect();
  }
  if (downstream) u->channel->Connect(downstream);
  DropRef(downstream);
  DropRef(out);
  DropRef(u->grabber);
  return kOk;
}

// Adds the send unit's input to the tee, so the received pictures reach it as well. The handle is
// read as a CVeneer_VideoSendChannel_Unit, and RemoveSend must be given the same one to find that
// input again.
int32_t CVeneer_VideoRecvChannel2::AddSend(Handle unit, Handle send) {
  if (!unit || !send) return kErrInvalidArg;
  return static_cast<Recv2*>(unit)->tee->AddOutput(
      static_cast<CVeneer_VideoSendChannel_Unit*>(send)->input);
}

int32_t CVeneer_VideoRecvChannel2::RemoveSend(Handle unit, Handle send) {
  if (!unit || !send) return kErrInvalidArg;
  return static_cast<Recv2*>(unit)->tee->RemoveOutput(
      static_cast<CVeneer_VideoSendChannel_Unit*>(send)->input);
}

}  // namespace Veneer
