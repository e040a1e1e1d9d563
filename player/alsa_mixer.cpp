/*
 * Controls playback volume and mute of one sound card through ALSA's simple mixer. Open picks one
 * element and the other calls act on it, returning -1 while none is open. mixer_ and elem_ are set
 * and cleared together under lock_, which is held for a whole call, so an element cannot be closed
 * while another thread uses it. Volumes are the card's raw values, between MinVolume and
 * MaxVolume, not percentages.
 */
#include "player/alsa_mixer.h"

#include <alsa/asoundlib.h>

namespace ns_liveplay {

AlsaMixer::~AlsaMixer() { Close(); }

int32_t AlsaMixer::Open(const std::string& card) {
  std::lock_guard<std::mutex> g(lock_);
  CloseLocked();
  snd_mixer_t* m = nullptr;
  if (snd_mixer_open(&m, 0) < 0) return -1;
  if (snd_mixer_attach(m, card.c_str()) < 0 || snd_mixer_selem_register(m, nullptr, nullptr) < 0 ||
      snd_mixer_load(m) < 0) {
    snd_mixer_close(m);
    return -1;
  }
  snd_mixer_elem_t* found = nullptr;
  // Master is tried first; PCM serves cards without a usable Master. An element that lacks a
  // playback volume is passed over.
  for (const char* name : {"Master", "PCM"}) {
    snd_mixer_selem_id_t* id;
    snd_mixer_selem_id_alloca(&id);
    snd_mixer_selem_id_set_index(id, 0);
    snd_mixer_selem_id_set_name(id, name);
    snd_mixer_elem_t* e = snd_mixer_find_selem(m, id);
    if (e && snd_mixer_selem_has_playback_volume(e)) {
      found = e;
      break;
    }
  }
  if (!found) {
    snd_mixer_close(m);
    return -1;
  }
  mixer_ = m;
  elem_ = found;
  return 0;
}

void AlsaMixer::Close() {
  std::lock_guard<std::mutex> g(lock_);
  CloseLocked();
}

// The caller holds lock_. Open needs this variant because it already has the mutex, and calling
// Close there would deadlock. Closing the mixer frees its elements, so elem_ must be cleared with
// it.
void AlsaMixer::CloseLocked() {
  if (mixer_) snd_mixer_close(mixer_);
  mixer_ = nullptr;
  elem_ = nullptr;
}

int32_t AlsaMixer::SetVolume(uint32_t v) {
  std::lock_guard<std::mutex> g(lock_);
  if (!elem_) return -1;
  return snd_mixer_selem_set_playback_volume_all(elem_, long(v)) < 0 ? -1 : 0;
}

int32_t AlsaMixer::Volume(uint32_t* v) {
  std::lock_guard<std::mutex> g(lock_);
  long value = 0;
  if (!elem_ || snd_mixer_selem_get_playback_volume(elem_, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0)
    return -1;
  if (v) *v = uint32_t(value);
  return 0;
}

int32_t AlsaMixer::MaxVolume(uint32_t* v) {
  std::lock_guard<std::mutex> g(lock_);
  long lo = 0, hi = 0;
  if (!elem_ || snd_mixer_selem_get_playback_volume_range(elem_, &lo, &hi) < 0) return -1;
  if (v) *v = uint32_t(hi);
  return 0;
}

int32_t AlsaMixer::MinVolume(uint32_t* v) {
  std::lock_guard<std::mutex> g(lock_);
  long lo = 0, hi = 0;
  if (!elem_ || snd_mixer_selem_get_playback_volume_range(elem_, &lo, &hi) < 0) return -1;
  if (v) *v = uint32_t(lo);
  return 0;
}

int32_t AlsaMixer::SetMute(bool mute) {
  std::lock_guard<std::mutex> g(lock_);
  if (!elem_ || !snd_mixer_selem_has_playback_switch(elem_)) return -1;
  // ALSA's switch is on for sound, the reverse of mute.
  return snd_mixer_selem_set_playback_switch_all(elem_, mute ? 0 : 1) < 0 ? -1 : 0;
}

int32_t AlsaMixer::Mute(bool* mute) {
  std::lock_guard<std::mutex> g(lock_);
  int on = 1;
  if (!elem_ || !snd_mixer_selem_has_playback_switch(elem_) ||
      snd_mixer_selem_get_playback_switch(elem_, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0)
    return -1;
  if (mute) *mute = on == 0;
  return 0;
}

}  // namespace ns_liveplay
