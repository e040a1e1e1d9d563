#pragma once
// The AS engine's units: the objects behind the host's handles. Each holds the engine objects of
// one capture, view or channel, implements their callback interfaces and relays every callback
// to the host's observer (kASRelays), prefixed by its handle or its channel id.
//
// Units are not reference counted: their facade frees them. A handle is the unit's address,
// except for send units (their CVeneer_ASSendUnitInput part, which both kinds share). Callbacks arrive on the engine's
// threads; the host must not destroy a unit while one is under way.

#include <cstdint>

#include "engine/capture/as_annoter.h"
#include "engine/capture/as_capturer.h"
#include "engine/channels/as/as_channel_common.h"
#include "engine/channels/as/as_parse_channel.h"
#include "engine/channels/as/as_recv_channel.h"
#include "engine/channels/as/as_video_parse_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/ds/ds_recv_channel.h"
#include "engine/core/node_interfaces.h"
#include "engine/render/as_view.h"
#include "engine/render/still_image_renderer.h"
#include "engine/send/as_send_channel.h"
#include "engine/send/as_video_send_channel.h"
#include "engine/send/bitstream_observer.h"
#include "engine/veneer/relay_table.h"
#include "engine/veneer/shared_data.h"

namespace Veneer {

// The view's own events. The views of this system raise none; a view that does reaches the
// host's observer operation 0.
struct IASViewObserver {
  virtual int32_t OnViewEvent(uintptr_t a, uintptr_t b) = 0;

