// beamdock-airdump: byte lists of a file, or the replay of a captured mirroring stream.
#include "tools/air_dump/air_dump.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Returns 2, which keeps a wrong command line apart from a failed conversion, which exits with 1.
int usage() {
  std::fprintf(stderr,
               "usage: beamdock-airdump hex INPUT OUTPUT\n"
               "       beamdock-airdump decimal INPUT OUTPUT\n"
               "       beamdock-airdump replay RECORDS OUTPUT.h264 KEYFILE\n"
               "KEYFILE holds the 16-byte screen key followed by the 16-byte IV.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Makes argv[1] to argv[3] present for what follows. Each mode then checks its exact count, so
  // replay without a key file falls through to the usage text.
  if (argc < 4) return usage();
  const char* mode = argv[1];
  if (std::strcmp(mode, "hex") == 0 && argc == 4)
    return bd_air::dump::dump_file_as_hex_list(argv[2], argv[3]) ? 0 : 1;
  if (std::strcmp(mode, "decimal") == 0 && argc == 4)
    return bd_air::dump::dump_file_as_decimal_list(argv[2], argv[3]) ? 0 : 1;
  if (std::strcmp(mode, "replay") == 0 && argc == 5) {
    std::ifstream f(argv[4], std::ios::binary);
    std::vector<uint8_t> key(std::istreambuf_iterator<char>(f), {});
    // A key file that cannot be opened reads as empty and is caught here too. The check must come
    // before data() + 16 is passed as the IV.
    if (key.size() != 32) {
      std::fprintf(stderr, "beamdock-airdump: %s must hold 32 bytes\n", argv[4]);
      return 1;
    }
    const int whole =
        bd_air::dump::replay_mirror_file(argv[2], argv[3], key.data(), key.data() + 16);
    if (!whole) std::fprintf(stderr, "beamdock-airdump: the stream stopped at a bad record\n");
    return whole ? 0 : 1;
  }
  return usage();
}
