/*
 * Opens parse channels on the shared session and drives them through opaque unit handles, once for
 * AS and once for AS video. Both facades are thin: templates over the unit type hold the logic,
 * and the public methods pick the unit, the interface and the table. Create must succeed before
 * the other calls, because they work on the channel it stores in the unit. The unit also serves as
 * observer, decompressor, data callback and frame sink, so the channel and its grabber report back
 * to it. Numbered operations go through Forward, which looks up a row and runs it on that channel.
 */
#include "engine/veneer/as_parse_facades.h"

#include "engine/veneer/as_facade_common.h"
#include "engine/veneer/as_forwarder_tables.h"

namespace Veneer {
namespace {

using Morvia::ComPtr;
using Morvia::IASParseChannel;
using Morvia::IASVideoParseChannel;

// The first template argument is the op number that Forward looks up, and the third is the number
// of values its OpN method passes: op 12 carries five to GetStatistics. The Queried row names an
// interface other than the channel's own, hence its IID. Ops 3 and 4 have no row.
constexpr ForwarderRow kASParseForwarders[] = {
    Queried<2, 3, 1, &Morvia::IDumpInfo::SetDumpOption>(&Morvia::IID_IDumpInfo, "IDumpInfo"),
    Direct<5, 3, 2, &IASParseChannel::ReceiveRtpPacket>("IASParseChannel"),
    Direct<6, 4, 3, &IASParseChannel::ReceiveCursorPacket>("IASParseChannel"),
    Direct<7, 5, 2, &IASParseChannel::SetAudioReference>("IASParseChannel"),
    Direct<8, 9, 2, &IASParseChannel::SetFecParam>("IASParseChannel"),
    Direct<9, 10, 2, &IASParseChannel::GetFecParam>("IASParseChannel"),
    Direct<10, 11, 3, &IASParseChannel::Reserved>("IASParseChannel"),
    Direct<11, 12, 2, &IASParseChannel::GetLastFrameTime>("IASParseChannel"),
    Direct<12, 13, 5, &IASParseChannel::GetStatistics>("IASParseChannel"),
    Direct<13, 14, 0, &IASParseChannel::SendPendingRequest>("IASParseChannel"),
};

// Matches the AS table op for op on the video interface, and adds op 14 for the key watchdog.
constexpr ForwarderRow kASVideoParseForwarders[] = {
    Queried<2, 3, 1, &Morvia::IDumpInfo::SetDumpOption>(&Morvia::IID_IDumpInfo, "IDumpInfo"),
    Direct<5, 3, 2, &IASVideoParseChannel::ReceiveRtpPacket>("IASVideoParseChannel"),
    Direct<6, 4, 3, &IASVideoParseChannel::ReceiveCursorPacket>("IASVideoParseChannel"),
    Direct<7, 5, 2, &IASVideoParseChannel::SetAudioReference>("IASVideoParseChannel"),
    Direct<8, 9, 2, &IASVideoParseChannel::SetFecParam>("IASVideoParseChannel"),
    Direct<9, 10, 2, &IASVideoParseChannel::GetFecParam>("IASVideoParseChannel"),
    Direct<10, 11, 3, &IASVideoParseChannel::Reserved>("IASVideoParseChannel"),
    Direct<11, 12, 2, &IASVideoParseChannel::GetLastFrameTime>("IASVideoParseChannel"),
    Direct<12, 13, 5, &IASVideoParseChannel::GetStatistics>("IASVideoParseChannel"),
    Direct<13, 14, 0, &IASVideoParseChannel::SendPendingRequest>("IASVideoParseChannel"),
    Direct<14, 15, 1, &IASVideoParseChannel::SetKeyWatchdog>("IASVideoParseChannel"),
};

template <class Unit, class Channel, class Observer>
int32_t OpenParse(CVeneer_ASSharedData* shared, Unit* u, Value channel_id, bool video,
                  const Morvia::WdNIID& iid) {
  if (!shared->session) return kErrFail;
  ComPtr<Morvia::IWdNUnknown> object;
  // The upcast picks the observer base that this kind of channel takes; with several bases it may
  // also shift the pointer.
  auto* observer = static_cast<Observer*>(u);
  int32_t r =
      video ? shared->session->CreateASVideoParse(uint32_t(channel_id), observer, object.Receive())
            : shared->session->CreateParseChannel(uint32_t(channel_id), observer, object.Receive());
  if (r < 0) return r;
  // The session hands back a plain IWdNUnknown, so the typed channel has to be queried before
  // SetDecompressor can be called on it.
  if (!Query(object.Get(), iid, u->channel)) return kErrNotImpl;
  u->channel_id = uint32_t(channel_id);
  r = u->channel->SetDecompressor(static_cast<Morvia::IDSDecompressor*>(u));
  // Positive results fold into kOk: 1 from SetDecompressor returns kOk, while -1 returns -1.
  return r < 0 ? r : kOk;
}

template <class Unit>
int32_t SwitchParseData(CVeneer_ASSharedData* shared, Handle h, Value on) {
  auto* u = static_cast<Unit*>(h);
  if (!u) return kErrInvalidArg;
  // Just the value 1 switches on; 0, 2 or anything else takes the off path. A stored grabber means
  // already on, so a second call with 1 makes no new node.
  if (on == 1) {
    if (u->grabber) return kOk;
    ComPtr<Morvia::IWdNUnknown> grabber;
    const int32_t r =
        shared->content->Op35(static_cast<Morvia::IASDataGrabberCallback*>(u), grabber.Receive());
    if (r < 0) return r;
    ComPtr<Morvia::IASInput> in;
    if (!Query(grabber.Get(), Morvia::IID_IASInput, in)) return kErrNotImpl;
    u->channel->SetOutput(in.Get());
    // Stored last: if the query above fails, the grabber member stays empty and the next call with
    // 1 tries again.
    u->grabber = grabber;
    return kOk;
  }
  if (!u->grabber) return kOk;
  // The channel is pointed away from the node's input before the unit drops its own reference to
  // the node.
  u->channel->SetOutput(nullptr);
  u->grabber.Reset();
  return kOk;
}

template <class Unit>
int32_t SwitchParseSink(Handle h, Value on) {
  auto* u = static_cast<Unit*>(h);
  if (!u) return kErrInvalidArg;
  // Any nonzero value passes the unit as sink, unlike the data switch, where 2 means off; zero
  // passes null.
  return u->channel->SetFrameSink(on ? static_cast<Morvia::IASFrameSink*>(u) : nullptr);
}

template <class Unit, size_t N>
int32_t ForwardParse(const ForwarderRow (&table)[N], uint8_t op, Handle h,
                     std::initializer_list<Value> args) {
  // The op is checked before the handle, so an op with no row gives kErrNotImpl even for a null
  // unit.
  const ForwarderRow* row = FindRow(table, op);
  if (!row) return kErrNotImpl;
  auto* u = static_cast<Unit*>(h);
  if (!u) return kErrInvalidArg;
  // The channel pointer fills both the object and the interface parameter, since OpenParse stores
  // just the typed channel.
  return RunForwarder(*row, u->channel.Get(), u->channel.Get(), args);
}

template <class Unit>
int32_t DestroyParse(Handle h) {
  return DestroyUnit(static_cast<Unit*>(h));
}

}  // namespace

int32_t CVeneer_ASParseChannel::Create(Value channel_id, Handle* out) {
  // The lambda opens the unit that CreateUnit supplies. The false flag selects CreateParseChannel
  // and must agree with the interface, observer and IID given beside it.
  return CreateUnit<CVeneer_ASParseChannel_Unit>(this, out, [&](CVeneer_ASParseChannel_Unit* u) {
    return OpenParse<CVeneer_ASParseChannel_Unit, IASParseChannel, Morvia::IASRecvChannelObserver>(
        this, u, channel_id, false, Morvia::IID_IASParseChannel);
  });
}
int32_t CVeneer_ASParseChannel::Destroy(Handle unit) {
  return DestroyParse<CVeneer_ASParseChannel_Unit>(unit);
}
int32_t CVeneer_ASParseChannel::SetDataCallback(Handle unit, Value on) {
  return SwitchParseData<CVeneer_ASParseChannel_Unit>(this, unit, on);
}
int32_t CVeneer_ASParseChannel::SetBitstreamObserver(Handle unit, Value on) {
  return SwitchParseSink<CVeneer_ASParseChannel_Unit>(unit, on);
}
int32_t CVeneer_ASParseChannel::Forward(uint8_t op, Handle unit,
                                        std::initializer_list<Value> args) {
  return ForwardParse<CVeneer_ASParseChannel_Unit>(kASParseForwarders, op, unit, args);
}

int32_t CVeneer_ASVideoParseChannel::Create(Value channel_id, Handle* out) {
  return CreateUnit<CVeneer_ASVideoParseChannel_Unit>(
      this, out, [&](CVeneer_ASVideoParseChannel_Unit* u) {
        // With true the session's CreateASVideoParse is called, so the observer type changes to
        // the video one as well.
        return OpenParse<CVeneer_ASVideoParseChannel_Unit, IASVideoParseChannel,
                         Morvia::IASVideoChannelObserver>(this, u, channel_id, true,
                                                          Morvia::IID_IASVideoParseChannel);
      });
}
int32_t CVeneer_ASVideoParseChannel::Destroy(Handle unit) {
  return DestroyParse<CVeneer_ASVideoParseChannel_Unit>(unit);
}
int32_t CVeneer_ASVideoParseChannel::SetDataCallback(Handle unit, Value on) {
  return SwitchParseData<CVeneer_ASVideoParseChannel_Unit>(this, unit, on);
}
int32_t CVeneer_ASVideoParseChannel::SetBitstreamObserver(Handle unit, Value on) {
  return SwitchParseSink<CVeneer_ASVideoParseChannel_Unit>(unit, on);
}
int32_t CVeneer_ASVideoParseChannel::Forward(uint8_t op, Handle unit,
                                             std::initializer_list<Value> args) {
  return ForwardParse<CVeneer_ASVideoParseChannel_Unit>(kASVideoParseForwarders, op, unit, args);
}

// The span covers a static array, so it stays valid for the life of the program.
std::span<const ForwarderRow> ASParseForwarders() { return kASParseForwarders; }
std::span<const ForwarderRow> ASVideoParseForwarders() { return kASVideoParseForwarders; }

}  // namespace Veneer
