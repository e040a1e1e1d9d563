// The whole of a JPEG picture, read before anything is decoded: its one frame header (size and
// layout tell whether it may be decoded at all and how far down it is scaled on the way), how
// many scans it has, and where it ends.
//
// What the reader sees must be what FFmpeg decodes. FFmpeg finds each marker by looking for
// 0xFF and a byte from 0xC0 to 0xFE, starting where it stopped reading the segment before: a
// quantisation table segment it reads to its last whole table, the segment of a marker it does
// not know not at all, and an application segment to a point that depends on its name and
// length, for some past its end. So the reader takes no spare bytes behind tables and no marker
// it does not know, and the decoder is given no application data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ns_liveplay {

// Real progressive photos have about ten scans (libjpeg's default script: ten for colour, six
// for grey); a sequential picture has one per component at most. Every scan of a progressive
// picture is a pass over all its coefficients, so the count is bounded with a wide margin.
constexpr int32_t kMaxJpegScans = 64;

struct jpeg_header_t {
  int32_t width = 0;
  int32_t height = 0;
  int32_t components = 0;
  bool progressive = false;
  // Bytes a decoder keeps for the whole picture's coefficients when it cannot decode it in one
  // pass (progressive pictures): 128 for every 8 x 8 block of every component.
  uint64_t coefficient_bytes = 0;
  int32_t scans = 0;
  // The picture's bytes up to and including its end-of-image marker; what follows is not part
  // of it and is not decoded.
  size_t end = 0;
};

// Walks every marker from SOI to EOI, skipping each scan's entropy-coded data; false unless
// there is exactly one frame header (baseline, extended, progressive or lossless: the kinds
// FFmpeg decodes), before the first scan, with a size of at least 1 x 1 (a height that a later
// DNL marker would give is not taken) and 1 to 4 components with sampling factors 1 to 4; 1 to
// kMaxJpegScans scans; quantisation and Huffman table segments that their tables fill exactly;
// restart interval segments of 4 bytes; no 0xFF followed by 0xC0 to 0xFE in a scan header from
// its first component's table selectors to its first byte of data; no marker but those,
// application data, comments and restart markers; every segment inside the data; and an EOI.
//
// With `decodable`, also writes the picture as the decoder is to be given it: the same frame,
// tables, scans, comments and end, without application data (but for a well-formed Adobe
// segment, which tells how the components are coded, written afresh), restart markers between
// segments and fill bytes. Read again it gives the same header, ending at its own end.
bool read_jpeg_header(const uint8_t* data, size_t size, jpeg_header_t* out,
                      std::vector<uint8_t>* decodable = nullptr);

}  // namespace ns_liveplay
