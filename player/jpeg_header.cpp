#include "player/jpeg_header.h"

#include <algorithm>
#include <cstring>

namespace ns_liveplay {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Baseline, extended sequential, progressive and lossless Huffman-coded frames; FFmpeg decodes
// no other (differential and arithmetic-coded ones it names "unsupported coding type").
bool is_frame_marker(uint8_t m) { return m >= 0xC0 && m <= 0xC3; }

bool is_application_marker(uint8_t m) { return m >= 0xE0 && m <= 0xEF; }

constexpr uint8_t kDht = 0xC4, kDqt = 0xDB, kDri = 0xDD, kSos = 0xDA, kEoi = 0xD9;
constexpr uint8_t kComment = 0xFE, kAdobe = 0xEE;

// Markers without a length: TEM and RST0..RST7.
bool stands_alone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

// Whether FFmpeg, looking for the next marker anywhere in these bytes, could find one there.
bool holds_marker(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n; ++i)
    if (p[i] == 0xFF && p[i + 1] >= 0xC0 && p[i + 1] <= 0xFE) return true;
  return false;
}

// Quantisation tables (a precision and number byte, then 64 values of 8 or 16 bits each) or
// Huffman tables (a class and number byte, 16 counts, the values they count) that fill the
// segment body exactly.
bool tables_fill(uint8_t marker, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t table;
    if (marker == kDqt) {
      if (p[0] >> 4 > 1 || (p[0] & 15) > 3) return false;
      table = 1 + 64 * size_t(1 + (p[0] >> 4));
    } else {
      if (p[0] >> 4 > 1 || (p[0] & 15) > 3 || n < 17) return false;
      table = 17;
      for (int i = 1; i <= 16; ++i) table += p[i];
    }
    if (table > n) return false;
    p += table;
    n -= table;
  }
  return true;
}

bool read_frame(uint8_t marker, const uint8_t* p, uint32_t length, jpeg_header_t* out) {
  if (length < 8) return false;
  const int32_t height = int32_t(be16(p + 1));
  const int32_t width = int32_t(be16(p + 3));
  const int32_t n = p[5];
  if (width < 1 || height < 1 || n < 1 || n > 4 || length != 8 + 3 * uint32_t(n)) return false;
  int32_t h[4], v[4], hmax = 1, vmax = 1;
  for (int32_t i = 0; i < n; ++i) {
    h[i] = p[7 + 3 * i] >> 4;
    v[i] = p[7 + 3 * i] & 15;
    if (h[i] < 1 || h[i] > 4 || v[i] < 1 || v[i] > 4) return false;
    if (h[i] > hmax) hmax = h[i];
    if (v[i] > vmax) vmax = v[i];
  }
  uint64_t coefficients = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint64_t cw = (uint64_t(width) * uint64_t(h[i]) + uint64_t(hmax) - 1) / uint64_t(hmax);
    const uint64_t ch = (uint64_t(height) * uint64_t(v[i]) + uint64_t(vmax) - 1) / uint64_t(vmax);
    coefficients += ((cw + 7) / 8) * ((ch + 7) / 8) * 128;
  }
  out->width = width;
  out->height = height;
  out->components = n;
  out->progressive = marker == 0xC2;
  out->coefficient_bytes = coefficients;
  return true;
}

// From the first byte after a scan header: the offset of the 0xFF that starts the marker ending
// the scan's entropy-coded data (stuffed zeros and restart markers belong to the data), or 0
// when the data runs to the end.
size_t skip_entropy_data(const uint8_t* data, size_t size, size_t at) {
  while (at < size) {
    const void* ff = std::memchr(data + at, 0xFF, size - at);
    if (!ff) return 0;
    const size_t mark = size_t(static_cast<const uint8_t*>(ff) - data);
    size_t next = mark + 1;
    while (next < size && data[next] == 0xFF) ++next;  // fill bytes
    if (next >= size) return 0;
    const uint8_t m = data[next];
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
      at = next + 1;
      continue;
    }
    return next - 1;
  }
  return 0;
}

void append(std::vector<uint8_t>* to, const uint8_t* p, size_t n) {
  if (to) to->insert(to->end(), p, p + n);
}

// An Adobe segment's colour transform (0 none, 1 YCbCr, 2 YCCK), written afresh in the form
// encoders write it: the only application data the decoder reads for the picture itself.
void append_adobe(std::vector<uint8_t>* to, const uint8_t* body, size_t n) {
  if (!to || n < 12 || std::memcmp(body, "Adobe", 5) != 0 || body[11] > 2) return;
  const uint8_t segment[] = {0xFF, kAdobe, 0,   14, 'A', 'd', 'o', 'b',
                             'e',  0,      100, 0,  0,   0,   0,   body[11]};
  append(to, segment, sizeof segment);
}

}  // namespace

bool read_jpeg_header(const uint8_t* data, size_t size, jpeg_header_t* out,
                      std::vector<uint8_t>* decodable) {
  if (!data || !out || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  if (decodable) {
    decodable->clear();
    decodable->reserve(size);
  }
  append(decodable, data, 2);
  jpeg_header_t found;
  bool have_frame = false;
  size_t at = 2;
  while (at < size) {
    if (data[at] != 0xFF) return false;
    while (at < size && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= size) return false;
    const uint8_t marker = data[at++];
    if (stands_alone(marker)) continue;
    if (marker == kEoi) {
      if (!have_frame || found.scans == 0) return false;
      found.end = at;
      *out = found;
      append(decodable, data + at - 2, 2);
      return true;
    }
    if (size - at < 2) return false;
    const uint32_t length = be16(data + at);
    if (length < 2 || size - at < length) return false;
    const uint8_t* segment = data + at;  // from its length field
    const uint8_t* body = segment + 2;
    const size_t body_size = length - 2;
    if (is_application_marker(marker)) {
      if (marker == kAdobe) append_adobe(decodable, body, body_size);
      at += length;
      continue;
    }
    if (is_frame_marker(marker)) {
      // A second frame header would let the picture be one size here and another to the decoder.
      if (have_frame || !read_frame(marker, body, length, &found)) return false;
      have_frame = true;
    } else if (marker == kSos) {
      const uint32_t n = length >= 3 ? body[0] : 0;
      if (!have_frame || n < 1 || n > 4 || length != 6 + 2 * n) return false;
      if (++found.scans > kMaxJpegScans) return false;
      // FFmpeg stops reading a scan header at a component it cannot use and looks for the next
      // marker from there: from the first component's table selectors to the scan's first byte
      // of data nothing may pass for one.
      const size_t first = at + 4, last = std::min(at + length + 1, size);
      if (holds_marker(data + first, last - first)) return false;
    } else if (marker == kDri) {
      if (length != 4) return false;
    } else if (marker == kDqt || marker == kDht) {
      if (!tables_fill(marker, body, body_size)) return false;
    } else if (marker != kComment) {
      return false;  // DNL, arithmetic coding, hierarchical, extensions, JPEG-LS, reserved
    }
    // Tables and comments FFmpeg reads whole; a frame header or restart interval whole or not at
    // all (it gives the picture up at one it cannot read): their fields may hold any bytes, a
    // size that looks like a marker among them.
    const size_t from = at - 2;
    at += length;
    if (marker == kSos) {
      at = skip_entropy_data(data, size, at);
      if (at == 0) return false;
    }
    append(decodable, data + from, at - from);
  }
  return false;
}

}  // namespace ns_liveplay
