/*
 * Turns the callbacks that engine objects make on a unit into ASEngineObserver operations, and
 * takes units apart when they are closed. A callback gives its values to ToHost with the numbers
 * of its row in kASRelays, and Relay gets them with the observer from the shared data and a
 * leading value that tells the host which unit or channel is speaking. Callbacks with a result
 * hand back the observer's, apart from a few that reach no operation and return 0. Each Close
 * first cuts links between the engine objects and the unit, then releases the references.
 */
#include "engine/veneer/as_units.h"

#include <type_traits>

#include "engine/veneer/as_relay_map.h"

namespace Veneer {
namespace {

using enum UnitKind;
using enum Source;

// Separates the receive kinds from the parse kinds, which use other operation numbers and are
// treated differently in OnData.
constexpr bool IsRecv(UnitKind k) { return k == kASRecv || k == kASVideoRecv; }

// Observer operations of the receivers' shared sources.
constexpr uint8_t DecompressOp(UnitKind k) { return IsRecv(k) ? 18 : 20; }
// Has to agree with the kBitstreamObserver rows of the relay map. A kind that is not named falls
// through to 45, so a new kind needs a branch of its own; the same holds for the 59 in CursorOp.
constexpr uint8_t FrameSinkOp(UnitKind k) {
  return k == kASRecv ? 41 : k == kASParse ? 42 : k == kASVideoRecv ? 44 : 45;
}
// For the receive kinds this also yields the data operation, which is the next number: 48 and 49
// for AS, 54 and 55 for AS-video.
constexpr uint8_t CursorOp(UnitKind k) {
  return k == kASRecv ? 48 : k == kASParse ? 53 : k == kASVideoRecv ? 54 : 59;
}
// The first of three consecutive operations: picture, pointer image and pointer position, so 50,
// 51, 52 for AS and 56, 57, 58 for AS-video. The callbacks add 1 and 2 to it, so the three must
// stay adjacent in the relay map.
constexpr uint8_t LiteOp(UnitKind k) { return k == kASRecv ? 50 : 56; }

// The numbers are fixed at compile time, while the observer is read from the shared data at each
// call. prefix is what the host knows the sender by: the capture unit passes Self(), the view unit
// its own address and the channel units channel_id. The arguments after it have to match the
// counts in the row.
template <uint8_t Op, UnitKind U, Source S, uint8_t SourceOp, class... A>
int32_t ToHost(CVeneer_ASSharedData* shared, Value prefix, A... args) {
  return Relay<kASRelays, Op, U, S, SourceOp>(shared->observer, prefix, args...);
}

}  // namespace

// ---- capture ----

void CVeneer_ASCapture_Unit::Close() {
  // The grabber is cut from its output and the capturer disconnected before the references are
  // dropped, so the parts still exist while their links are undone. The tests let a unit that was
  // opened only in part be closed as well.
  if (grabber) {
    Morvia::ComPtr<Morvia::IASOutput> out;
    if (Morvia::QueryAs(grabber.Get(), Morvia::IID_IASOutput, out) == Morvia::kOk) {
      out->Disconnect();
    }
  }
  if (capturer) capturer->Disconnect();
  tail.Reset();
  grabber.Reset();
  capturer.Reset();
}

// The callback returns nothing, so the observer's answer is dropped; the same goes for the capture
// unit's other callbacks.
void CVeneer_ASCapture_Unit::OnControlReady(bool ready) {
  ToHost<22, kASCapture, kCapturerObserver, 0>(shared_, Self(), ready);
}
void CVeneer_ASCapture_Unit::OnEvent251(uint8_t flags) {
  ToHost<23, kASCapture, kCapturerObserver, 1>(shared_, Self(), flags);
}
void CVeneer_ASCapture_Unit::OnEvent253(uint8_t flags) {
  ToHost<24, kASCapture, kCapturerObserver, 2>(shared_, Self(), flags);
}
void CVeneer_ASCapture_Unit::OnEvent254(uint8_t flags) {
  ToHost<25, kASCapture, kCapturerObserver, 3>(shared_, Self(), flags);
}
// Has no values of its own, so the host gets Self() alone, which is why row 26 has the counts 0,
// 0.
void CVeneer_ASCapture_Unit::OnEvent256() {
  ToHost<26, kASCapture, kCapturerObserver, 4>(shared_, Self());
}
void CVeneer_ASCapture_Unit::OnArea(int32_t width, int32_t height, int32_t x, int32_t y, int32_t w,
                                    int32_t h) {
  ToHost<27, kASCapture, kCapturerObserver, 5>(shared_, Self(), width, height, x, y, w, h);
}
void CVeneer_ASCapture_Unit::OnEvent259(uint8_t flags, uint32_t value) {
  ToHost<28, kASCapture, kCapturerObserver, 6>(shared_, Self(), flags, value);
}
void CVeneer_ASCapture_Unit::OnValues(uint32_t a, uint32_t b) {
  ToHost<29, kASCapture, kCapturerObserver, 7>(shared_, Self(), a, b);
}
void CVeneer_ASCapture_Unit::OnAnnotation(uint32_t kind, uint32_t a, uint32_t b, uint32_t c) {
  ToHost<30, kASCapture, kAnnoSink, 0>(shared_, Self(), kind, a, b, c);
}
void CVeneer_ASCapture_Unit::OnAnnotationEvent(uint32_t type, uint32_t a, uint32_t b) {
  ToHost<31, kASCapture, kAnnoSink, 1>(shared_, Self(), type, a, b);
}
void CVeneer_ASCapture_Unit::OnControl(uint32_t a, uint32_t b) {
  ToHost<32, kASCapture, kControlPlayerSink, 0>(shared_, Self(), a, b);
}
// rect is an array parameter and therefore a pointer, one value and not four, which makes six in
// all. Pixels, size and rectangle go on by address; no copy is made here.
void CVeneer_ASCapture_Unit::OnCursor(uint32_t identity, const uint8_t* pixels, uint32_t size,
                                      const Morvia::ASSize* cursor_size, const int32_t rect[4],
                                      uint32_t time) {
  ToHost<46, kASCapture, kDataCallback, 0>(shared_, Self(), identity, pixels, size, cursor_size,
                                           rect, time);
}
// The nine values go on by position, so an argument added or moved here needs the row of operation
// 47 and the observer's method changed with it.
void CVeneer_ASCapture_Unit::OnData(uint32_t identity, const uint8_t* data, uint32_t length,
                                    const Morvia::VideoFormat* format,
                                    const Morvia::VideoRect* rect, const Morvia::VideoRect* changed,
                                    uint32_t changed_flag, const Morvia::ASSize* screen_size,
                                    uint32_t time) {
  ToHost<47, kASCapture, kDataCallback, 1>(shared_, Self(), identity, data, length, format, rect,
                                           changed, changed_flag, screen_size, time);
}
// The mirror callbacks run through source operations 0 to 6 and observer operations 33 to 39, so
// the two numbers stay 33 apart: OnMirror4 is 37.
void CVeneer_ASCapture_Unit::OnMirror0() {
  ToHost<33, kASCapture, kMirrorServerSink, 0>(shared_, Self());
}
void CVeneer_ASCapture_Unit::OnMirrorNames(const uint8_t* first, uint32_t first_length,
                                           const uint8_t* second, uint32_t second_length) {
  ToHost<34, kASCapture, kMirrorServerSink, 1>(shared_, Self(), first, first_length, second,
                                               second_length);
}
void CVeneer_ASCapture_Unit::OnMirror2(const void* data, uint32_t value) {
  ToHost<35, kASCapture, kMirrorServerSink, 2>(shared_, Self(), data, value);
}
void CVeneer_ASCapture_Unit::OnMirror3(uint32_t state) {
  ToHost<36, kASCapture, kMirrorServerSink, 3>(shared_, Self(), state);
}
void CVeneer_ASCapture_Unit::OnMirror4(uint32_t zero, uint32_t state) {
  ToHost<37, kASCapture, kMirrorServerSink, 4>(shared_, Self(), zero, state);
}
void CVeneer_ASCapture_Unit::OnMirror5() {
  ToHost<38, kASCapture, kMirrorServerSink, 5>(shared_, Self());
}
void CVeneer_ASCapture_Unit::OnMirror6() {
  ToHost<39, kASCapture, kMirrorServerSink, 6>(shared_, Self());
}

// ---- view ----

void CVeneer_ASView_Unit::Close() {
  // The feeder is cut from its output first, then the view's control observer is cleared, both
  // through interfaces asked for on the spot. A part that does not offer the interface is passed
  // over, and the releases below still happen.
  if (feeder) {
    Morvia::ComPtr<Morvia::IASOutput> out;
    if (Morvia::QueryAs(feeder.Get(), Morvia::IID_IASOutput, out) == Morvia::kOk) out->Disconnect();
  }
  if (view) {
    Morvia::ComPtr<Morvia::IASControl> control;
    if (Morvia::QueryAs(view.Get(), Morvia::IID_IASControl, control) == Morvia::kOk) {
      control->SetControlObserver(nullptr);
    }
  }
  feeder.Reset();
  view_input.Reset();
  view.Reset();
}

// Returns the observer's answer to the view, unlike the three void callbacks that follow. The host
// knows the view by the address in PtrValue(this), so it has to be taken from this class and not
// from a base, whose address can differ.
int32_t CVeneer_ASView_Unit::OnViewEvent(uintptr_t a, uintptr_t b) {
  return ToHost<0, kASView, kViewObserver, 0>(shared_, PtrValue(this), a, b);
}
void CVeneer_ASView_Unit::OnControlEvent(uint32_t a, uint32_t b, uint32_t c) {
  ToHost<1, kASView, kControlSink, 0>(shared_, PtrValue(this), a, b, c);
}
void CVeneer_ASView_Unit::OnAnnotation(uint32_t kind, uint32_t a, uint32_t b, uint32_t c) {
  ToHost<2, kASView, kAnnoSink, 0>(shared_, PtrValue(this), kind, a, b, c);
}
void CVeneer_ASView_Unit::OnAnnotationEvent(uint32_t type, uint32_t a, uint32_t b) {
  ToHost<3, kASView, kAnnoSink, 1>(shared_, PtrValue(this), type, a, b);
}

// ---- send ----

template <class Channel, UnitKind Kind>
void CVeneer_ASSendUnit<Channel, Kind>::Close() {
  if (channel) {
    // SwitchBitstream and operation 5 may have given the channel this unit as its observer and
    // filter. Both are cleared whether or not they were set, because someone else's reference
    // could keep the channel alive after the unit lets go of it.
    channel->SetBitstreamObserver(nullptr);
    channel->SetEncryptionFilter(0, nullptr);
  }
  // OpenSend got input and channel from the same object, so the unit keeps that object alive until
  // both are released.
  input.Reset();
  channel.Reset();
}

// kind is a value of the callback and not the unit's Kind. Both send kinds relay to operation 14,
// and channel_id is what tells the host which channel is speaking.
template <class Channel, UnitKind Kind>
int32_t CVeneer_ASSendUnit<Channel, Kind>::OnCursorData(uint32_t kind, const uint8_t* data,
                                                        uint32_t length) {
  return ToHost<14, Kind, kChannelObserver, 0>(shared_, channel_id, kind, data, length);
}
template <class Channel, UnitKind Kind>
int32_t CVeneer_ASSendUnit<Channel, Kind>::OnTrace(const char* text, int32_t length) {
  return ToHost<15, Kind, kChannelObserver, 1>(shared_, channel_id, text, length);
}
// The host can answer through the pointers key_index and size as well as by the returned code.
// Nothing is copied or translated here, so the channel sees its answer directly.
template <class Channel, UnitKind Kind>
int32_t CVeneer_ASSendUnit<Channel, Kind>::GetEncryptedSize(uint8_t* key_index, const uint8_t* data,
                                                            uint32_t length, uint32_t* size) {
  return ToHost<16, Kind, kEncryptionFilter, 0>(shared_, channel_id, key_index, data, length, size);
}
template <class Channel, UnitKind Kind>
int32_t CVeneer_ASSendUnit<Channel, Kind>::Encrypt(uint8_t* key_index, const uint8_t* data,
                                                   uint32_t length, uint8_t* out, uint32_t* size) {
  return ToHost<17, Kind, kEncryptionFilter, 1>(shared_, channel_id, key_index, data, length, out,
                                                size);
}
template <class Channel, UnitKind Kind>
int32_t CVeneer_ASSendUnit<Channel, Kind>::OnBitstream(
    const uint8_t* data, uint32_t length, uint32_t rotation, uint32_t reserved1, uint32_t reserved2,
    uint8_t time_valid, uint64_t ntp_ms, const Morvia::BitstreamPictureRecord* picture) {
  // The send kinds share operations 14 to 17 but not this one: AS uses 40 and AS-video 43. The
  // number is a template argument of ToHost, so it has to be constexpr.
  constexpr uint8_t op = Kind == kASSend ? 40 : 43;
  return ToHost<op, Kind, kBitstreamObserver, 0>(shared_, channel_id, data, length, rotation,
                                                 reserved1, reserved2, time_valid, ntp_ms, picture);
}

// The member bodies are defined in this file and not in a header, so these lines generate the code
// that other files link against. A further send kind would need its own line.
template class CVeneer_ASSendUnit<Morvia::IASSendChannel, kASSend>;
template class CVeneer_ASSendUnit<Morvia::IASVideoSendChannel, kASVideoSend>;

// ---- receivers ----

template <UnitKind Kind>
int32_t CVeneer_ASReceiverBase<Kind>::GetDecompressedSize(uint8_t coding, const uint8_t* data,
                                                          uint32_t length, uint32_t* out) {
  // shared_ comes from a base that depends on Kind and is found only through this->. The source
  // operations are 2 and 3 for the receivers because the send units use 0 and 1 of the same
  // source.
  return ToHost<DecompressOp(Kind), Kind, kEncryptionFilter, 2>(this->shared_, channel_id, coding,
                                                                data, length, out);
}
template <UnitKind Kind>
int32_t CVeneer_ASReceiverBase<Kind>::Decompress(uint8_t coding, const uint8_t* data,
                                                 uint32_t length, uint8_t* out,
                                                 uint32_t* in_out_length) {
  // Decompressing is the number after the size query: 18 and 19 for the receive kinds, 20 and 21
  // for the parse kinds. The AS and AS-video channels of a pair share these numbers.
  return ToHost<DecompressOp(Kind) + 1, Kind, kEncryptionFilter, 3>(
      this->shared_, channel_id, coding, data, length, out, in_out_length);
}
// delay and frame_time are 64 bits wide but count as one value each, so the seven values of the
// row run from data to info.
template <UnitKind Kind>
void CVeneer_ASReceiverBase<Kind>::OnFrame(const uint8_t* data, uint32_t length, uint32_t reserved,
                                           uint64_t delay, uint8_t time_mapped, uint64_t frame_time,
                                           const Morvia::ASFrameSinkInfo* info) {
  ToHost<FrameSinkOp(Kind), Kind, kBitstreamObserver, 0>(
      this->shared_, channel_id, data, length, reserved, delay, time_mapped, frame_time, info);
}
template <UnitKind Kind>
void CVeneer_ASReceiverBase<Kind>::OnCursor(uint32_t identity, const uint8_t* pixels, uint32_t size,
                                            const Morvia::ASSize* cursor_size,
                                            const int32_t rect[4], uint32_t time) {
  // The four receiver kinds all relay the cursor, each under its own number: 48, 53, 54 or 59.
  ToHost<CursorOp(Kind), Kind, kDataCallback, 0>(this->shared_, channel_id, identity, pixels, size,
                                                 cursor_size, rect, time);
}
template <UnitKind Kind>
void CVeneer_ASReceiverBase<Kind>::OnData(uint32_t identity, const uint8_t* data, uint32_t length,
                                          const Morvia::VideoFormat* format,
                                          const Morvia::VideoRect* rect,
                                          const Morvia::VideoRect* changed, uint32_t changed_flag,
                                          const Morvia::ASSize* screen_size, uint32_t time) {
  // The parse units take no pictures from their grabbers.
  if constexpr (IsRecv(Kind)) {
    // if constexpr removes this call for the parse kinds, and it has to: CursorOp + 1 would be 54
    // for AS parse, which is the AS-video receiver's cursor operation, and 60 for AS-video parse,
    // which has no row.
    ToHost<CursorOp(Kind) + 1, Kind, kDataCallback, 1>(this->shared_, channel_id, identity, data,
                                                       length, format, rect, changed, changed_flag,
                                                       screen_size, time);
  }
}

template <UnitKind Kind>
void CVeneer_ASRecvUnitBase<Kind>::Close() {
  using Channel =
      std::conditional_t<Kind == kASRecv, Morvia::IASRecvChannel, Morvia::IASVideoRecvChannel>;
  if (channel) {
    // After these the channel's threads call nothing of the unit's but its observer, which
    // the channel's release below ends.
    auto* c = static_cast<Channel*>(channel.Get());
    c->SetFrameSink(nullptr);
    c->Disconnect();
  }
  // Up to three nodes may hang on the tee, and null ones or ones without IASInput are passed over.
  // They are taken off while the unit still holds them, since the releases below could end them.
  if (first_tee) {
    Morvia::ComPtr<Morvia::IASInput> in;
    for (Morvia::IWdNUnknown* node : {this->grabber.Get(), lite_render.Get(), middle.Get()}) {
      if (node && Morvia::QueryAs(node, Morvia::IID_IASInput, in) == Morvia::kOk) {
        first_tee->RemoveOutput(in.Get());
      }
    }
  }
  // middle is an input to first_tee and has an output of its own, so it is cut on both sides.
  if (middle) {
    Morvia::ComPtr<Morvia::IASOutput> out;
    if (Morvia::QueryAs(middle.Get(), Morvia::IID_IASOutput, out) == Morvia::kOk) out->Disconnect();
  }
  // The channel goes first because its release ends the observer calls; nodes and tees are kept
  // until then.
  channel.Reset();
  channel_object.Reset();
  lite_render.Reset();
  this->grabber.Reset();
  middle.Reset();
  first_tee.Reset();
  second_tee.Reset();
}

// &record is the address of the engine's own record, so the host is given a pointer to it and not
// a copy made here.
template <UnitKind Kind>
void CVeneer_ASRecvUnitBase<Kind>::OnPictureImage(const Morvia::StillImageRecord& record,
                                                  uint32_t rect_width, uint32_t rect_height,
                                                  uint32_t extra) {
  ToHost<LiteOp(Kind), Kind, kLiteRender, 0>(this->shared_, this->channel_id, &record, rect_width,
                                             rect_height, extra);
}
template <UnitKind Kind>
void CVeneer_ASRecvUnitBase<Kind>::OnPointerImage(const uint8_t* png, uint32_t length,
                                                  int32_t width, int32_t height,
                                                  const Morvia::StillPointerPosition& position) {
  // One callback becomes two observer calls: the image as operation 51 and then the position as
  // 52, or 57 and 58 for AS-video. The host thus learns the position through the same operation
  // whether the pointer image changed or the pointer only moved.
  ToHost<LiteOp(Kind) + 1, Kind, kLiteRender, 1>(this->shared_, this->channel_id, png, length,
                                                 width, height);
  // The source operation stays 1 because the position came with the image. OnPointerMoved reaches
  // the same observer operation from source operation 2, and the relay map has a row for each.
  ToHost<LiteOp(Kind) + 2, Kind, kLiteRender, 1>(this->shared_, this->channel_id, &position);
}
template <UnitKind Kind>
void CVeneer_ASRecvUnitBase<Kind>::OnPointerMoved(const Morvia::StillPointerPosition& position) {
  ToHost<LiteOp(Kind) + 2, Kind, kLiteRender, 2>(this->shared_, this->channel_id, &position);
}

// The common base is generated for four kinds, the receive base for two. LiteOp would give a parse
// kind 56, which belongs to the AS-video receiver.
template class CVeneer_ASReceiverBase<kASRecv>;
template class CVeneer_ASReceiverBase<kASVideoRecv>;
template class CVeneer_ASReceiverBase<kASParse>;
template class CVeneer_ASReceiverBase<kASVideoParse>;
template class CVeneer_ASRecvUnitBase<kASRecv>;
template class CVeneer_ASRecvUnitBase<kASVideoRecv>;

// The stored pointer has a type that both receive kinds can use, so the cast is right only if the
// pointer put into channel was this very interface. Another interface of the same object would not
// do.
Morvia::IASRecvChannel* CVeneer_ASRecvChannel_Unit::Channel() const {
  return static_cast<Morvia::IASRecvChannel*>(channel.Get());
}
int32_t CVeneer_ASRecvChannel_Unit::SendRecoveryRequest(const uint8_t* bytes, uint32_t length) {
  return ToHost<7, kASRecv, kChannelObserver, 0>(shared_, channel_id, bytes, length);
}
// Shares operation 8 with the AS-video receiver, whose callback has no now to pass.
int32_t CVeneer_ASRecvChannel_Unit::OnFrameTime(uint64_t frame_time, uint32_t now) {
  return ToHost<8, kASRecv, kChannelObserver, 1>(shared_, channel_id, frame_time, now);
}
int32_t CVeneer_ASRecvChannel_Unit::OnDumpName(const char* text, uint32_t length) {
  return ToHost<9, kASRecv, kChannelObserver, 2>(shared_, channel_id, text, length);
}

Morvia::IASVideoRecvChannel* CVeneer_ASVideoRecvChannel_Unit::Channel() const {
  return static_cast<Morvia::IASVideoRecvChannel*>(channel.Get());
}
// AS-video relays its recovery request as four fields under operation 6, while the AS receiver
// above relays bytes and a length under 7.
int32_t CVeneer_ASVideoRecvChannel_Unit::RequestRecovery(uint8_t layer, uint16_t frame_number,
                                                         uint16_t value, uint8_t flag) {
  return ToHost<6, kASVideoRecv, kChannelObserver, 0>(shared_, channel_id, layer, frame_number,
                                                      value, flag);
}
int32_t CVeneer_ASVideoRecvChannel_Unit::OnFrameTime(uint64_t frame_time) {
  return ToHost<8, kASVideoRecv, kChannelObserver, 1>(shared_, channel_id, frame_time, 0);
}
int32_t CVeneer_ASVideoRecvChannel_Unit::OnDumpName(const char* text, uint32_t length) {
  return ToHost<9, kASVideoRecv, kChannelObserver, 2>(shared_, channel_id, text, length);
}
// Operation 10 has a row for this kind alone, so no other unit reports a delay level to the host.
int32_t CVeneer_ASVideoRecvChannel_Unit::OnDelayLevel(uint32_t delay_ms) {
  return ToHost<10, kASVideoRecv, kChannelObserver, 3>(shared_, channel_id, delay_ms);
}

// ---- parse ----

void CVeneer_ASParseChannel_Unit::Close() {
  // Output and frame sink are cleared before the releases, so the channel no longer delivers to
  // them if another reference keeps it alive.
  if (channel) {
    channel->SetOutput(nullptr);
    channel->SetFrameSink(nullptr);
  }
  channel.Reset();
  grabber.Reset();
}
int32_t CVeneer_ASParseChannel_Unit::SendRecoveryRequest(const uint8_t* bytes, uint32_t length) {
  return ToHost<12, kASParse, kChannelObserver, 0>(shared_, channel_id, bytes, length);
}
// The parse channel's other callbacks have no observer operation.
int32_t CVeneer_ASParseChannel_Unit::OnFrameTime(uint64_t, uint32_t) { return 0; }
int32_t CVeneer_ASParseChannel_Unit::OnDumpName(const char*, uint32_t) { return 0; }

void CVeneer_ASVideoParseChannel_Unit::Close() {
  if (channel) {
    channel->SetOutput(nullptr);
    channel->SetFrameSink(nullptr);
  }
  channel.Reset();
  grabber.Reset();
}
// Carries the same four fields as the receiver's request but goes to operation 11, so the host can
// tell it from the receiver's 6.
int32_t CVeneer_ASVideoParseChannel_Unit::RequestRecovery(uint8_t layer, uint16_t frame_number,
                                                          uint16_t value, uint8_t flag) {
  return ToHost<11, kASVideoParse, kChannelObserver, 0>(shared_, channel_id, layer, frame_number,
                                                        value, flag);
}
// Operation 13 takes the frame time alone, so no 0 is added for a tick as it is for the AS-video
// receiver.
int32_t CVeneer_ASVideoParseChannel_Unit::OnFrameTime(uint64_t frame_time) {
  return ToHost<13, kASVideoParse, kChannelObserver, 1>(shared_, channel_id, frame_time);
}
// Dump names and delay levels of this channel end here: the channel gets 0 and the host is not
// told. Its frame times do go out, unlike those of the AS parse channel.
int32_t CVeneer_ASVideoParseChannel_Unit::OnDumpName(const char*, uint32_t) { return 0; }
int32_t CVeneer_ASVideoParseChannel_Unit::OnDelayLevel(uint32_t) { return 0; }

}  // namespace Veneer
