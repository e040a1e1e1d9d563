// Arbitrary bytes as a configuration file: loading, lookups and the dump never fail unsafely.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <iniparser/iniparser.h>

#include "codec/vpp/util/qrt_cfg_parser.h"

namespace {
int Silent(const char*, ...) { return 0; }
}  // namespace

// One file per process is rewritten for each input, so parallel fuzzing processes do not clash.
// The first 40 bytes at most also serve as a lookup name and as a stored value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    // Malformed lines would otherwise print an error each; setting the callback once, with the
    // path, is enough.
    iniparser_set_error_callback(Silent);
    return "/tmp/qrt_cfg_fuzz_" + std::to_string(getpid()) + ".cfg";
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  {
    ns_util::qrtCCfgParserBasic cfg(path.c_str());
    const std::string key(reinterpret_cast<const char*>(data), size < 40 ? size : 40);
    cfg.GetInt(key.c_str(), 1);
    cfg.GetDouble("section_common:profile_filter", 0.5);
    cfg.GetString("section_encode:enable_dump_bs", "");
    cfg.Set("section_encode:x", key.c_str());
    FILE* null = fopen("/dev/null", "w");
    cfg.Dump(null);
    if (null) fclose(null);
  }
  unlink(path.c_str());
  return 0;
}
