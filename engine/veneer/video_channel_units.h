/*
 * Declares the objects that stand between a video channel and the host: each unit implements the
 * channel's callback interfaces and keeps the pointers its destructor needs to undo the graph. The
 * shared data passed to the constructor gives access to the observer, and the channel_id field
 * tells the host which channel a callback came from. Pointer fields start out null and hold
 * counted references that the destructor drops, so a unit can be destroyed at any stage of being
 * built. The units of the first generation use CVeneer_VideoSharedData, the second-generation ones
 * CVeneer_VideoSharedData2.
 */
#pragma once
// The units behind the video channel facades' handles. Each holds its channel and the nodes of
// its graph and relays the channel's callbacks to the host's observer, prefixed by the channel
// id the host chose.
//
// Threads: the host serialises its calls on a unit; relays run on the channels' threads and
// touch only the unit's constant fields and the shared observer.

#include <cstdint>

#include "engine/channels/video/video_parse_channel.h"
#include "engine/channels/video/video_recv_channel.h"
#include "engine/channels/video/video_recv_channel2.h"
#include "engine/core/node_interfaces.h"
#include "engine/send/bitstream_observer.h"
#include "engine/send/video_send_channel.h"
#include "engine/send/video_send_channel2.h"
#include "engine/veneer/second_send_pipeline.h"
#include "engine/veneer/shared_data.h"

namespace Veneer {

// One object serves as trace observer, encryption filter and bitstream observer of its channel.
// The destructor withdraws the last two explicitly, as they are set on the channel by separate
// calls.
class CVeneer_VideoSendChannel_Unit final : public Morvia::IVideoSendChannelObserver_RealTime,
                                            public Morvia::IBitstreamEncryptionFilter,
                                            public Morvia::IBitstreamObserver_RealTime,
                                            public CVeneer_UnitBase<CVeneer_VideoSharedData> {
 public:
  using CVeneer_UnitBase::CVeneer_UnitBase;
  ~CVeneer_VideoSendChannel_Unit();

  int32_t OnTrace(const char* text, int32_t length) override;
  int32_t GetEncryptedSize(uint8_t* key_index, const uint8_t* data, uint32_t length,
                           uint32_t* size) override;
  int32_t Encrypt(uint8_t* key_index, const uint8_t* data, uint32_t length, uint8_t* out,
                  uint32_t* size) override;
  int32_t OnBitstream(const uint8_t* data, uint32_t length, uint32_t rotation,
                      uint32_t reserved1, uint32_t reserved2, uint8_t time_valid, uint64_t ntp_ms,
                      const Morvia::BitstreamPictureRecord* picture) override;

  Morvia::IVideoSendChannel* channel = nullptr;
  // Sent as the first value of this unit's relays. Relays read it without a lock, so it must be
  // set before callbacks can arrive and stay unchanged afterwards.
  uint32_t channel_id = 0;
  Morvia::IVideoInput* input = nullptr;
};

// The graph has two tees. The channel feeds first_tee through first_tee_input, and the grabber
// hangs on the first tee as one of its outputs. Inputs added by the host, such as mixer ports, go
// on second_tee.
class CVeneer_VideoRecvChannel_Unit final : public Morvia::IVideoRecvChannelObserver_RealTime,
                                            public Morvia::IVideoFrameInfoSink,
                                            public Morvia::IVideoDataGrabberCallback,
                                            public CVeneer_UnitBase<CVeneer_VideoSharedData> {
 public:
  using CVeneer_UnitBase::CVeneer_UnitBase;
  ~CVeneer_VideoRecvChannel_Unit();

  int32_t RequestRecovery(const uint8_t* message, uint32_t length) override;
  int32_t OnFrameTime(uint64_t frame_time_ms) override;
  int32_t OnDecoderEvent(const char* text, uint32_t length) override;
  void OnFrameInfo(const uint8_t* data, uint32_t length, uint32_t rotation, uint64_t delay,
                   uint8_t mapped, uint64_t frame_time,
                   const Morvia::VideoFrameInfoRecord* record) override;
  void OnFrame(const uint8_t* data, uint32_t length, const Morvia::VideoFormat* format,
               const Morvia::VideoRect* rect, const uint32_t* flags, uint32_t time,
               const Morvia::DeliveryRecord* extra) override;

  Morvia::IVideoRecvChannel* channel = nullptr;
  uint32_t channel_id = 0;
  // Has no outputs until something is added; adding a mixer port fills output 0.
  Morvia::IVideoTeeOutput* second_tee = nullptr;
  Morvia::IVideoTeeOutput* first_tee = nullptr;
  // The input the channel is connected to in normal running. Hold 1 breaks that link, and any
  // other hold value restores it.
  Morvia::IVideoInput* first_tee_input = nullptr;
  // Kept by the base interface only, so the destructor queries it for IVideoInput before it can
  // remove it from the first tee.
  Morvia::IWdNUnknown* grabber = nullptr;
  Morvia::IWdNUnknown* first_node = nullptr;
  Morvia::IWdNUnknown* second_node = nullptr;
};

// Implements the same observer interface as the first receive unit but relays only recovery
// requests and frame information.
class CVeneer_VideoParseChannel_Unit final : public Morvia::IVideoRecvChannelObserver_RealTime,
                                             public Morvia::IVideoFrameInfoSink,
                                             public CVeneer_UnitBase<CVeneer_VideoSharedData> {
 public:
  using CVeneer_UnitBase::CVeneer_UnitBase;
  ~CVeneer_VideoParseChannel_Unit();

  int32_t RequestRecovery(const uint8_t* message, uint32_t length) override;
  // Frame times and decoder events are answered here with kOk and go no further, since the
  // interface requires the methods but this unit has no relay for them.
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return kOk; }
  void OnFrameInfo(const uint8_t* data, uint32_t length, uint32_t rotation, uint64_t delay,
                   uint8_t mapped, uint64_t frame_time,
                   const Morvia::VideoFrameInfoRecord* record) override;

