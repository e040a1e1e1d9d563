/*
 * Records where the start codes lie, then walks the units and cuts before one that opens a new
 * picture, which is possible only once have_vcl says the current access unit holds a slice.
 */
#include "codec/avc/decoder/au_splitter.h"

namespace ns_avc {

std::vector<std::pair<size_t, size_t>> qrtSplitAccessUnits(const uint8_t* data, size_t length) {
  // Start codes: position of the first zero of each 00 00 01 (or 00 00 00 01).
  std::vector<std::pair<size_t, size_t>> nals;  // (start code position, payload position)
  for (size_t i = 0; i + 2 < length; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // A zero before the three-byte code is counted as part of it, so it goes with the new unit.
      const size_t sc = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      nals.push_back({sc, i + 3});
      i += 2;
    }
  }
  std::vector<std::pair<size_t, size_t>> aus;
  size_t au_start = 0;
  bool have_vcl = false;
  for (const auto& [sc, payload] : nals) {
    if (payload >= length) break;
    const int type = data[payload] & 31;
    bool starts = false;
    if (type == 1 || type == 5) {
      // A leading 1 bit is the ue(v) code for 0, so the slice begins at macroblock 0.
      const bool first_mb_zero = payload + 1 < length && (data[payload + 1] & 0x80);
      starts = have_vcl && first_mb_zero;
    } else if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
      starts = have_vcl;
    }
    if (starts) {
      aus.push_back({au_start, sc - au_start});
      au_start = sc;
      have_vcl = false;
    }
    if (type == 1 || type == 5) have_vcl = true;
  }
  // Trailing units with no slice among them yield no entry.
  if (have_vcl && au_start < length) aus.push_back({au_start, length - au_start});
  return aus;
}

}  // namespace ns_avc
