/*
 * Builds a receive graph per channel and lets callers hang consumers on it. OpenRecv creates the
 * channel and the nodes behind it, then wires them from source to end. The data grabber and the
 * lite render sit on the first tee, ahead of the middle node; views, send channels and transcoders
 * sit on the second tee, behind it. The AS and AS video facades share the templates and differ in
 * unit type, interface and forwarder table. Create must succeed before the other calls, since they
 * rely on the channel and tees stored in the unit.
 */
#include "engine/veneer/as_recv_facades.h"

#include "engine/veneer/as_facade_common.h"
#include "engine/veneer/as_forwarder_tables.h"
#include "engine/veneer/second_send_pipeline.h"

namespace Veneer {
namespace {

using Morvia::ComPtr;
using Morvia::IASRecvChannel;
using Morvia::IASVideoRecvChannel;

// The first template argument is the op number and the third the count of values: op 15 takes six.
// Ops 3 to 7 have no row, so Forward answers them with kErrNotImpl.
constexpr ForwarderRow kASRecvForwarders[] = {
    Queried<2, 3, 1, &Morvia::IDumpInfo::SetDumpOption>(&Morvia::IID_IDumpInfo, "IDumpInfo"),
    Direct<8, 6, 3, &IASRecvChannel::ReceiveRtpPacket>("IASRecvChannel"),
    Direct<9, 7, 4, &IASRecvChannel::ReceiveCursorPacket>("IASRecvChannel"),
    Direct<10, 8, 2, &IASRecvChannel::SetAudioReference>("IASRecvChannel"),
    Direct<11, 11, 2, &IASRecvChannel::SetFecParam>("IASRecvChannel"),
    Direct<12, 12, 2, &IASRecvChannel::GetFecParam>("IASRecvChannel"),
    Direct<13, 13, 3, &IASRecvChannel::Reserved>("IASRecvChannel"),
    Direct<14, 14, 2, &IASRecvChannel::GetLastFrameTime>("IASRecvChannel"),
    Direct<15, 15, 6, &IASRecvChannel::GetStatistics>("IASRecvChannel"),
    Direct<16, 16, 1, &IASRecvChannel::GetDecoderStatistic>("IASRecvChannel"),
    Direct<17, 17, 0, &IASRecvChannel::SendPendingRequest>("IASRecvChannel"),
};

// Ops 2 and 8 to 16 mirror the AS table. Op 17 calls PollRecoveryRequest here instead of
// SendPendingRequest, and ops 18 and 19 exist for video alone.
constexpr ForwarderRow kASVideoRecvForwarders[] = {
    Queried<2, 3, 1, &Morvia::IDumpInfo::SetDumpOption>(&Morvia::IID_IDumpInfo, "IDumpInfo"),
    Direct<8, 6, 3, &IASVideoRecvChannel::ReceiveRtpPacket>("IASVideoRecvChannel"),
    Direct<9, 7, 4, &IASVideoRecvChannel::ReceiveCursorPacket>("IASVideoRecvChannel"),
    Direct<10, 8, 2, &IASVideoRecvChannel::SetAudioReference>("IASVideoRecvChannel"),
    Direct<11, 11, 2, &IASVideoRecvChannel::SetFecParam>("IASVideoRecvChannel"),
    Direct<12, 12, 2, &IASVideoRecvChannel::GetFecParam>("IASVideoRecvChannel"),
    Direct<13, 13, 3, &IASVideoRecvChannel::Reserved>("IASVideoRecvChannel"),
    Direct<14, 14, 2, &IASVideoRecvChannel::GetLastFrameTime>("IASVideoRecvChannel"),
    Direct<15, 15, 6, &IASVideoRecvChannel::GetStatistics>("IASVideoRecvChannel"),
    Direct<16, 16, 1, &IASVideoRecvChannel::GetDecoderStatistic>("IASVideoRecvChannel"),
    Direct<17, 17, 0, &IASVideoRecvChannel::PollRecoveryRequest>("IASVideoRecvChannel"),
    Direct<18, 18, 1, &IASVideoRecvChannel::SetKeyWatchdog>("IASVideoRecvChannel"),
    Direct<19, 19, 2, &IASVideoRecvChannel::SkipUntil>("IASVideoRecvChannel"),
};

// An unchecked cast: the handle must come from the Create of the facade whose Unit is named. A
// null handle stays null, which the callers test for.
template <class Unit>
Unit* RecvUnitOf(Handle h) {
  return static_cast<Unit*>(h);
}

// The receive graph: channel → first tee → middle node → second tee.
template <class Unit, class Channel>
int32_t OpenRecv(CVeneer_ASSharedData* shared, Unit* u, void* observer, Value channel_id, Value p0,
                 Value p1, bool video, const Morvia::WdNIID& iid) {
  // Both pointers are needed: the session makes the channel, the content makes the tees and the
  // middle node.
  if (!shared->session || !shared->content) return kErrFail;
  ComPtr<Morvia::IWdNUnknown> object;
  // The video call takes one parameter, so p1 is used on the AS branch alone.
  int32_t r = video ? shared->session->CreateASVideoRecv(uint32_t(channel_id), uint32_t(p0),
                                                         observer, object.Receive())
                    : shared->session->CreateRecvChannel(uint32_t(channel_id), uint32_t(p0),
                                                         uint32_t(p1), observer, object.Receive());
  if (r < 0) return r;
  ComPtr<Channel> channel;
  if (!Query(object.Get(), iid, channel)) return kErrNotImpl;
  // The unit keeps the object as well as the typed channel, because ForwardRecv passes both to
  // RunForwarder. From here on an early return leaves the members set so far in the unit.
  u->channel_object = object;
  u->channel.Set(channel.Get());
  u->channel_id = uint32_t(channel_id);
  // The receivers' half of the encryption filter.
  r = channel->SetDecompressor(static_cast<Morvia::IDSDecompressor*>(u));
  // Negative values are errors throughout this function; zero and positive results let it go on.
  if (r < 0) return r;

  Morvia::GContent* content = shared->content;
  ComPtr<Morvia::IWdNUnknown> first, second;
  // Op31 is called twice, once per tee. Its object is queried for the tee interface that the unit
  // keeps, while the local pointer serves for the input query further down.
  if ((r = content->Op31(first.Receive())) < 0) return r;
  if (!Query(first.Get(), Morvia::IID_IASTeeOutput, u->first_tee)) return kErrNotImpl;
  if ((r = content->Op32(u->middle.Receive())) < 0) return r;
  if ((r = content->Op31(second.Receive())) < 0) return r;
  if (!Query(second.Get(), Morvia::IID_IASTeeOutput, u->second_tee)) return kErrNotImpl;

  // All the endpoints are fetched before any link is made, so a node lacking an interface fails
  // the call with nothing connected.
  ComPtr<Morvia::IASInput> first_in, middle_in, second_in;
  ComPtr<Morvia::IASOutput> middle_out;
  if (!Query(first.Get(), Morvia::IID_IASInput, first_in) ||
      !Query(u->middle.Get(), Morvia::IID_IASInput, middle_in) ||
      !Query(u->middle.Get(), Morvia::IID_IASOutput, middle_out) ||
      !Query(second.Get(), Morvia::IID_IASInput, second_in)) {
    return kErrNotImpl;
  }
  // Links run downstream: channel to first tee, first tee to middle node, middle node to second
  // tee. The second tee starts with no outputs; AttachView, AttachSend and AttachTranscoder add
  // them later.
  if ((r = u->channel->Connect(first_in.Get())) < 0) return r;
  if ((r = u->first_tee->AddOutput(middle_in.Get())) < 0) return r;
  if ((r = middle_out->Connect(second_in.Get())) < 0) return r;
  return kOk;
}

// Adds (on) or removes a node's input on the first tee; the node is made by make.
template <class Make>
int32_t SwitchFirstTeeNode(Morvia::IASTeeOutput* tee, ComPtr<Morvia::IWdNUnknown>& node, bool on,
                           Make make) {
  ComPtr<Morvia::IASInput> in;
  if (on) {
    // The node pointer doubles as the on/off state, so switching on twice neither makes a second
    // node nor adds a second output.
    if (node) return kOk;
    ComPtr<Morvia::IWdNUnknown> made;
    const int32_t r = make(made.Receive());
    if (r < 0) return r;
    if (!Query(made.Get(), Morvia::IID_IASInput, in)) return kErrNotImpl;
    tee->AddOutput(in.Get());
    // Set at the end, so that a failed make or query leaves the state off and a later call can try
    // again.
    node = made;
    return kOk;
  }
  if (!node) return kOk;
  // The input has to be queried while the node is still held, hence the removal before Reset.
  // Reset runs even when the query fails, so the state is off afterwards in either case.
  if (Query(node.Get(), Morvia::IID_IASInput, in)) tee->RemoveOutput(in.Get());
  node.Reset();
  return kOk;
}

// Walks the tee's outputs by index until one fails or comes back null, comparing interface
// pointers. With outputs A and B, looking for B compares A at index 0 and matches at index 1;
// looking for C ends at index 2 with false. A null input never matches, as the null check comes
// first.
bool TeeHolds(Morvia::IASTeeOutput* tee, Morvia::IASInput* input) {
  for (uint32_t i = 0;; ++i) {
    ComPtr<Morvia::IASInput> out;
    if (tee->GetOutput(i, out.Receive()) < 0 || !out) return false;
    if (out.Get() == input) return true;
  }
}

// Lite render detach (attach false) and attach.
template <class Unit>
int32_t MoveLiteRender(Handle h, bool attach) {
  Unit* u = RecvUnitOf<Unit>(h);
  if (!u) return kErrInvalidArg;
  ComPtr<Morvia::IASInput> in;
  // With no lite render there is nothing to move, and the call succeeds.
  if (!u->lite_render || !Query(u->lite_render.Get(), Morvia::IID_IASInput, in)) return kOk;
  // Asking the tee first makes both directions repeatable: attaching a held input or detaching an
  // absent one does nothing. The node stays in the unit, so a later attach puts the same one back.
  const bool held = TeeHolds(u->first_tee.Get(), in.Get());
  if (attach && !held) u->first_tee->AddOutput(in.Get());
  if (!attach && held) u->first_tee->RemoveOutput(in.Get());
  return kOk;
}

template <class Unit>
int32_t SwitchData(CVeneer_ASSharedData* shared, Handle h, Value on) {
  Unit* u = RecvUnitOf<Unit>(h);
  if (!u) return kErrInvalidArg;
  // The unit's grabber member carries the state, and the lambda is called just when a new node is
  // needed. Values other than 1 switch off.
  return SwitchFirstTeeNode(u->first_tee.Get(), u->grabber, on == 1, [&](auto** out) {
    return shared->content->Op35(static_cast<Morvia::IASDataGrabberCallback*>(u), out);
  });
}

template <class Unit>
int32_t SwitchLite(CVeneer_ASSharedData* shared, Handle h, Value on) {
  Unit* u = RecvUnitOf<Unit>(h);
  if (!u) return kErrInvalidArg;
  // Same switch as for the data grabber, but on the lite_render member that MoveLiteRender also
  // reads. The node is created with the unit as its still image observer.
  return SwitchFirstTeeNode(u->first_tee.Get(), u->lite_render, on == 1, [&](auto** out) {
    return shared->content->Op36(static_cast<Morvia::IStillImageObserver*>(u), out);
  });
}

// The receive channels' coded-frame sink is their bitstream observer.
template <class Unit>
int32_t SwitchFrameSink(Handle h, Value on) {
  Unit* u = RecvUnitOf<Unit>(h);
  if (!u) return kErrInvalidArg;
  // Any nonzero value passes the unit as sink and zero passes null. This goes straight to the
  // channel and leaves both tees alone.
  return u->Channel()->SetFrameSink(on ? static_cast<Morvia::IASFrameSink*>(u) : nullptr);
}

// The second tee adds or removes a view's or a send channel's input.
template <class Unit>
int32_t SecondTee(Handle h, Morvia::IASInput* input, bool add) {
  Unit* u = RecvUnitOf<Unit>(h);
  // ViewInput and SendInput turn a null handle into a null input, so a missing view or send
  // channel ends here as kErrInvalidArg.
  if (!u || !input) return kErrInvalidArg;
  return add ? u->second_tee->AddOutput(input) : u->second_tee->RemoveOutput(input);
}

// The cast is unchecked, so the handle must be a view unit. The result is a borrowed pointer with
// no reference added for the caller.
Morvia::IASInput* ViewInput(Handle view) {
  return view ? static_cast<CVeneer_ASView_Unit*>(view)->view_input.Get() : nullptr;
}

// Goes through CVeneer_ASSendUnitInput rather than a particular send unit type, so the handle must
// convert to exactly that type.
Morvia::IASInput* SendInput(Handle send) {
  return send ? static_cast<CVeneer_ASSendUnitInput*>(send)->input.Get() : nullptr;
}

// Also unchecked: the handle must denote a CVeneer_SecondSendPipeline, not a send unit of the kind
// SendInput takes.
CVeneer_SecondSendPipeline* PipelineOf(Handle send2) {
  return static_cast<CVeneer_SecondSendPipeline*>(send2);
}

// An AS-data-to-video converter between the second tee and the second send unit's pipeline.
template <class Unit>
int32_t AttachTranscoderTo(CVeneer_ASSharedData* shared, Handle h, Handle send2) {
  Unit* u = RecvUnitOf<Unit>(h);
  if (!u || !send2) return kErrInvalidArg;
  CVeneer_SecondSendPipeline* pipeline = PipelineOf(send2);
  ComPtr<Morvia::IWdNUnknown> converter;
  int32_t r =
      shared->content->CreateASData2VideoFrameConverter(nullptr, nullptr, converter.Receive());
  if (r < 0) return r;
  ComPtr<Morvia::IVideoOutput> out;
  ComPtr<Morvia::IASInput> in;
  // The converter is reached from two sides: AS data enters through IASInput and video leaves
  // through IVideoOutput. Both must exist before the pipeline is touched.
  if (!Query(converter.Get(), Morvia::IID_IVideoOutput, out) ||
      !Query(converter.Get(), Morvia::IID_IASInput, in)) {
    return kErrNotImpl;
  }
  r = out->Connect(pipeline->PipelineInput());
  if (r < 0) return r;
  // Leaves the converter's input with the pipeline, which is where DetachTranscoderFrom looks it
  // up again.
  pipeline->SetConverterInput(in.Get());
  pipeline->ApplyProfile(1);
  // The tee is joined last, so data starts to reach the converter when its video side is already
  // connected and the profile applied.
  return u->second_tee->AddOutput(in.Get());
}

template <class Unit>
int32_t DetachTranscoderFrom(Handle h, Handle send2) {
  Unit* u = RecvUnitOf<Unit>(h);
  if (!u || !send2) return kErrInvalidArg;
  CVeneer_SecondSendPipeline* pipeline = PipelineOf(send2);
  Morvia::IASInput* in = pipeline->ConverterInput();
  if (!in || !TeeHolds(u->second_tee.Get(), in)) return u->second_tee->RemoveOutput(in);
  // The result is held back so that the converter's video side is disconnected and the pipeline's
  // record cleared even when the removal reports an error.
  const int32_t r = u->second_tee->RemoveOutput(in);
  ComPtr<Morvia::IVideoOutput> out;
  // The video output is reached by querying the converter's input, as the unit keeps no pointer to
  // the converter. The raw input pointer is used before the pipeline's record of it is cleared
  // below.
  if (Query(in, Morvia::IID_IVideoOutput, out)) out->Disconnect();
  pipeline->SetConverterInput(nullptr);
  return r;
}

template <class Unit, size_t N>
int32_t ForwardRecv(const ForwarderRow (&table)[N], uint8_t op, Handle h,
                    std::initializer_list<Value> args) {
  // The lookup comes before the handle check: op 20 with a null unit gives kErrNotImpl, while op 8
  // with a null unit gives kErrInvalidArg.
  const ForwarderRow* row = FindRow(table, op);
  if (!row) return kErrNotImpl;
  Unit* u = RecvUnitOf<Unit>(h);
  if (!u) return kErrInvalidArg;
  // The object and the typed channel are passed separately, so a row may use another interface of
  // the object, as op 2 does with IDumpInfo.
  return RunForwarder(*row, u->channel_object.Get(), u->Channel(), args);
}

template <class Unit>
int32_t DestroyRecv(Handle h) {
  return DestroyUnit(RecvUnitOf<Unit>(h));
}

}  // namespace

// ---- AS receive ----

int32_t CVeneer_ASRecvChannel::Create(Value channel_id, Value parameter0, Value parameter1,
                                      Handle* out) {
  // OpenRecv takes the observer as void*, which loses the type. The cast to the observer interface
  // must therefore happen here, while the compiler can still adjust the pointer to the right base.
  return CreateUnit<CVeneer_ASRecvChannel_Unit>(this, out, [&](CVeneer_ASRecvChannel_Unit* u) {
    return OpenRecv<CVeneer_ASRecvChannel_Unit, IASRecvChannel>(
        this, u, static_cast<Morvia::IASRecvChannelObserver*>(u), channel_id, parameter0,
        parameter1, false, Morvia::IID_IASRecvChannel);
  });
}
int32_t CVeneer_ASRecvChannel::Destroy(Handle unit) {
  return DestroyRecv<CVeneer_ASRecvChannel_Unit>(unit);
}
int32_t CVeneer_ASRecvChannel::SetDataCallback(Handle unit, Value on) {
  return SwitchData<CVeneer_ASRecvChannel_Unit>(this, unit, on);
}
int32_t CVeneer_ASRecvChannel::SetLiteRender(Handle unit, Value on) {
  return SwitchLite<CVeneer_ASRecvChannel_Unit>(this, unit, on);
}
int32_t CVeneer_ASRecvChannel::DetachLiteRender(Handle unit) {
  return MoveLiteRender<CVeneer_ASRecvChannel_Unit>(unit, false);
}
int32_t CVeneer_ASRecvChannel::AttachLiteRender(Handle unit) {
  return MoveLiteRender<CVeneer_ASRecvChannel_Unit>(unit, true);
}
int32_t CVeneer_ASRecvChannel::SetBitstreamObserver(Handle unit, Value on) {
  return SwitchFrameSink<CVeneer_ASRecvChannel_Unit>(unit, on);
}
// The second handle is read as a second send pipeline, so a handle meant for AttachSend does not
// fit here.
int32_t CVeneer_ASRecvChannel::AttachTranscoder(Handle unit, Handle send2) {
  return AttachTranscoderTo<CVeneer_ASRecvChannel_Unit>(this, unit, send2);
}
// Attach and detach share SecondTee; the last argument, true or false, picks AddOutput or
// RemoveOutput.
int32_t CVeneer_ASRecvChannel::AttachView(Handle unit, Handle view) {
  return SecondTee<CVeneer_ASRecvChannel_Unit>(unit, ViewInput(view), true);
}
int32_t CVeneer_ASRecvChannel::AttachSend(Handle unit, Handle send) {
  return SecondTee<CVeneer_ASRecvChannel_Unit>(unit, SendInput(send), true);
}
int32_t CVeneer_ASRecvChannel::DetachTranscoder(Handle unit, Handle send2) {
  return DetachTranscoderFrom<CVeneer_ASRecvChannel_Unit>(unit, send2);
}
int32_t CVeneer_ASRecvChannel::DetachView(Handle unit, Handle view) {
  return SecondTee<CVeneer_ASRecvChannel_Unit>(unit, ViewInput(view), false);
}
int32_t CVeneer_ASRecvChannel::DetachSend(Handle unit, Handle send) {
  return SecondTee<CVeneer_ASRecvChannel_Unit>(unit, SendInput(send), false);
}
int32_t CVeneer_ASRecvChannel::Forward(uint8_t op, Handle unit, std::initializer_list<Value> args) {
  return ForwardRecv<CVeneer_ASRecvChannel_Unit>(kASRecvForwarders, op, unit, args);
}

// ---- AS video receive ----

int32_t CVeneer_ASVideoRecvChannel::Create(Value channel_id, Value parameter, Handle* out) {
  return CreateUnit<CVeneer_ASVideoRecvChannel_Unit>(
      this, out, [&](CVeneer_ASVideoRecvChannel_Unit* u) {
        // The 0 stands in for the second parameter, which the video branch of OpenRecv does not
        // read. The observer is cast to the video interface before it becomes void*, for the same
        // reason as in the AS version.
        return OpenRecv<CVeneer_ASVideoRecvChannel_Unit, IASVideoRecvChannel>(
            this, u, static_cast<Morvia::IASVideoChannelObserver*>(u), channel_id, parameter, 0,
            true, Morvia::IID_IASVideoRecvChannel);
      });
}
int32_t CVeneer_ASVideoRecvChannel::Destroy(Handle unit) {
  return DestroyRecv<CVeneer_ASVideoRecvChannel_Unit>(unit);
}
int32_t CVeneer_ASVideoRecvChannel::SetDataCallback(Handle unit, Value on) {
  return SwitchData<CVeneer_ASVideoRecvChannel_Unit>(this, unit, on);
}
int32_t CVeneer_ASVideoRecvChannel::SetLiteRender(Handle unit, Value on) {
  return SwitchLite<CVeneer_ASVideoRecvChannel_Unit>(this, unit, on);
}
int32_t CVeneer_ASVideoRecvChannel::DetachLiteRender(Handle unit) {
  return MoveLiteRender<CVeneer_ASVideoRecvChannel_Unit>(unit, false);
}
int32_t CVeneer_ASVideoRecvChannel::AttachLiteRender(Handle unit) {
  return MoveLiteRender<CVeneer_ASVideoRecvChannel_Unit>(unit, true);
}
int32_t CVeneer_ASVideoRecvChannel::SetBitstreamObserver(Handle unit, Value on) {
  return SwitchFrameSink<CVeneer_ASVideoRecvChannel_Unit>(unit, on);
}
// Has no effect on the channel: a null unit gives kErrInvalidArg, any other unit kErrNotImpl, and
// the value is ignored.
int32_t CVeneer_ASVideoRecvChannel::NotImplemented20(Handle unit, Value) {
  return unit ? kErrNotImpl : kErrInvalidArg;
}
int32_t CVeneer_ASVideoRecvChannel::AttachTranscoder(Handle unit, Handle send2) {
  return AttachTranscoderTo<CVeneer_ASVideoRecvChannel_Unit>(this, unit, send2);
}
int32_t CVeneer_ASVideoRecvChannel::AttachView(Handle unit, Handle view) {
  return SecondTee<CVeneer_ASVideoRecvChannel_Unit>(unit, ViewInput(view), true);
}
int32_t CVeneer_ASVideoRecvChannel::AttachSend(Handle unit, Handle send) {
  return SecondTee<CVeneer_ASVideoRecvChannel_Unit>(unit, SendInput(send), true);
}
int32_t CVeneer_ASVideoRecvChannel::DetachTranscoder(Handle unit, Handle send2) {
  return DetachTranscoderFrom<CVeneer_ASVideoRecvChannel_Unit>(unit, send2);
}
int32_t CVeneer_ASVideoRecvChannel::DetachView(Handle unit, Handle view) {
  return SecondTee<CVeneer_ASVideoRecvChannel_Unit>(unit, ViewInput(view), false);
}
int32_t CVeneer_ASVideoRecvChannel::DetachSend(Handle unit, Handle send) {
  return SecondTee<CVeneer_ASVideoRecvChannel_Unit>(unit, SendInput(send), false);
}
int32_t CVeneer_ASVideoRecvChannel::Forward(uint8_t op, Handle unit,
                                            std::initializer_list<Value> args) {
  return ForwardRecv<CVeneer_ASVideoRecvChannel_Unit>(kASVideoRecvForwarders, op, unit, args);
}

// The arrays have static storage, so the spans stay valid after the call, and their lengths follow
// the tables when rows are added.
std::span<const ForwarderRow> ASRecvForwarders() { return kASRecvForwarders; }
std::span<const ForwarderRow> ASVideoRecvForwarders() { return kASVideoRecvForwarders; }

}  // namespace Veneer
