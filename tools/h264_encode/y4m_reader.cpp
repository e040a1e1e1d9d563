/*
 * Parses a YUV4MPEG2 header, or takes a size from the caller, and then delivers whole I420 frames
 * from the same FILE. One of the Open methods must succeed before ReadFrame, which sizes its reads
 * by the stored width and height. The FILE is borrowed: the reader never closes it, so it has to
 * stay open as long as frames are read.
 */
#include "tools/h264_encode/y4m_reader.h"

#include <cstdlib>
#include <cstring>

namespace bd_tools {
namespace {

// One line up to '\n' (not kept), at most max bytes; false at the end or when longer.
bool ReadLine(std::FILE* f, std::string* line, size_t max) {
  line->clear();
  for (;;) {
    const int c = std::fgetc(f);
    // The bytes read so far stay in line, which lets ReadFrame tell a clean end of file from a
    // header cut short.
    if (c == EOF) return false;
    if (c == '\n') return true;
    // Tested after the newline, so a line of exactly max bytes still passes.
    if (line->size() >= max) return false;
    line->push_back(static_cast<char>(c));
  }
}

// A decimal number of at most 9 digits that is the whole token.
bool ParseInt(const std::string& s, int* out) {
  // Nine digits reach 999999999 at most, which fits a 32-bit int, so the sum below cannot
  // overflow. Signs and blanks are refused as non-digits.
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Walks the tokens between spaces: the first character is the tag and the rest its value. A
// repeated tag overrides the earlier one, and unknown tags are skipped.
bool Y4mReader::ParseHeader(const std::string& line, std::string* error) {
  static const char kMagic[] = "YUV4MPEG2";
  if (line.compare(0, sizeof kMagic - 1, kMagic) != 0) {
    *error = "not a YUV4MPEG2 stream";
    return false;
  }
  size_t pos = sizeof kMagic - 1;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const char tag = line[pos];
    // "W640" splits into the tag 'W' and the value "640".
    const std::string value = line.substr(pos + 1, end - pos - 1);
    pos = end;
    if (tag == 'W' || tag == 'H') {
      int v = 0;
      if (!ParseInt(value, &v)) {
        *error = std::string("bad ") + tag + " value";
        return false;
      }
      (tag == 'W' ? width_ : height_) = v;
    } else if (tag == 'F') {
      const size_t colon = value.find(':');
      int n = 0, d = 0;
      // "F30000:1001" gives 30000 and 1001. A zero on either side is refused, so callers can
      // divide by the denominator.
      if (colon == std::string::npos || !ParseInt(value.substr(0, colon), &n) ||
          !ParseInt(value.substr(colon + 1), &d) || n == 0 || d == 0) {
        *error = "bad frame rate";
        return false;
      }
      rate_num_ = n;
      rate_den_ = d;
    } else if (tag == 'C') {
      // The match is exact, so a name with a suffix for deeper samples is refused; the frame size
      // below counts one byte per sample. A header without a C tag is read as 4:2:0.
      if (value != "420" && value != "420jpeg" && value != "420paldv" && value != "420mpeg2") {
        *error = "colour space C" + value + " is not 8-bit 4:2:0";
        return false;
      }
    } else if (tag == 'I') {
      if (value != "p" && value != "?") {
        *error = "interlaced streams are not read";
        return false;
      }
    } else if (tag == 'X' && value.compare(0, 11, "COLORRANGE=") == 0) {
      // 11 is the length of "COLORRANGE=".
      const std::string range = value.substr(11);
      if (range == "FULL") {
        range_ = SampleRange::kFull;
      } else if (range == "LIMITED") {
        range_ = SampleRange::kLimited;
      } else {
        *error = "unknown colour range " + range;
        return false;
      }
    }
    // A (aspect) and other X comments change nothing here.
  }
  // A missing W or H tag is caught here too, because OpenY4m set both sides to 0 before parsing.
  if (width_ <= 0 || height_ <= 0 || width_ > kMaxSide || height_ > kMaxSide) {
    *error = "frame size missing or out of range";
    return false;
  }
  // Each chroma plane is half as wide and half as high as luma, which needs even sides.
  if (width_ % 2 || height_ % 2) {
    *error = "odd frame sizes are not read";
    return false;
  }
  return true;
}

bool Y4mReader::OpenY4m(std::FILE* f, std::string* error) {
  f_ = f;
  y4m_ = true;
  width_ = height_ = 0;
  range_ = SampleRange::kUnknown;
  std::string line;
  if (!ReadLine(f, &line, 4096)) {
    *error = "no stream header";
    return false;
  }
  return ParseHeader(line, error);
}

bool Y4mReader::OpenRaw(std::FILE* f, int width, int height, std::string* error) {
  f_ = f;
  y4m_ = false;
  range_ = SampleRange::kUnknown;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || width % 2 ||
      height % 2) {
    *error = "raw frame size must be positive, even and at most 16384";
    return false;
  }
  width_ = width;
  height_ = height;
  return true;
}

bool Y4mReader::ReadFrame(std::vector<uint8_t>* frame, std::string* error) {
  // An empty error together with a false result means a clean end, so an old message must not
  // linger.
  error->clear();
  if (!f_) return false;
  if (y4m_) {
    std::string line;
    if (!ReadLine(f_, &line, 4096)) {
      if (!line.empty()) *error = "truncated frame header";
      return false;
    }
    // Parameters after "FRAME" are accepted and ignored.
    if (line.compare(0, 5, "FRAME") != 0) {
      *error = "frame header expected";
      return false;
    }
  }
  // Luma plus two quarter-size planes: 640x480 gives 307200 * 3 / 2 = 460800 bytes.
  const size_t n = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3 / 2;
  frame->resize(n);
  const size_t got = std::fread(frame->data(), 1, n, f_);
  if (got == n) return true;
  // A raw file may end exactly between frames. In a Y4M stream the frame header has already
  // announced a picture, so finding no bytes at all is an error as well.
  if (got != 0 || y4m_) *error = "truncated frame";
  return false;
}

}  // namespace bd_tools
