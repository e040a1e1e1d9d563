/*
 * Turns a device name into a new, caller-owned device, taking the name from the environment when
 * none is passed and giving null for an unknown one.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "player/audio_device.h"
#include "player/audio_device_alsa.h"
#include "player/audio_device_null.h"
#include "player/audio_device_pulse.h"
#include "player/audio_device_wav.h"

namespace ns_liveplay {

AudioDeviceGeneric* CreateAudioDevice(const char* spec) {
  std::string s = spec ? spec : "";
  if (s.empty()) {
    const char* env = getenv("BEAMDOCK_AUDIO_DEVICE");
    s = env ? env : "auto";
  }
  if (s == "null") return new (std::nothrow) AudioDeviceNull(true);
  // The prefix is cut off and the rest handed on: "wav:a.wav" passes "a.wav". The flag is the only
  // other difference from "wav-fast:".
  if (s.rfind("wav:", 0) == 0) return new (std::nothrow) AudioDeviceWav(s.substr(4), true);
  if (s.rfind("wav-fast:", 0) == 0) return new (std::nothrow) AudioDeviceWav(s.substr(9), false);
  if (s == "pulse") return new (std::nothrow) AudioDevicePulse;
  if (s == "alsa") return new (std::nothrow) AudioDeviceAlsa;
  if (s.rfind("alsa:", 0) == 0) return new (std::nothrow) AudioDeviceAlsa(s.substr(5));
  if (s != "auto") return nullptr;
  // PulseAudio when a server answers, else ALSA.
  auto* pulse = new (std::nothrow) AudioDevicePulse;
  // Init is the probe, so this device is returned already initialised; if it fails, the device is
  // deleted and ALSA takes its place.
  if (pulse && pulse->Init() == 0) return pulse;
  delete pulse;
  return new (std::nothrow) AudioDeviceAlsa;
}

}  // namespace ns_liveplay
