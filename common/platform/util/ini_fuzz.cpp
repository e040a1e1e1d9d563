// The configuration reader over arbitrary file contents.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/platform/util/ini.h"

// Overwrites one scratch file with the input, parses it, then runs a numeric scan over the
// resulting keys.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct file_t {
    std::string path = "/tmp/wdn_ini_fuzz_" + std::to_string(getpid()) + ".cfg";
    ~file_t() { unlink(path.c_str()); }
  };
  // Static, so one path serves the whole process and is unlinked at exit; the process id keeps
  // parallel runs apart.
  static const file_t file;
  const std::string& path = file.path;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  wdn::ini_t ini(path);
  ini.read_file();
  for (int32_t s = 0; s < ini.section_count(); ++s)
    for (int32_t k = 0; k < ini.key_count(s); ++k) {
      int x = 0;
      double y = 0;
      ini.get_formatted(ini.section_name(s), ini.key_name(s, k), "%d %lf", &x, &y);
    }
  return 0;
}