  Morvia::IVideoParseChannel* channel = nullptr;
  uint32_t channel_id = 0;
};

// Has a single tee and one grabber. Its observer asks for key frames with no message bytes, where
// the first generation passes a recovery message.
class CVeneer_VideoRecvChannel2_Unit final : public Morvia::IVideoRecvChannel2Observer_RealTime,
                                             public Morvia::IVideoDataGrabberCallback,
                                             public CVeneer_UnitBase<CVeneer_VideoSharedData2> {
 public:
  using CVeneer_UnitBase::CVeneer_UnitBase;
  ~CVeneer_VideoRecvChannel2_Unit();

  int32_t RequestKeyFrame() override;
  int32_t OnFrameTime(uint64_t frame_time_ms) override;
  void OnFrame(const uint8_t* data, uint32_t length, const Morvia::VideoFormat* format,
               const Morvia::VideoRect* rect, const uint32_t* flags, uint32_t time,
               const Morvia::DeliveryRecord* extra) override;

  Morvia::IVideoRecvChannel2* channel = nullptr;
  uint32_t channel_id = 0;
  Morvia::IVideoTeeOutput* tee = nullptr;
  Morvia::IWdNUnknown* grabber = nullptr;
};

// The second send pipeline: repeater -> reshaper -> effector -> channel. Its profile, once the
// channel accepted one, sets the reshaper's size window. Its handle points to its
// CVeneer_SecondSendPipeline part (HandleOf, Of).
class CVeneer_VideoSendChannel2_Unit final : public CVeneer_SecondSendPipeline,
                                             public CVeneer_UnitBase<CVeneer_VideoSharedData2> {
 public:
  explicit CVeneer_VideoSendChannel2_Unit(CVeneer_VideoSharedData2* shared)
      : CVeneer_UnitBase(shared) {}
  ~CVeneer_VideoSendChannel2_Unit();

  // The class has several bases, so the address of its pipeline part may differ from that of the
  // whole object. A Handle carries no type, so the cast to the part has to happen before the
  // conversion.
  static Handle HandleOf(CVeneer_VideoSendChannel2_Unit* u) {
    return static_cast<CVeneer_SecondSendPipeline*>(u);
  }
  // Exact reverse of HandleOf: first back to the pipeline part, then down to the unit. Casting the
  // handle straight to the unit would skip the address adjustment. A null handle stays null.
  static CVeneer_VideoSendChannel2_Unit* Of(Handle h) {
    return static_cast<CVeneer_VideoSendChannel2_Unit*>(static_cast<CVeneer_SecondSendPipeline*>(h));
  }

  // Returns the unit's own pointer without adding a reference, so a caller that keeps it beyond
  // the unit's life must take one. ConverterInput works the same way.
  Morvia::IVideoInput* PipelineInput() override { return pipeline_input; }
  // Takes its own reference to input and drops the one held before; null detaches.
  void SetConverterInput(Morvia::IASInput* input) override;
  Morvia::IASInput* ConverterInput() override { return converter_input; }
  // Sets the reshaper's size window from the profile when one was accepted.
  void ApplyProfile(uint32_t transcoder) override;

  Morvia::IVideoSendChannel2* channel = nullptr;
  Morvia::IVideoReshaper* reshaper = nullptr;
  Morvia::IVideoEffector* effector = nullptr;
  Morvia::IVideoRepeater* repeater = nullptr;
  Morvia::IVideoInput* pipeline_input = nullptr;
  Morvia::IASInput* converter_input = nullptr;  // an attached AS transcoder's input
  // 1 after a profile was accepted and 0 after one was refused, so a refusal also stops an earlier
  // profile from being applied again.
  uint32_t profile_set = 0;
  // Read by ApplyProfile only while profile_set is 1.
  Morvia::VideoSendProfile profile;
  // Goes to the helper together with the profile, as an integer in pointer form.
  uint8_t option = 0;
};

}  // namespace Veneer
