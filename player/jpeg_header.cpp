#include "player/jpeg_header.h"

#include <cstring>

namespace ns_liveplay {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// SOF0..SOF15 less DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_marker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// JPEG-LS frame header and parameters: FFmpeg's JPEG decoder takes them as a frame of their own.
bool is_jpeg_ls_marker(uint8_t m) { return m == 0xF7 || m == 0xF8; }

// Markers without a length: TEM and RST0..RST7.
bool stands_alone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }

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
  // SOF2, SOF6, SOF10 and SOF14 are progressive.
  out->progressive = (marker & 3) == 2;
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

}  // namespace

bool read_jpeg_header(const uint8_t* data, size_t size, jpeg_header_t* out) {
  if (!data || !out || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  jpeg_header_t found;
  bool have_frame = false;
  size_t at = 2;
  while (at < size) {
    if (data[at] != 0xFF) return false;
    while (at < size && data[at] == 0xFF) ++at;  // fill bytes
    if (at >= size) return false;
    const uint8_t marker = data[at++];
    if (stands_alone(marker)) continue;
    if (marker == 0xD9) {
      if (!have_frame || found.scans == 0) return false;
      found.end = at;
      *out = found;
      return true;
    }
    if (marker == 0xD8 || marker == 0x00 || is_jpeg_ls_marker(marker)) return false;
    if (size - at < 2) return false;
    const uint32_t length = be16(data + at);
    if (length < 2 || size - at < length) return false;
    if (is_frame_marker(marker)) {
      // A second frame header would let the picture be one size here and another to the decoder.
      if (have_frame || !read_frame(marker, data + at + 2, length, &found)) return false;
      have_frame = true;
    }
    if (marker == 0xDA) {
      const uint32_t n = length >= 3 ? data[at + 2] : 0;
      if (!have_frame || n < 1 || n > 4 || length != 6 + 2 * n) return false;
      if (++found.scans > kMaxJpegScans) return false;
      at = skip_entropy_data(data, size, at + length);
      if (at == 0) return false;
      continue;
    }
    at += length;
  }
  return false;
}

}  // namespace ns_liveplay
