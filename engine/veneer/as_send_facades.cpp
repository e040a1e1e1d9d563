/*
 * Opens, drives and closes the send channels that a host holds by handle. Create has the session
 * make a channel with the unit as its observer and stores the channel's interfaces in the unit;
 * later calls turn the handle back into that unit. Numbered operations go through Forward to
 * ForwardSend, which finds the number's row in the table of the channel kind and runs it on the
 * unit's channel. The AS and AS-video facades share the templates and differ in unit type, table,
 * creation call and interface id.
 */
#include "engine/veneer/as_send_facades.h"

#include "engine/veneer/as_facade_common.h"
#include "engine/veneer/as_forwarder_tables.h"

namespace Veneer {
namespace {

using Morvia::IASSendChannel;
using Morvia::IASVideoSendChannel;

// Operation 5 (the channel's encryption filter): the host's value is the mode; the filter is
// the unit, whose filter operations reach the host (observer operations 16 and 17).
constexpr ForwarderRow kASSendForwarders[] = {
    Direct<2, 5, 0, &IASSendChannel::LockChannel>("IASSendChannel"),
    Direct<3, 6, 0, &IASSendChannel::UnlockChannel>("IASSendChannel"),
    Queried<4, 3, 1, &Morvia::IDumpInfo::SetDumpOption>(&Morvia::IID_IDumpInfo, "IDumpInfo"),
    Direct<5, 7, 1, &IASSendChannel::SetEncryptionFilter, UnitSink::kEncryption>("IASSendChannel"),
    Direct<7, 9, 2, &IASSendChannel::SetFec>("IASSendChannel"),
    Direct<8, 10, 2, &IASSendChannel::GetFec>("IASSendChannel"),
    Direct<9, 11, 2, &IASSendChannel::SetNtpReference>("IASSendChannel"),
    Direct<10, 12, 2, &IASSendChannel::ReportUsedIPicture>("IASSendChannel"),
    Direct<11, 13, 0, &IASSendChannel::RequestKeyFrame>("IASSendChannel"),
    Direct<12, 14, 2, &IASSendChannel::RequestRecovery>("IASSendChannel"),
    Direct<13, 15, 2, &IASSendChannel::SetNetworkStatus>("IASSendChannel"),
    Direct<14, 16, 2, &IASSendChannel::SetAuxParams>("IASSendChannel"),
    Direct<15, 17, 5, &IASSendChannel::GetEncodeInfo>("IASSendChannel"),
    Direct<16, 18, 2, &IASSendChannel::GetByteCounters>("IASSendChannel"),
    Direct<17, 19, 8, &IASSendChannel::GetFrameCounters>("IASSendChannel"),
    Direct<18, 20, 1, &IASSendChannel::SetTemporalLayers>("IASSendChannel"),
    Direct<19, 21, 1, &IASSendChannel::SetRandomAccess>("IASSendChannel"),
    Direct<20, 22, 1, &IASSendChannel::SetSingleTemporalLayer>("IASSendChannel"),
    Direct<21, 23, 1, &IASSendChannel::SetIdrRandomAccess>("IASSendChannel"),
};

// The numbers are this channel's own and cannot be carried over from the AS table: 10 is
// ReportUsedIPicture with two values there but RequestKeyFrame with none here, and 11 is
// RequestKeyFrame there but ReportLoss with four values here. A row's first number is the
// operation and its third is how many values the host passes, which has to equal what the matching
// Op method in the header hands to Forward: row 28 says 2, and Op28 passes a0 and a1. Neither
// table has a row 6.
constexpr ForwarderRow kASVideoSendForwarders[] = {
    Direct<2, 5, 0, &IASVideoSendChannel::LockChannel>("IASVideoSendChannel"),
    Direct<3, 6, 0, &IASVideoSendChannel::UnlockChannel>("IASVideoSendChannel"),
    Queried<4, 3, 1, &Morvia::IDumpInfo::SetDumpOption>(&Morvia::IID_IDumpInfo, "IDumpInfo"),
    Direct<5, 7, 1, &IASVideoSendChannel::SetEncryptionFilter, UnitSink::kEncryption>(
        "IASVideoSendChannel"),
    Direct<7, 9, 2, &IASVideoSendChannel::SetFec>("IASVideoSendChannel"),
    Direct<8, 10, 2, &IASVideoSendChannel::GetFec>("IASVideoSendChannel"),
    Direct<9, 11, 2, &IASVideoSendChannel::SetNtpReference>("IASVideoSendChannel"),
    Direct<10, 12, 0, &IASVideoSendChannel::RequestKeyFrame>("IASVideoSendChannel"),
    Direct<11, 13, 4, &IASVideoSendChannel::ReportLoss>("IASVideoSendChannel"),
    Direct<12, 14, 2, &IASVideoSendChannel::RequestRecovery>("IASVideoSendChannel"),
    Direct<13, 15, 2, &IASVideoSendChannel::SetNetworkStatus>("IASVideoSendChannel"),
    Direct<14, 16, 2, &IASVideoSendChannel::SetRateMode>("IASVideoSendChannel"),
    Direct<15, 17, 5, &IASVideoSendChannel::GetEncodeInfo>("IASVideoSendChannel"),
    Direct<16, 18, 2, &IASVideoSendChannel::GetByteCounters>("IASVideoSendChannel"),
    Direct<17, 19, 8, &IASVideoSendChannel::GetFrameCounters>("IASVideoSendChannel"),
    // The channel's two reserved operations take nothing: the host's value is dropped.
    DirectLoose<18, 20, 1, &IASVideoSendChannel::Reserved1>("IASVideoSendChannel"),
    Direct<19, 21, 1, &IASVideoSendChannel::SetControllerOption>("IASVideoSendChannel"),
    DirectLoose<20, 22, 1, &IASVideoSendChannel::Reserved2>("IASVideoSendChannel"),
    Direct<21, 23, 2, &IASVideoSendChannel::RequestKeyFrameForSize>("IASVideoSendChannel"),
    Direct<22, 24, 1, &IASVideoSendChannel::ReportPerformance>("IASVideoSendChannel"),
    Direct<23, 25, 1, &IASVideoSendChannel::SetDelay>("IASVideoSendChannel"),
    Direct<24, 26, 2, &IASVideoSendChannel::SetPeerNetworkStatus>("IASVideoSendChannel"),
    Direct<25, 27, 5, &IASVideoSendChannel::ReportPeerStatistics>("IASVideoSendChannel"),
    Direct<26, 28, 3, &IASVideoSendChannel::SetParameterTable>("IASVideoSendChannel"),
    Direct<27, 29, 1, &IASVideoSendChannel::SetMaxLevel>("IASVideoSendChannel"),
    Direct<28, 30, 2, &IASVideoSendChannel::SetReceiverRequests>("IASVideoSendChannel"),
    Direct<29, 31, 1, &IASVideoSendChannel::SetAdaptationFlagA>("IASVideoSendChannel"),
    Direct<30, 32, 1, &IASVideoSendChannel::SetAdaptationFlagB>("IASVideoSendChannel"),
    Direct<31, 33, 1, &IASVideoSendChannel::SetAdaptationMode>("IASVideoSendChannel"),
    Direct<32, 34, 1, &IASVideoSendChannel::SetMaxSizeClass>("IASVideoSendChannel"),
    Direct<33, 35, 1, &IASVideoSendChannel::SetGeneratorOption>("IASVideoSendChannel"),
    Direct<34, 36, 1, &IASVideoSendChannel::SetBitrateCap>("IASVideoSendChannel"),
};

// Fills the unit in steps and stops at the first that fails. A failure part way leaves in the unit
// what was already stored; the unit's Close copes with that, as it tests channel before using it.
// video and iid have to agree with Unit: the flag picks the creation call, and iid must name the
// interface that unit->channel is declared to hold.
template <class Unit, class Channel>
int32_t OpenSend(CVeneer_ASSharedData* shared, Unit* unit, Value channel_id, Value parameter,
                 bool video, const Morvia::WdNIID& iid) {
  // Channels are created by the session, so without one the call ends before the unit is touched.
  if (!shared->session) return kErrFail;
  Morvia::ComPtr<Morvia::IWdNUnknown> object;
  // The unit has several callback bases, and the cast picks the one whose address the session
  // expects.
  auto* observer = static_cast<Morvia::IASSendChannelObserver_RealTime*>(unit);
  // The narrowing keeps the low 32 bits of each host value: 0x100000007 would arrive as 7.
  const int32_t r =
      video ? shared->session->CreateASVideoSend(uint32_t(channel_id), uint32_t(parameter),
                                                 observer, object.Receive())
            : shared->session->CreateSendChannel(uint32_t(channel_id), uint32_t(parameter),
                                                 observer, object.Receive());
  if (r < 0) return r;
  // object is a local reference that goes when this function returns; afterwards the unit holds
  // the channel through unit->channel and unit->input.
  if (!Query(object.Get(), iid, unit->channel)) return kErrNotImpl;
  // The unit's callbacks put this id before their own values, so it has to be the number under
  // which the host knows the channel.
  unit->channel_id = uint32_t(channel_id);
  if (!Query(object.Get(), Morvia::IID_IASInput, unit->input)) return kErrNotImpl;
  return kOk;
}

// The operation is tested before the handle: an unknown number gives kErrNotImpl even with a bad
// handle, while kErrInvalidArg means that the number has a row but the handle leads to no unit.
// The table is taken by reference to keep its length N, which a plain pointer would lose.
template <class Unit, size_t N>
int32_t ForwardSend(const ForwarderRow (&table)[N], uint8_t op, Handle h,
                    std::initializer_list<Value> args) {
  const ForwarderRow* row = FindRow(table, op);
  if (!row) return kErrNotImpl;
  Unit* unit = SendUnitOf<Unit>(h);
  if (!unit) return kErrInvalidArg;
  // The cast must come before PtrValue, which reduces the pointer to a plain value: in a class
  // with several bases, a base can lie at another address than the object itself. The filter is
  // handed over with each operation, but it is the row marked UnitSink::kEncryption, operation 5,
  // that asks for it.
  auto* filter = static_cast<Morvia::IBitstreamEncryptionFilter*>(unit);
  return RunForwarder(*row, unit->channel.Get(), unit->channel.Get(), args, PtrValue(filter));
}

// A non-zero value makes the unit the channel's bitstream observer, so that its OnBitstream relays
// to observer operation 40 or 43; zero detaches it. This relies on unit->channel being set, which
// holds after a successful Create because OpenSend returns kOk only once it is stored.
template <class Unit>
int32_t SwitchBitstream(Handle h, Value on) {
  Unit* unit = SendUnitOf<Unit>(h);
  if (!unit) return kErrInvalidArg;
  return unit->channel->SetBitstreamObserver(
      on ? static_cast<Morvia::IBitstreamObserver_RealTime*>(unit) : nullptr);
}

// Whatever SendUnitOf finds goes straight to DestroyUnit, null included, so DestroyUnit decides
// what the host is told about a handle that leads to no unit.
template <class Unit>
int32_t DestroySend(Handle h) {
  return DestroyUnit(SendUnitOf<Unit>(h));
}

}  // namespace

// CreateUnit gets the two parts that depend on the kind: the opener that fills the new unit, and
// SendHandleOf, which is the counterpart of the SendUnitOf used by the other methods.
int32_t CVeneer_ASSendChannel::Create(Value channel_id, Value parameter, Handle* out) {
  return CreateUnit<CVeneer_ASSendChannel_Unit>(
      this, out,
      [&](CVeneer_ASSendChannel_Unit* u) {
        // The lambda refers to Create's own parameters, so it may run only while Create is still
        // running.
        return OpenSend<CVeneer_ASSendChannel_Unit, IASSendChannel>(
            this, u, channel_id, parameter, false, Morvia::IID_IASSendChannel);
      },
      &SendHandleOf<CVeneer_ASSendChannel_Unit>);
}

int32_t CVeneer_ASSendChannel::Destroy(Handle unit) {
  return DestroySend<CVeneer_ASSendChannel_Unit>(unit);
}

int32_t CVeneer_ASSendChannel::SetBitstreamObserver(Handle unit, Value on) {
  return SwitchBitstream<CVeneer_ASSendChannel_Unit>(unit, on);
}

// Unit type and table have to be of the same kind, because the table's method pointers are applied
// to that unit's channel.
int32_t CVeneer_ASSendChannel::Forward(uint8_t op, Handle unit, std::initializer_list<Value> args) {
  return ForwardSend<CVeneer_ASSendChannel_Unit>(kASSendForwarders, op, unit, args);
}

int32_t CVeneer_ASVideoSendChannel::Create(Value channel_id, Value parameter, Handle* out) {
  return CreateUnit<CVeneer_ASVideoSendChannel_Unit>(
      this, out,
      [&](CVeneer_ASVideoSendChannel_Unit* u) {
        // true selects CreateASVideoSend. With false the session would create the other kind of
        // channel, and the query for the AS-video interface would be made on that object.
        return OpenSend<CVeneer_ASVideoSendChannel_Unit, IASVideoSendChannel>(
            this, u, channel_id, parameter, true, Morvia::IID_IASVideoSendChannel);
      },
      &SendHandleOf<CVeneer_ASVideoSendChannel_Unit>);
}

int32_t CVeneer_ASVideoSendChannel::Destroy(Handle unit) {
  return DestroySend<CVeneer_ASVideoSendChannel_Unit>(unit);
}

int32_t CVeneer_ASVideoSendChannel::SetBitstreamObserver(Handle unit, Value on) {
  return SwitchBitstream<CVeneer_ASVideoSendChannel_Unit>(unit, on);
}

// SendUnitOf looks the handle up as an AS-video unit, so handles passed here have to come from
// this class's Create.
int32_t CVeneer_ASVideoSendChannel::Forward(uint8_t op, Handle unit,
                                            std::initializer_list<Value> args) {
  return ForwardSend<CVeneer_ASVideoSendChannel_Unit>(kASVideoSendForwarders, op, unit, args);
}

// The tables are local to this file, and these spans are how other files read them. The arrays are
// static, so a span stays valid for the whole run.
std::span<const ForwarderRow> ASSendForwarders() { return kASSendForwarders; }
std::span<const ForwarderRow> ASVideoSendForwarders() { return kASVideoSendForwarders; }

}  // namespace Veneer
