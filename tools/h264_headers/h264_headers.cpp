// Prints the parsed NAL headers, parameter sets and slice headers of an H.264 Annex B file.
//   h264_headers [--lenient] <file.264>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

// Internal parser headers: the tool prints parsed header fields, which no public face exposes.
#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_header_fields.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_nal_manager.h"

namespace {

// The numbers are the nal_unit_type values of H.264; those without a case, such as the data
// partitions 2 to 4, print as "other".
const char* TypeName(int t) {
  switch (t) {
    case 1:
      return "non-IDR slice";
    case 5:
      return "IDR slice";
    case 6:
      return "SEI";
    case 7:
      return "SPS";
    case 8:
      return "PPS";
    case 9:
      return "access unit delimiter";
    case 10:
      return "end of sequence";
    case 11:
      return "end of stream";
    case 12:
      return "filler";
    default:
      return "other";
  }
}

// The cast makes the argument match %lld whatever integer type the field list holds.
void Print(const ns_avc::qrtHeaderFields& fields) {
  for (const auto& [name, value] : fields)
    std::printf("  %-44s %lld\n", name.c_str(), static_cast<long long>(value));
}

}  // namespace

// Exits with 2 when no path is given, with 1 when the file cannot be opened or at least one NAL
// unit was refused, and with 0 otherwise. Of several paths the last one counts.
int main(int argc, char** argv) {
  using namespace ns_avc;
  int lenient = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lenient") == 0)
      lenient = 1;
    else
      path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: h264_headers [--lenient] <file.264>\n");
    return 2;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  const std::vector<uint8_t> data{std::istreambuf_iterator<char>(f),
                                  std::istreambuf_iterator<char>()};
  // One buffer serves all NAL units. Taking out emulation prevention bytes can only shorten a
  // unit, so the file's size plus the padding is enough. Each scan overwrites the previous unit.
  std::vector<uint8_t> rbsp(data.size() + kQrtRbspPadding);
  // Lives across the loop because slices refer to parameter sets that arrived in earlier NAL
  // units.
  qrtCNalManager manager;
  size_t offset = 0;
  int nal = 0, failures = 0;
  // Each scan yields the unit's length in rbsp and the distance to move on in the file. A failed
  // scan ends the listing without adding to failures.
  while (offset < data.size()) {
    size_t len = 0, next = 0;
    if (qrtFailed(qrtScanAnnexB(data.data() + offset, data.size() - offset, rbsp.data(), true, &len,
                                &next)))
      break;
    // Kept for the printout, since offset moves on before the unit is parsed.
    const size_t at = offset;
    offset += next;
    if (len == 0) continue;
    qrtCDecBitstream bs(rbsp.data(), len);
    qrtCNalHdrParser hdr;
    hdr.lenient = lenient;
    qrtStatus st = hdr.Parse(bs);
    std::printf("NAL %d at byte %zu: type %d (%s), nal_ref_idc %d, %zu bytes\n", nal++, at,
                hdr.nal_unit_type, TypeName(hdr.nal_unit_type), hdr.nal_ref_idc, len);
    if (qrtSucceeded(st)) {
      const bool slice = hdr.nal_unit_type == 1 || hdr.nal_unit_type == 5;
      // Dropping the earlier slices makes entry 0 below the slice just dispatched.
      if (slice) manager.ClearSlices();
      st = manager.Dispatch(bs, hdr, 0, lenient);
      if (qrtSucceeded(st)) {
        if (hdr.nal_unit_type == 7) {
          // Dispatch has already consumed bs, so the unit is read a second time into a local
          // parser for printing. Skip(8) passes the one-byte NAL header, whose fields are copied
          // over from hdr instead.
          qrtCDecBitstream again(rbsp.data(), len);
          again.Skip(8);
          qrtCSpsParser sps;
          static_cast<qrtCNalUnitHeader&>(sps) = hdr;
          sps.Parse(again);
          Print(qrtListSpsFields(sps));
          std::printf("  (coded %dx%d, window %d,%d %dx%d, sar %d:%d, display aspect %d:%d)\n",
                      sps.CodedWidth(), sps.CodedHeight(), sps.CropX(), sps.CropY(),
                      sps.CropWidth(), sps.CropHeight(), sps.sar_width, sps.sar_height,
                      sps.aspect_width, sps.aspect_height);
        } else if (hdr.nal_unit_type == 8) {
          qrtCDecBitstream again(rbsp.data(), len);
          again.Skip(8);
          // This parser gets the manager because a PPS depends on an SPS received earlier;
          // pps.Sps() is then used to list the fields.
          qrtCPpsParser pps(&manager, lenient);
          static_cast<qrtCNalUnitHeader&>(pps) = hdr;
          pps.Parse(again);
          Print(qrtListPpsFields(pps, *pps.Sps()));
        } else if (slice) {
          const auto* e = manager.Slice(0);
          Print(qrtListSliceFields(*e->parser, *e->sps, *e->pps));
          // For slices bs is the reader that Dispatch itself advanced, not a second one as for
          // parameter sets, so its position shows how far the header parsing went.
          std::printf("  (header %llu bits)\n", static_cast<unsigned long long>(bs.BitsRead()));
        }
      }
    }
    // Catches a refused NAL header as well as a refused body; the loop then carries on with the
    // next unit.
    if (qrtFailed(st)) {
      ++failures;
      std::printf("  refused: status 0x%08x (public code %d)\n", static_cast<unsigned>(st),
                  qrtFoldStatus(st));
    }
  }
  return failures ? 1 : 0;
}
