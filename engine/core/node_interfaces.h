#pragma once
// Interfaces and records of the engine's frame-processing nodes (coordinators, reshaper and
// effector, repeaters, still and login sources, mixer, grabbers, AS tee, background extractor).
// No flow of the receiver builds these; hosts of the engine create them through morvia.h.

#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Morvia {

// Overlay in the library's alpha layout (alpha plane, luma plane, U plane, V plane, contiguous,
// luma stride = width, chroma stride = width / 2). The memory stays the caller's.
struct EffectRecord {
  const uint8_t* overlay = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  // Fractions of the frame's visible width and height, 0 <= left < right <= 1.
  float left = 0, top = 0, right = 0, bottom = 0;
};

struct MixerEffectRecord {
  const uint8_t* overlay = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // canvas pixels
};

struct MixerPortLayout {
  uint32_t visible = 0;  // 1 = shown
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct KeyColour {
  int32_t value = 0;
  uint8_t colour[3] = {0, 0, 0};
  uint8_t alpha = 0;
};

// A bitmap handle: a top-down 32-bit BGRX picture.
struct EngineBitmap {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
  const uint8_t* pixels = nullptr;
};

struct IVideoReshaper : IWdNUnknown {
  virtual int32_t SetSizeWindow(uint32_t max_width, uint32_t max_height, uint32_t min_width,
                                uint32_t min_height) = 0;
};

struct IVideoEffector : IWdNUnknown {
  virtual int32_t SetEffect(uint32_t id, const EffectRecord* record) = 0;
  virtual int32_t RemoveEffect(uint32_t id) = 0;
  virtual int32_t GetEffect(uint32_t id, EffectRecord* out) = 0;
};

struct IVideoRepeater : IWdNUnknown {
  virtual int32_t SetRate(uint32_t frames_per_second) = 0;
};

struct IASRepeater : IWdNUnknown {
  virtual int32_t SetRate(uint32_t frames_per_second) = 0;
};

struct IStillImageSource : IVideoOutput {
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t DeliverNow() = 0;
};

// Text arguments may be null (empty). Status index: 0 no banner, 1 to 16 a banner.
struct IQLLoginSource : IVideoOutput {
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t ShowMeetingId(const char* meeting_id, const char* pairing_code,
                                uint32_t status) = 0;
  virtual int32_t ShowMeetingIdError(const char* meeting_id, const char* pairing_code) = 0;
  virtual int32_t ShowPassword(const char* meeting_id, const char* password, uint32_t show,
                               const char* pairing_code, uint32_t status) = 0;
  virtual int32_t ShowPasswordError(const char* meeting_id, const char* password, uint32_t show,
                                    const char* pairing_code) = 0;
  virtual int32_t ShowHostKey(const char* meeting_id, const char* host_key,
                              const char* pairing_code) = 0;
  virtual int32_t ShowHostKeyError(const char* meeting_id, const char* host_key,
                                   const char* pairing_code) = 0;
};

struct IVideoMixerInputPort : IVideoInput {
  virtual int32_t SetLayout(const MixerPortLayout* layout) = 0;
  virtual int32_t GetLayout(MixerPortLayout* out) = 0;
  virtual int32_t Clear() = 0;
};

struct IVideoMixer : IWdNUnknown {
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t SetEffect(uint32_t id, const MixerEffectRecord* record) = 0;
  virtual int32_t RemoveEffect(uint32_t id) = 0;
  virtual int32_t GetEffect(uint32_t id, MixerEffectRecord* out) = 0;
  // An I420 picture of width x height that stays the caller's.
  virtual int32_t SetCanvas(const uint8_t* picture, uint32_t width, uint32_t height) = 0;
  virtual int32_t SetRate(float frames_per_second) = 0;
  virtual int32_t CreateInputPort(IVideoMixerInputPort** out) = 0;
};

struct IASTeeOutput : IWdNUnknown {
  virtual int32_t AddOutput(IASInput* input) = 0;
  virtual int32_t RemoveOutput(IASInput* input) = 0;
  virtual int32_t GetOutput(uint32_t index, IASInput** out) = 0;
};

struct IVideoBackgroundExtractor : IWdNUnknown {
  virtual int32_t SampleKeyColour(float x, float y, KeyColour* out) = 0;
  virtual int32_t SetKey(const KeyColour* key) = 0;
  virtual int32_t SetBackground(const EngineBitmap* bitmap) = 0;
};

// Grabber callbacks belong to the caller, who keeps them alive while the grabber exists.
struct IVideoDataGrabberCallback {
  virtual void OnFrame(const uint8_t* data, uint32_t length, const VideoFormat* format,
                       const VideoRect* rect, const uint32_t* flags, uint32_t time,
                       const DeliveryRecord* extra) = 0;

 protected:
  ~IVideoDataGrabberCallback() = default;
};

struct IASDataGrabberCallback {
  // rect: x, y, display width, display height.
  virtual void OnCursor(uint32_t identity, const uint8_t* pixels, uint32_t size,
                        const ASSize* cursor_size, const int32_t rect[4], uint32_t time) = 0;
  virtual void OnData(uint32_t identity, const uint8_t* data, uint32_t length,
                      const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                      uint32_t changed_flag, const ASSize* screen_size, uint32_t time) = 0;

 protected:
  ~IASDataGrabberCallback() = default;
};

}  // namespace Morvia
