/*
 * Relays channel callbacks to the host's observer and takes a unit's media graph apart when the
 * unit is destroyed. A callback becomes one Relay call: the template arguments give the relay
 * table, a row number, the unit kind, the callback source and an index within that source, and the
 * run-time arguments begin with the shared observer and the channel id. Destructors detach
 * callbacks and cut links before they drop references, because a node or channel that is also held
 * elsewhere can outlive the unit. ApplyProfile stands apart: it turns the stored profile into a
 * size window for the reshaper.
 */
#include "engine/veneer/video_channel_units.h"

#include "engine/veneer/unit_refs.h"
#include "engine/veneer/video_relay_map.h"

namespace Veneer {

namespace {

// 90, 180 or 270 when the frame's rotation is exactly that, else 0.
uint16_t Rotation(const uint32_t* flags) {
  // A frame that comes without flags counts as unrotated.
  if (!flags) return 0;
  const uint32_t r = *flags;
  // The whole 32-bit word is compared before the cast. 0x1005A would become 90 if it were cut to
  // 16 bits first, but here it matches none of the three values and gives 0.
  return r == 90 || r == 180 || r == 270 ? uint16_t(r) : 0;
}

// Low and High split a 64-bit time into two 32-bit relay arguments: 0x0000000500000007 gives 7 and
// 5. The receiver rebuilds it as (high << 32) | low.
uint32_t Low(uint64_t v) { return uint32_t(v); }
uint32_t High(uint64_t v) { return uint32_t(v >> 32); }

}  // namespace

// ---- video send ----

CVeneer_VideoSendChannel_Unit::~CVeneer_VideoSendChannel_Unit() {
  // A tee the host attached may keep the channel alive: it must not call into a freed unit.
  if (channel) {
    channel->SetBitstreamObserver(nullptr);
    channel->SetEncryptionFilter(0, nullptr);
  }
  // The references go last, since the detaching calls above still need the channel pointer.
  DropRef(input);
  DropRef(channel);
}

int32_t CVeneer_VideoSendChannel_Unit::OnTrace(const char* text, int32_t length) {
  return Relay<kVideoRelays, 9, UnitKind::kVideoSend, Source::kChannelObserver, 0>(
      shared_->observer, channel_id, text, length);
}

// key_index and size are handed on as pointers, so whatever the observer stores there is seen
// directly by the caller of the filter.
int32_t CVeneer_VideoSendChannel_Unit::GetEncryptedSize(uint8_t* key_index, const uint8_t* data,
                                                        uint32_t length, uint32_t* size) {
  return Relay<kVideoRelays, 10, UnitKind::kVideoSend, Source::kEncryptionFilter, 0>(
      shared_->observer, channel_id, key_index, data, length, size);
}

// Shares the encryption filter source with GetEncryptedSize, as index 1 after its index 0, and
// adds the out buffer to the same argument list.
int32_t CVeneer_VideoSendChannel_Unit::Encrypt(uint8_t* key_index, const uint8_t* data,
                                               uint32_t length, uint8_t* out, uint32_t* size) {
  return Relay<kVideoRelays, 11, UnitKind::kVideoSend, Source::kEncryptionFilter, 1>(
      shared_->observer, channel_id, key_index, data, length, out, size);
}

int32_t CVeneer_VideoSendChannel_Unit::OnBitstream(const uint8_t* data, uint32_t length,
                                                   uint32_t rotation, uint32_t reserved1,
                                                   uint32_t reserved2, uint8_t time_valid,
                                                   uint64_t ntp_ms,
                                                   const Morvia::BitstreamPictureRecord* picture) {
  return Relay<kVideoRelays, 16, UnitKind::kVideoSend, Source::kBitstreamObserver, 0>(
      shared_->observer, channel_id, data, length, rotation, reserved1, reserved2, time_valid,
      ntp_ms, picture);
}

// ---- video receive ----

CVeneer_VideoRecvChannel_Unit::~CVeneer_VideoRecvChannel_Unit() {
  // The grabber's input is an output of the first tee. It is taken off while both nodes are still
  // held, so a tee that lives on no longer delivers frames to this unit's grabber.
  if (first_tee && grabber) {
    Morvia::IVideoInput* in = nullptr;
    if (grabber->QueryInterface(&Morvia::IID_IVideoInput, reinterpret_cast<void**>(&in)) >= 0) {
      first_tee->RemoveOutput(in);
      // QueryInterface handed out a reference of its own, separate from the one kept in grabber,
      // so it is given back here.
      in->Release();
    }
  }
  // Other holders may keep the channel alive, so it must lose its pointer to this sink and its
  // downstream link before the unit's memory goes.
  if (channel) {
    channel->SetFrameInfoSink(nullptr);
    channel->Disconnect();
  }
  // From here on only references are dropped. Fields that were never filled are still null, and
  // DropRef accepts null.
  DropRef(grabber);
  DropRef(channel);
  DropRef(first_tee_input);
  DropRef(first_tee);
  DropRef(first_node);
  DropRef(second_node);
  DropRef(second_tee);
}

int32_t CVeneer_VideoRecvChannel_Unit::RequestRecovery(const uint8_t* message, uint32_t length) {
  return Relay<kVideoRelays, 5, UnitKind::kVideoRecv, Source::kChannelObserver, 0>(
      shared_->observer, channel_id, message, length);
}

// The time goes out as two 32-bit halves, low half first, so the observer gets three values: the
// channel id, low and high.
int32_t CVeneer_VideoRecvChannel_Unit::OnFrameTime(uint64_t frame_time_ms) {
  return Relay<kVideoRelays, 6, UnitKind::kVideoRecv, Source::kChannelObserver, 1>(
      shared_->observer, channel_id, Low(frame_time_ms), High(frame_time_ms));
}

int32_t CVeneer_VideoRecvChannel_Unit::OnDecoderEvent(const char* text, uint32_t length) {
  return Relay<kVideoRelays, 7, UnitKind::kVideoRecv, Source::kChannelObserver, 2>(
      shared_->observer, channel_id, text, length);
}

// The 64-bit delay and frame_time go through whole here, unlike the split time in OnFrameTime. A
// constant 0u is added as the last argument, and the relay's result is discarded because the
// callback returns nothing.
void CVeneer_VideoRecvChannel_Unit::OnFrameInfo(const uint8_t* data, uint32_t length,
                                                uint32_t rotation, uint64_t delay, uint8_t mapped,
                                                uint64_t frame_time,
                                                const Morvia::VideoFrameInfoRecord* record) {
  Relay<kVideoRelays, 17, UnitKind::kVideoRecv, Source::kBitstreamObserver, 0>(
      shared_->observer, channel_id, data, length, rotation, delay, mapped, frame_time, record,
      0u);
}

// The flags pointer is reduced to a plain rotation value before the relay, so the observer never
// sees the pointer. The time and the delivery record are not passed on.
void CVeneer_VideoRecvChannel_Unit::OnFrame(const uint8_t* data, uint32_t length,
                                            const Morvia::VideoFormat* format,
                                            const Morvia::VideoRect* rect, const uint32_t* flags,
                                            uint32_t, const Morvia::DeliveryRecord*) {
  Relay<kVideoRelays, 19, UnitKind::kVideoRecv, Source::kDataCallback, 0>(
      shared_->observer, channel_id, data, length, format, rect, Rotation(flags));
}

// ---- video parse ----

CVeneer_VideoParseChannel_Unit::~CVeneer_VideoParseChannel_Unit() {
  // The sink pointer refers to this unit, so it is cleared before the reference is dropped; the
  // channel may have other holders.
  if (channel) channel->SetFrameInfoSink(nullptr);
  DropRef(channel);
}

int32_t CVeneer_VideoParseChannel_Unit::RequestRecovery(const uint8_t* message, uint32_t length) {
  return Relay<kVideoRelays, 8, UnitKind::kVideoParse, Source::kChannelObserver, 0>(
      shared_->observer, channel_id, message, length);
}

void CVeneer_VideoParseChannel_Unit::OnFrameInfo(const uint8_t* data, uint32_t length,
                                                 uint32_t rotation, uint64_t delay,
                                                 uint8_t mapped, uint64_t frame_time,
                                                 const Morvia::VideoFrameInfoRecord* record) {
  Relay<kVideoRelays, 18, UnitKind::kVideoParse, Source::kBitstreamObserver, 0>(
      shared_->observer, channel_id, data, length, rotation, delay, mapped, frame_time, record,
      0u);
}

// ---- second video receive ----

CVeneer_VideoRecvChannel2_Unit::~CVeneer_VideoRecvChannel2_Unit() {
  // The channel is cut off from its downstream node first and the grabber from its own output
  // next, so both links are gone before any reference is dropped.
  if (channel) channel->Disconnect();
  if (grabber) {
    Morvia::IVideoOutput* out = nullptr;
    // The grabber is held only by its base interface, so its output side has to be queried before
    // it can be disconnected.
    if (grabber->QueryInterface(&Morvia::IID_IVideoOutput, reinterpret_cast<void**>(&out)) >= 0) {
      out->Disconnect();
      out->Release();
    }
  }
  DropRef(grabber);
  DropRef(channel);
  DropRef(tee);
}

int32_t CVeneer_VideoRecvChannel2_Unit::RequestKeyFrame() {
  return Relay<kVideo2Relays, 2, UnitKind::kVideoRecv2, Source::kChannelObserver, 0>(
      shared_->observer, channel_id);
}

int32_t CVeneer_VideoRecvChannel2_Unit::OnFrameTime(uint64_t frame_time_ms) {
  return Relay<kVideo2Relays, 3, UnitKind::kVideoRecv2, Source::kChannelObserver, 1>(
      shared_->observer, channel_id, Low(frame_time_ms), High(frame_time_ms));
}

// Unlike the first receive unit, this one leaves out the flags as well, so its observer gets no
// rotation.
void CVeneer_VideoRecvChannel2_Unit::OnFrame(const uint8_t* data, uint32_t length,
                                             const Morvia::VideoFormat* format,
                                             const Morvia::VideoRect* rect, const uint32_t*,
                                             uint32_t, const Morvia::DeliveryRecord*) {
  Relay<kVideo2Relays, 5, UnitKind::kVideoRecv2, Source::kDataCallback, 0>(
      shared_->observer, channel_id, data, length, format, rect);
}

// ---- second video send ----

CVeneer_VideoSendChannel2_Unit::~CVeneer_VideoSendChannel2_Unit() {
  // The links are cut from the channel end backwards: effector, then reshaper, then repeater. Each
  // node is queried for its output interface, disconnected, and the queried reference released. A
  // node that is null or does not answer is skipped, so a partly built pipeline can be destroyed
  // too.
  Morvia::IVideoOutput* out = nullptr;
  if (effector &&
      effector->QueryInterface(&Morvia::IID_IVideoOutput, reinterpret_cast<void**>(&out)) >= 0) {
    out->Disconnect();
    out->Release();
  }
  out = nullptr;
  if (reshaper &&
      reshaper->QueryInterface(&Morvia::IID_IVideoOutput, reinterpret_cast<void**>(&out)) >= 0) {
    out->Disconnect();
    out->Release();
  }
  out = nullptr;
  if (repeater &&
      repeater->QueryInterface(&Morvia::IID_IVideoOutput, reinterpret_cast<void**>(&out)) >= 0) {
    out->Disconnect();
    out->Release();
  }
  // All three output links are cut by now, so the order of these drops no longer affects the flow
  // of pictures.
  DropRef(converter_input);
  DropRef(pipeline_input);
  DropRef(repeater);
  DropRef(effector);
  DropRef(reshaper);
  DropRef(channel);
}

// The new reference is taken before the old one is dropped. If the same input is set again, its
// count goes up and then down and never touches zero in between. Passing null just clears the
// field.
void CVeneer_VideoSendChannel2_Unit::SetConverterInput(Morvia::IASInput* input) {
  if (input) input->AddRef();
  DropRef(converter_input);
  converter_input = input;
}

// Does nothing unless profile_set is exactly 1 and there is a reshaper. It also returns quietly
// when there is no content object or no helper, so callers get no sign that the window was left
// alone.
void CVeneer_VideoSendChannel2_Unit::ApplyProfile(uint32_t transcoder) {
  if (profile_set != 1 || !reshaper) return;
  Morvia::GContent* content = shared_->content;
  Morvia::GHelper* helper = content ? content->GetHelper() : nullptr;
  if (!helper) return;
  uint32_t window[4] = {};
  // The helper takes untyped pointers: transcoder and option travel as integers in pointer form,
  // so a transcoder of 1 arrives as address 1 and must not be dereferenced. The profile and the
  // four window slots are real addresses.
  if (helper->Op2(reinterpret_cast<void*>(uintptr_t(transcoder)), &profile,
                  reinterpret_cast<void*>(uintptr_t(option)), &window[0], &window[1], &window[2],
                  &window[3]) < 0) {
    // A failed call leaves the reshaper with the window it had; the zeros in the local array are
    // never applied.
    return;
  }
  reshaper->SetSizeWindow(window[0], window[1], window[2], window[3]);
}

}  // namespace Veneer
