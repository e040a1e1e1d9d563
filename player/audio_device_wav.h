// Writes what the engine plays into a 16-bit stereo 48000 Hz WAV file, one file per audio
// session: FILE, then FILE-2, FILE-3... (the number before the name's extension).
#pragma once
#include <cstdio>
#include <string>

#include "player/audio_device_null.h"

namespace ns_liveplay {

class AudioDeviceWav : public AudioDeviceNull {
 public:
  AudioDeviceWav(std::string path, bool paced) : AudioDeviceNull(paced), path_(std::move(path)) {}
  ~AudioDeviceWav() override;

 protected:
  bool Consume(const int16_t* block, size_t frames) override;
  bool Open() override;
  void Close() override;

 private:
  void WriteHeader();

  std::string path_;
  FILE* file_ = nullptr;
  uint64_t data_bytes_ = 0;
};

}  // namespace ns_liveplay
