// Speaker volume and mute through the ALSA simple mixer ("Master", else "PCM").
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

struct _snd_mixer;
struct _snd_mixer_elem;

namespace ns_liveplay {

class AlsaMixer {
 public:
  AlsaMixer() = default;
  ~AlsaMixer();
  AlsaMixer(const AlsaMixer&) = delete;
  AlsaMixer& operator=(const AlsaMixer&) = delete;

  // Opens the mixer of `card` ("default", "hw:0"...); 0 or -1.
  int32_t Open(const std::string& card);
  void Close();
  bool IsOpen() const { return elem_ != nullptr; }
  int32_t SetVolume(uint32_t v);
  int32_t Volume(uint32_t* v);
  int32_t MaxVolume(uint32_t* v);
  int32_t MinVolume(uint32_t* v);
  int32_t SetMute(bool mute);
  int32_t Mute(bool* mute);

 private:
  void CloseLocked();

  std::mutex lock_;  // guards the mixer handles
  _snd_mixer* mixer_ = nullptr;
  _snd_mixer_elem* elem_ = nullptr;
};

}  // namespace ns_liveplay