 protected:
  ~IASViewObserver() = default;
};

using ASUnitBase = CVeneer_UnitBase<CVeneer_ASSharedData>;

class CVeneer_ASCapture_Unit final : public Morvia::IASCapturerObserver,
                                     public Morvia::IASAnnoterObserver,
                                     public Morvia::IASControlPlayerObserver,
                                     public Morvia::IASDataGrabberCallback,
                                     public Morvia::IASMirrorObserver,
                                     public ASUnitBase {
 public:
  explicit CVeneer_ASCapture_Unit(CVeneer_ASSharedData* shared) : ASUnitBase(shared) {}
  ~CVeneer_ASCapture_Unit() { Close(); }
  // Stops every callback and releases the engine objects; the facades call it before
  // freeing the unit, while the unit is still whole.
  void Close();

  Morvia::ComPtr<Morvia::IASCapturer> capturer;
  Morvia::ComPtr<Morvia::IASOutput> tail;       // ends the capture chain
  Morvia::ComPtr<Morvia::IWdNUnknown> grabber;  // optional

  void OnControlReady(bool ready) override;
  void OnEvent251(uint8_t flags) override;
  void OnEvent253(uint8_t flags) override;
  void OnEvent254(uint8_t flags) override;
  void OnEvent256() override;
  void OnArea(int32_t width, int32_t height, int32_t x, int32_t y, int32_t w, int32_t h) override;
  void OnEvent259(uint8_t flags, uint32_t value) override;
  void OnValues(uint32_t a, uint32_t b) override;
  void OnAnnotation(uint32_t kind, uint32_t a, uint32_t b, uint32_t c) override;
  void OnAnnotationEvent(uint32_t type, uint32_t a, uint32_t b) override;
  void OnControl(uint32_t a, uint32_t b) override;
  void OnCursor(uint32_t identity, const uint8_t* pixels, uint32_t size,
                const Morvia::ASSize* cursor_size, const int32_t rect[4], uint32_t time) override;
  void OnData(uint32_t identity, const uint8_t* data, uint32_t length,
              const Morvia::VideoFormat* format, const Morvia::VideoRect* rect,
              const Morvia::VideoRect* changed, uint32_t changed_flag,
              const Morvia::ASSize* screen_size, uint32_t time) override;
  void OnMirror0() override;
  void OnMirrorNames(const uint8_t* first, uint32_t first_length, const uint8_t* second,
                     uint32_t second_length) override;
  void OnMirror2(const void* data, uint32_t value) override;
  void OnMirror3(uint32_t state) override;
  void OnMirror4(uint32_t zero, uint32_t state) override;
  void OnMirror5() override;
  void OnMirror6() override;

 private:
  Value Self() const { return PtrValue(this); }
};

class CVeneer_ASView_Unit final : public IASViewObserver,
                                  public Morvia::IASControlObserver,
                                  public Morvia::IASAnnoterObserver,
                                  public ASUnitBase {
 public:
  explicit CVeneer_ASView_Unit(CVeneer_ASSharedData* shared) : ASUnitBase(shared) {}
  ~CVeneer_ASView_Unit() { Close(); }
  // Stops every callback and releases the engine objects; the facades call it before
  // freeing the unit, while the unit is still whole.
  void Close();

  Morvia::ComPtr<Morvia::IWdNUnknown> feeder;  // optional
  uint32_t feeder_sequence = 0;
  Morvia::ComPtr<Morvia::IASView> view;
  Morvia::ComPtr<Morvia::IASInput> view_input;

  int32_t OnViewEvent(uintptr_t a, uintptr_t b) override;
  void OnControlEvent(uint32_t a, uint32_t b, uint32_t c) override;
  void OnAnnotation(uint32_t kind, uint32_t a, uint32_t b, uint32_t c) override;
  void OnAnnotationEvent(uint32_t type, uint32_t a, uint32_t b) override;
};

// What other facades take from either kind of send unit: the handle of a send unit points to
// this part of it.
struct CVeneer_ASSendUnitInput {
  uint32_t channel_id = 0;
  Morvia::ComPtr<Morvia::IASInput> input;
};

// The AS and AS-video send units differ only in their channel and their relay rows.
template <class Channel, UnitKind Kind>
class CVeneer_ASSendUnit final : public CVeneer_ASSendUnitInput,
                                 public Morvia::IASSendChannelObserver_RealTime,
                                 public Morvia::IBitstreamEncryptionFilter,
                                 public Morvia::IBitstreamObserver_RealTime,
                                 public ASUnitBase {
 public:
  explicit CVeneer_ASSendUnit(CVeneer_ASSharedData* shared) : ASUnitBase(shared) {}
  ~CVeneer_ASSendUnit() { Close(); }
  // Stops every callback and releases the engine objects; the facades call it before
  // freeing the unit, while the unit is still whole.
  void Close();

  Morvia::ComPtr<Channel> channel;

  int32_t OnCursorData(uint32_t kind, const uint8_t* data, uint32_t length) override;
  int32_t OnTrace(const char* text, int32_t length) override;
  int32_t GetEncryptedSize(uint8_t* key_index, const uint8_t* data, uint32_t length,
                           uint32_t* size) override;
  int32_t Encrypt(uint8_t* key_index, const uint8_t* data, uint32_t length, uint8_t* out,
                  uint32_t* size) override;
  int32_t OnBitstream(const uint8_t* data, uint32_t length, uint32_t rotation, uint32_t reserved1,
                      uint32_t reserved2, uint8_t time_valid, uint64_t ntp_ms,
                      const Morvia::BitstreamPictureRecord* picture) override;
};

using CVeneer_ASSendChannel_Unit = CVeneer_ASSendUnit<Morvia::IASSendChannel, UnitKind::kASSend>;
using CVeneer_ASVideoSendChannel_Unit =
    CVeneer_ASSendUnit<Morvia::IASVideoSendChannel, UnitKind::kASVideoSend>;

// What the receive and parse units share: the decompressor (the receivers' half of the
// encryption filter), the coded-frame sink and the share-data callback.
template <UnitKind Kind>
class CVeneer_ASReceiverBase : public Morvia::IDSDecompressor,
                               public Morvia::IASFrameSink,
                               public Morvia::IASDataGrabberCallback,
                               public ASUnitBase {
 public:
  explicit CVeneer_ASReceiverBase(CVeneer_ASSharedData* shared) : ASUnitBase(shared) {}

  uint32_t channel_id = 0;
  Morvia::ComPtr<Morvia::IWdNUnknown> grabber;  // optional

  int32_t GetDecompressedSize(uint8_t coding, const uint8_t* data, uint32_t length,
                              uint32_t* out) override;
  int32_t Decompress(uint8_t coding, const uint8_t* data, uint32_t length, uint8_t* out,
                     uint32_t* in_out_length) override;
  void OnFrame(const uint8_t* data, uint32_t length, uint32_t reserved, uint64_t delay,
               uint8_t time_mapped, uint64_t frame_time,
               const Morvia::ASFrameSinkInfo* info) override;
  void OnCursor(uint32_t identity, const uint8_t* pixels, uint32_t size,
                const Morvia::ASSize* cursor_size, const int32_t rect[4], uint32_t time) override;
  void OnData(uint32_t identity, const uint8_t* data, uint32_t length,
              const Morvia::VideoFormat* format, const Morvia::VideoRect* rect,
              const Morvia::VideoRect* changed, uint32_t changed_flag,
              const Morvia::ASSize* screen_size, uint32_t time) override;
};

// The receive units: channel → first tee → middle node → second tee; the data grabber and the
// lite render hang off the first tee, views, send channels and transcoders off the second.
template <UnitKind Kind>
class CVeneer_ASRecvUnitBase : public CVeneer_ASReceiverBase<Kind>,
                               public Morvia::IStillImageObserver {
 public:
  using CVeneer_ASReceiverBase<Kind>::CVeneer_ASReceiverBase;
  ~CVeneer_ASRecvUnitBase() { Close(); }
  // Stops every callback and releases the engine objects; the facades call it before
  // freeing the unit, while the unit is still whole.
  void Close();

  Morvia::ComPtr<Morvia::IASOutput> channel;  // the channel's share-data output
  Morvia::ComPtr<Morvia::IWdNUnknown> channel_object;
  Morvia::ComPtr<Morvia::IASTeeOutput> second_tee;
  Morvia::ComPtr<Morvia::IASTeeOutput> first_tee;
  Morvia::ComPtr<Morvia::IWdNUnknown> middle;
  Morvia::ComPtr<Morvia::IWdNUnknown> lite_render;  // optional

  void OnPictureImage(const Morvia::StillImageRecord& record, uint32_t rect_width,
                      uint32_t rect_height, uint32_t extra) override;
  void OnPointerImage(const uint8_t* png, uint32_t length, int32_t width, int32_t height,
                      const Morvia::StillPointerPosition& position) override;
  void OnPointerMoved(const Morvia::StillPointerPosition& position) override;
};

class CVeneer_ASRecvChannel_Unit final : public CVeneer_ASRecvUnitBase<UnitKind::kASRecv>,
                                         public Morvia::IASRecvChannelObserver {
 public:
  using CVeneer_ASRecvUnitBase::CVeneer_ASRecvUnitBase;
  Morvia::IASRecvChannel* Channel() const;

  int32_t SendRecoveryRequest(const uint8_t* bytes, uint32_t length) override;
  int32_t OnFrameTime(uint64_t frame_time, uint32_t now) override;
  int32_t OnDumpName(const char* text, uint32_t length) override;
};

class CVeneer_ASVideoRecvChannel_Unit final : public CVeneer_ASRecvUnitBase<UnitKind::kASVideoRecv>,
                                              public Morvia::IASVideoChannelObserver {
 public:
  using CVeneer_ASRecvUnitBase::CVeneer_ASRecvUnitBase;
  Morvia::IASVideoRecvChannel* Channel() const;

  int32_t RequestRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                          uint8_t flag) override;
  int32_t OnFrameTime(uint64_t frame_time) override;
  int32_t OnDumpName(const char* text, uint32_t length) override;
  int32_t OnDelayLevel(uint32_t delay_ms) override;
};

