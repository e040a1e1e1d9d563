/*
 * Runs capture units: it creates them, links their output to send or view units, and forwards
 * numbered operations to the capture object through a constant table. Each unit holds a capturer,
 * an optional data grabber and a tail, which is the output that connections are made on. The tail
 * starts as the capturer and moves to the grabber's output while the data callback is on, so the
 * connect and disconnect calls work on the tail and needn't know which of the two it is. Forwarded
 * operations start from the capturer, wherever the tail is.
 */
#include "engine/veneer/as_capture_facade.h"

#include "engine/veneer/as_extension_iids.h"
#include "engine/veneer/as_facade_common.h"
#include "engine/veneer/as_forwarder_tables.h"

namespace Veneer {
namespace {

using Morvia::ComPtr;
using Morvia::IASCapturer;
using Morvia::IASCapturer_ExternalSource;
using Morvia::IASCapturer_MirrorServer;
using Morvia::IASControlPlayer;
using Morvia::IID_IASAnnoter;

constexpr const char* kExt = "IASCapturer_ExternalSource";
constexpr const char* kPlayer = "IASControlPlayer";
constexpr const char* kMirror = "IASCapturer_MirrorServer";

// One row per op. The first number is the op that Forward looks up and the third is the argument
// count, which must match the OpN method in the header: row 14 has 3, and Op14 passes a0 to a2.
// Queried rows also name the interface to ask for, and a UnitSink where the call needs the unit as
// observer. VENEER_ANNOTER_ROWS(25) has to cover 25 to 45, since the rows written out go on at 46.
constexpr ForwarderRow kASCaptureForwarders[] = {
    Direct<2, 6, 1, &IASCapturer::SelectSource>("IASCapturer"),
    Direct<3, 7, 3, &IASCapturer::Start>("IASCapturer"),
    Direct<4, 8, 0, &IASCapturer::Stop>("IASCapturer"),
    Direct<5, 9, 0, &IASCapturer::Operation9>("IASCapturer"),
    Direct<6, 10, 1, &IASCapturer::Operation10>("IASCapturer"),
    Direct<7, 11, 0, &IASCapturer::EnableOption101>("IASCapturer"),
    Direct<8, 12, 0, &IASCapturer::DisableOption101>("IASCapturer"),
    Direct<9, 13, 1, &IASCapturer::SetOption100>("IASCapturer"),
    Direct<10, 14, 1, &IASCapturer::SetOption102>("IASCapturer"),
    Direct<11, 15, 1, &IASCapturer::SetOption112>("IASCapturer"),
    Direct<12, 16, 1, &IASCapturer::SetOption113>("IASCapturer"),
    Direct<13, 17, 1, &IASCapturer::SetOption111>("IASCapturer"),
    Direct<14, 18, 3, &IASCapturer::SetModes>("IASCapturer"),
    Queried<15, 3, 4, &IASCapturer_ExternalSource::PushRaw>(&Morvia::IID_IASCapturer_ExternalSource,
                                                            kExt),
    Queried<16, 4, 5, &IASCapturer_ExternalSource::PushPictureA>(
        &Morvia::IID_IASCapturer_ExternalSource, kExt),
    Queried<17, 5, 5, &IASCapturer_ExternalSource::PushPicture7>(
        &Morvia::IID_IASCapturer_ExternalSource, kExt),
    Queried<18, 6, 5, &IASCapturer_ExternalSource::PushPictureC>(
        &Morvia::IID_IASCapturer_ExternalSource, kExt),
    Queried<19, 7, 5, &IASCapturer_ExternalSource::PushPicture5>(
        &Morvia::IID_IASCapturer_ExternalSource, kExt),
    Queried<20, 3, 0, &IASControlPlayer::StartControlPlayer, UnitSink::kControlPlayer>(
        &Morvia::IID_IASControlPlayer, kPlayer),
    Queried<21, 4, 0, &IASControlPlayer::StopControlPlayer>(&Morvia::IID_IASControlPlayer, kPlayer),
    Queried<22, 5, 0, &IASControlPlayer::ControlPlayer5>(&Morvia::IID_IASControlPlayer, kPlayer),
    Queried<23, 6, 0, &IASControlPlayer::ControlPlayer6>(&Morvia::IID_IASControlPlayer, kPlayer),
    Queried<24, 7, 2, &IASControlPlayer::ControlPlayer7>(&Morvia::IID_IASControlPlayer, kPlayer),
    VENEER_ANNOTER_ROWS(25),
    Queried<46, 24, 4, &Morvia::IASAnnoter::StartSecond, UnitSink::kAnnoter>(&IID_IASAnnoter,
                                                                             "IASAnnoter"),
    Queried<47, 25, 0, &Morvia::IASAnnoter::EndSecond>(&IID_IASAnnoter, "IASAnnoter"),
    QueriedLoose<48, 26, 2, &Morvia::IASAnnoter::SecondValue>(&IID_IASAnnoter, "IASAnnoter"),
    Queried<49, 3, 0, &IASCapturer_MirrorServer::StartMirrorServer, UnitSink::kMirror>(
        &Morvia::IID_IASCapturer_MirrorServer, kMirror),
    Queried<50, 4, 0, &IASCapturer_MirrorServer::StopMirrorServer>(
        &Morvia::IID_IASCapturer_MirrorServer, kMirror),
    Queried<51, 5, 1, &IASCapturer_MirrorServer::MirrorSetFlag>(
        &Morvia::IID_IASCapturer_MirrorServer, kMirror),
    Queried<52, 6, 0, &IASCapturer_MirrorServer::Mirror6>(&Morvia::IID_IASCapturer_MirrorServer,
                                                          kMirror),
    Queried<53, 7, 1, &IASCapturer_MirrorServer::Mirror7>(&Morvia::IID_IASCapturer_MirrorServer,
                                                          kMirror),
    Queried<54, 8, 1, &IASCapturer_MirrorServer::Mirror8>(&Morvia::IID_IASCapturer_MirrorServer,
                                                          kMirror),
    Queried<55, 9, 1, &IASCapturer_MirrorServer::Mirror9>(&Morvia::IID_IASCapturer_MirrorServer,
                                                          kMirror),
    Queried<56, 10, 2, &IASCapturer_MirrorServer::Mirror10>(&Morvia::IID_IASCapturer_MirrorServer,
                                                            kMirror),
    Queried<57, 11, 1, &IASCapturer_MirrorServer::Mirror11>(&Morvia::IID_IASCapturer_MirrorServer,
                                                            kMirror),
    Queried<58, 12, 1, &IASCapturer_MirrorServer::Mirror12>(&Morvia::IID_IASCapturer_MirrorServer,
                                                            kMirror),
    Queried<59, 13, 1, &IASCapturer_MirrorServer::Mirror13>(&Morvia::IID_IASCapturer_MirrorServer,
                                                            kMirror),
    Queried<60, 14, 2, &IASCapturer_MirrorServer::Mirror14>(&Morvia::IID_IASCapturer_MirrorServer,
                                                            kMirror),
    Queried<61, 15, 1, &IASCapturer_MirrorServer::MirrorOption31>(
        &Morvia::IID_IASCapturer_MirrorServer, kMirror),
    Queried<62, 16, 1, &IASCapturer_MirrorServer::MirrorText>(&Morvia::IID_IASCapturer_MirrorServer,
                                                              kMirror),
    Queried<63, 17, 2, &IASCapturer_MirrorServer::MirrorData>(&Morvia::IID_IASCapturer_MirrorServer,
                                                              kMirror),
    Queried<64, 3, 1, &Morvia::IASCapturerWin::SetOption110>(&Morvia::IID_IASCapturerWin,
                                                             "IASCapturerWin"),
    Queried<65, 3, 1, &Morvia::IASCapturer_Misc::SetRect>(&Morvia::IID_IASCapturer_Misc,
                                                          "IASCapturer_Misc"),
    Unanswered(66, &IID_CaptureExtensionA, "capture extension A", 3, 1),
    Unanswered(67, &IID_CaptureExtensionA, "capture extension A", 4, 1),
};

// An unchecked cast: the handle must be one that Create gave out for a capture unit. Null stays
// null, which the callers test for.
CVeneer_ASCapture_Unit* CaptureUnitOf(Handle h) { return static_cast<CVeneer_ASCapture_Unit*>(h); }

// Turns the unit into the observer pointer a row asks for. The cast to the exact base matters:
// with several bases each may sit at its own address, and a Value no longer carries a type that
// could correct it later.
Value SinkOf(CVeneer_ASCapture_Unit* u, UnitSink sink) {
  switch (sink) {
    case UnitSink::kAnnoter:
      return PtrValue(static_cast<Morvia::IASAnnoterObserver*>(u));
    case UnitSink::kControlPlayer:
      return PtrValue(static_cast<Morvia::IASControlPlayerObserver*>(u));
    case UnitSink::kMirror:
      return PtrValue(static_cast<Morvia::IASMirrorObserver*>(u));
    // Rows that name no sink get 0.
    default:
      return 0;
  }
}

// Links the end of the unit's chain to `input`. A null input is an error and not a way to
// disconnect.
int32_t ConnectTail(Handle h, Morvia::IASInput* input) {
  CVeneer_ASCapture_Unit* u = CaptureUnitOf(h);
  if (!u || !input) return kErrInvalidArg;
  return u->tail->Connect(input);
}

// `value` is only tested for being nonzero; it doesn't select a connection, since the tail's
// Disconnect takes no argument.
int32_t DisconnectTail(Handle h, Value value) {
  CVeneer_ASCapture_Unit* u = CaptureUnitOf(h);
  if (!u || !value) return kErrInvalidArg;
  return u->tail->Disconnect();
}

}  // namespace

// The lambda fills the new unit: it makes the capture object with the unit as its observer, asks
// it for IASCapturer, then sets the tail. An error from any step is returned to CreateUnit.
int32_t CVeneer_ASCapture::Create(Value parameter, Handle* out) {
  return CreateUnit<CVeneer_ASCapture_Unit>(this, out, [&](CVeneer_ASCapture_Unit* u) {
    if (!content) return kErrFail;
    ComPtr<Morvia::IWdNUnknown> object;
    const int32_t r = content->Op29(reinterpret_cast<void*>(parameter),
                                    static_cast<Morvia::IASCapturerObserver*>(u), object.Receive());
    // Only negative codes count as failure; zero and positive results go on.
    if (r < 0) return r;
    if (!Query(object.Get(), Morvia::IID_IASCapturer, u->capturer)) return kErrNotImpl;
    // Without a grabber the capturer is itself the end of the chain, so connections are made
    // straight on it.
    u->tail.Set(u->capturer.Get());
    return kOk;
  });
}

int32_t CVeneer_ASCapture::Destroy(Handle unit) { return DestroyUnit(CaptureUnitOf(unit)); }

// The grabber goes between the capturer and whatever it fed, and out again.
int32_t CVeneer_ASCapture::SetDataCallback(Handle unit, Value on) {
  // Only the value 1 switches the callback on; any other value, 2 as well as 0, switches it off.
  // Asking for the state already in force returns kOk and leaves the chain alone.
  CVeneer_ASCapture_Unit* u = CaptureUnitOf(unit);
  if (!u) return kErrInvalidArg;
  if (on == 1) {
    if (u->grabber) return kOk;
    ComPtr<Morvia::IWdNUnknown> grabber;
    // The grabber and both its interfaces are obtained before any link is touched, so a failure up
    // to that point leaves the existing connection as it was.
    const int32_t r =
        content->Op35(static_cast<Morvia::IASDataGrabberCallback*>(u), grabber.Receive());
    if (r < 0) return r;
    ComPtr<Morvia::IASInput> grabber_in;
    ComPtr<Morvia::IASOutput> grabber_out;
    if (!Query(grabber.Get(), Morvia::IID_IASInput, grabber_in) ||
        !Query(grabber.Get(), Morvia::IID_IASOutput, grabber_out)) {
      return kErrNotImpl;
    }
    ComPtr<Morvia::IASInput> fed;
    // The fed input has to be read before Disconnect, which ends the link it is read from. It
    // stays empty if nothing was connected.
    u->tail->GetConnected(fed.Receive());
    u->tail->Disconnect();
    // Capturer to view becomes capturer to grabber to view. The grabber's output is linked first,
    // so it has somewhere to send data by the time the capturer feeds it.
    if (fed) grabber_out->Connect(fed.Get());
    u->tail->Connect(grabber_in.Get());
    // Moved only after the link above, which still needed the old tail. Later connections now
    // attach behind the grabber.
    u->tail = grabber_out;
    // A grabber held here is also the mark that the callback is on.
    u->grabber = grabber;
    return kOk;
  }
  if (!u->grabber) return kOk;
  // Cuts the feed into the grabber first; the tail is still the grabber's output at this point.
  u->capturer->Disconnect();
  ComPtr<Morvia::IASInput> fed;
  // Asks for what is connected now, which may differ from what was connected when the grabber went
  // in.
  u->tail->GetConnected(fed.Receive());
  u->tail->Disconnect();
  if (fed) u->capturer->Connect(fed.Get());
  // The tail goes back to the capturer before the grabber is let go, so it doesn't keep pointing
  // at an output outside the chain.
  u->tail.Set(u->capturer.Get());
  u->grabber.Reset();
  return kOk;
}

// The handle is cast unchecked to the send unit's input part. A null handle gives a null input,
// which ConnectTail answers with kErrInvalidArg.
int32_t CVeneer_ASCapture::ConnectSend(Handle unit, Handle send) {
  return ConnectTail(unit,
                     send ? static_cast<CVeneer_ASSendUnitInput*>(send)->input.Get() : nullptr);
}

// Same path as ConnectSend, but the handle must belong to a view unit, as its view_input is read.
int32_t CVeneer_ASCapture::ConnectView(Handle unit, Handle view) {
  return ConnectTail(unit,
                     view ? static_cast<CVeneer_ASView_Unit*>(view)->view_input.Get() : nullptr);
}

// Video send handles are read as CVeneer_ASSendUnitInput too, so they must point to that type.
int32_t CVeneer_ASCapture::ConnectVideoSend(Handle unit, Handle send) {
  return ConnectSend(unit, send);
}

// All three disconnect calls do the same thing: they cut whatever the tail feeds. DisconnectView
// therefore also ends a link made by ConnectSend.
int32_t CVeneer_ASCapture::Disconnect(Handle unit, Value value) {
  return DisconnectTail(unit, value);
}
int32_t CVeneer_ASCapture::DisconnectView(Handle unit, Value value) {
  return DisconnectTail(unit, value);
}
int32_t CVeneer_ASCapture::DisconnectVideoSend(Handle unit, Value value) {
  return DisconnectTail(unit, value);
}

// The op is checked before the unit, so an unknown op gives kErrNotImpl even with a null handle.
int32_t CVeneer_ASCapture::Forward(uint8_t op, Handle unit, std::initializer_list<Value> args) {
  const ForwarderRow* row = FindRow(kASCaptureForwarders, op);
  if (!row) return kErrNotImpl;
  CVeneer_ASCapture_Unit* u = CaptureUnitOf(unit);
  if (!u) return kErrInvalidArg;
  return RunForwarder(*row, u->capturer.Get(), u->capturer.Get(), args, SinkOf(u, row->sink));
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const ForwarderRow> ASCaptureForwarders() { return kASCaptureForwarders; }

}  // namespace Veneer
