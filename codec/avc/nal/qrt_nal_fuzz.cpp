// Fuzz target: Annex B scanner, NAL header, parameter-set and slice-header parsers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_header_fields.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_nal_manager.h"

// The first byte serves twice: its low bit selects lenient parsing, and it is still scanned as
// stream data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_avc;
  if (size == 0) return 0;
  const int lenient = data[0] & 1;
  qrtCNalManager manager;
  std::vector<uint8_t> rbsp(size + kQrtRbspPadding);
  size_t offset = 0;
  int slice = 0;
  // The counter bounds the loop, and its parity alternates the scanner's flag between calls.
  for (int guard = 0; offset < size && guard < 100000; ++guard) {
    size_t len = 0, next = 0;
    if (qrtFailed(qrtScanAnnexB(data + offset, size - offset, rbsp.data(), guard & 1, &len, &next)))
      break;
    offset += next;
    if (len == 0) continue;
    qrtCDecBitstream bs(rbsp.data(), len);
    qrtCNalHdrParser hdr;
    hdr.lenient = lenient;
    if (qrtFailed(hdr.Parse(bs))) continue;
    const bool is_slice = hdr.nal_unit_type == 1 || hdr.nal_unit_type == 5;
    // Cycles through entries 0, 1 and 2. A failed slice empties the list, so an index of 2 with no
    // entries left falls back to 0 below.
    const int index = is_slice ? slice % 3 : 0;
    if (qrtSucceeded(
            manager.Dispatch(bs, hdr, index > manager.SliceCount() ? 0 : index, lenient)) &&
        is_slice) {
      ++slice;
      const auto* e = manager.Slice(manager.SliceCount() - 1);
      if (e && e->parser) (void)qrtListSliceFields(*e->parser, *e->sps, *e->pps);
    }
  }
  // Second pass: the whole input goes through the unescape function as a single unit.
  std::vector<uint8_t> plain(size + kQrtRbspPadding);
  size_t n = 0;
  (void)qrtUnescapeNal(data, size, plain.data(), true, &n);
  return 0;
}
