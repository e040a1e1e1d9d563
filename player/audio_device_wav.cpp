#include "player/audio_device_wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

namespace ns_liveplay {

namespace {

// The file of the n-th audio session written to `path` in this process: the first one the path
// itself, later ones "-n" before the name's extension, so one session never overwrites another.
std::string SessionFile(const std::string& path) {
  static std::mutex lock;
  static std::map<std::string, unsigned> opened;
  unsigned n;
  {
    std::lock_guard<std::mutex> hold(lock);
    n = ++opened[path];
  }
  if (n == 1) return path;
  const size_t name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name) dot = path.size();
  return path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
}

}  // namespace

AudioDeviceWav::~AudioDeviceWav() {
  StopPlayout();
  Close();
}

bool AudioDeviceWav::Open() {
  Close();
  const std::string file = SessionFile(path_);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  file_ = fdopen(fd, "wb");
  if (!file_) {
    ::close(fd);
    return false;
  }
  // A paced device's file holds each block as it is played (readers time the samples).
  if (paced()) setvbuf(file_, nullptr, _IONBF, 0);
  data_bytes_ = 0;
  WriteHeader();
  return true;
}

void AudioDeviceWav::WriteHeader() {
  const uint32_t data = data_bytes_ > 0xFFFFFFF0u - 36 ? 0xFFFFFFF0u - 36 : uint32_t(data_bytes_);
  uint8_t h[44];
  auto le32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
  };
  auto le16 = [&](int at, uint16_t v) {
    h[at] = uint8_t(v);
    h[at + 1] = uint8_t(v >> 8);
  };
  std::memcpy(h, "RIFF", 4);
  le32(4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  le32(16, 16);
  le16(20, 1);
  le16(22, kChannels);
  le32(24, kRate);
  le32(28, kRate * kChannels * 2);
  le16(32, kChannels * 2);
  le16(34, 16);
  std::memcpy(h + 36, "data", 4);
  le32(40, data);
  fseek(file_, 0, SEEK_SET);
  fwrite(h, 1, sizeof h, file_);
  fseek(file_, 0, SEEK_END);
}

bool AudioDeviceWav::Consume(const int16_t* block, size_t frames) {
  if (!file_) return false;
  const size_t bytes = frames * kChannels * 2;
  if (fwrite(block, 1, bytes, file_) != bytes) return false;
  data_bytes_ += bytes;
  return true;
}

void AudioDeviceWav::Close() {
  if (!file_) return;
  WriteHeader();
  fclose(file_);
  file_ = nullptr;
}

}  // namespace ns_liveplay
