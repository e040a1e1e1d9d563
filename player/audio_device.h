// The playout device interface the engine drives; each device pulls 10 ms blocks from the
// attached channel on a thread of its own.
#pragma once
#include <cstdint>

namespace ns_liveplay {

class PlayoutChannel;

class AudioDeviceGeneric {
 public:
  virtual ~AudioDeviceGeneric() = default;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;
  virtual int32_t SetPlayoutDeviceType(int32_t type) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t SpeakerIsAvailable(bool* available) = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t* volume) = 0;
  virtual int32_t SetSpeakerMute(bool mute) = 0;
  virtual int32_t SpeakerMute(bool* mute) = 0;
  virtual int32_t PlayoutDelay(uint16_t* ms) = 0;
  virtual void AttachChannel(PlayoutChannel* channel) = 0;
};

// Creates the device named by `spec` (see CreateOstraPlayback); null when none can be made.
AudioDeviceGeneric* CreateAudioDevice(const char* spec);

}  // namespace ns_liveplay
