// The override file as arbitrary bytes: every key the send path reads is looked up.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/send/video_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An anonymous memory file leaves nothing behind.
  static const int fd = memfd_create("video_cfg", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  static const char* const kKeys[][2] = {
      {"[video]", "width"},       {"[video]", "height"},      {"[video]", "bitrate"},
      {"[video]", "fps"},         {"[as_codec]", "as_ref_num"}, {"[as_codec]", "as_width"},
      {"[as_codec]", "as_height"},
  };
  for (const auto& k : kKeys) {
    char value[Morvia::kVideoConfigFieldMax + 1];
    Morvia::ReadConfigValue(k[0], k[1], value, path.c_str());
    uint32_t n = 0;
    Morvia::ReadConfigSize(k[0], k[1], &n, path.c_str());
  }
  return 0;
}