class CVeneer_ASParseChannel_Unit final : public CVeneer_ASReceiverBase<UnitKind::kASParse>,
                                          public Morvia::IASRecvChannelObserver {
 public:
  using CVeneer_ASReceiverBase::CVeneer_ASReceiverBase;
  ~CVeneer_ASParseChannel_Unit() { Close(); }
  // Stops every callback and releases the engine objects; the facades call it before
  // freeing the unit, while the unit is still whole.
  void Close();

  Morvia::ComPtr<Morvia::IASParseChannel> channel;

  int32_t SendRecoveryRequest(const uint8_t* bytes, uint32_t length) override;
  int32_t OnFrameTime(uint64_t frame_time, uint32_t now) override;
  int32_t OnDumpName(const char* text, uint32_t length) override;
};

class CVeneer_ASVideoParseChannel_Unit final
    : public CVeneer_ASReceiverBase<UnitKind::kASVideoParse>,
      public Morvia::IASVideoChannelObserver {
 public:
  using CVeneer_ASReceiverBase::CVeneer_ASReceiverBase;
  ~CVeneer_ASVideoParseChannel_Unit() { Close(); }
  // Stops every callback and releases the engine objects; the facades call it before
  // freeing the unit, while the unit is still whole.
  void Close();

  Morvia::ComPtr<Morvia::IASVideoParseChannel> channel;

  int32_t RequestRecovery(uint8_t layer, uint16_t frame_number, uint16_t value,
                          uint8_t flag) override;
  int32_t OnFrameTime(uint64_t frame_time) override;
  int32_t OnDumpName(const char* text, uint32_t length) override;
  int32_t OnDelayLevel(uint32_t delay_ms) override;
};

}  // namespace Veneer
