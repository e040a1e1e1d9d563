/*
 * Holds the engine's shared helpers in independent sections. Trace calls test a global observer
 * and two masks before formatting, then hand over the text. A crash attachment goes into a private
 * folder: old files are trimmed, the data is written under a temporary name and renamed into
 * place, and the sink is told. The rest converts values: numbers to bytes, RTP times to local time
 * through a reference pair, sample counts to rates, rectangles to fitted or turned ones, and text
 * between UTF-16 and UTF-8.
 */
#include "engine/core/engine_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace Morvia {

// ---- trace ----

namespace {
std::atomic<ITraceObserver*> g_observer{nullptr};
std::atomic<uint32_t> g_category_mask{0};
std::atomic<uint32_t> g_level_mask{0};

// The acquire load pairs with the release store in SetTraceObserver, so a thread that sees a new
// observer also sees the masks stored before it.
bool TraceOn(uint32_t category, uint32_t level) {
  return g_observer.load(std::memory_order_acquire) &&
         (g_category_mask.load(std::memory_order_relaxed) & category) &&
         (g_level_mask.load(std::memory_order_relaxed) & level);
}

constexpr size_t kTraceBuffer = 2048;

// Returns the length with the terminator, so "abc" gives 4; text that does not fit is cut and
// gives 2048.
uint32_t FormatInto(char* buf, const char* format, va_list args) {
  int n = std::vsnprintf(buf, kTraceBuffer, format, args);
  if (n < 0 || size_t(n) >= kTraceBuffer) {
    buf[kTraceBuffer - 1] = 0;
    return n < 0 ? kTraceBuffer : kTraceBuffer;
  }
  return uint32_t(n) + 1;
}
}  // namespace

void SetTraceObserver(ITraceObserver* observer) {
  g_category_mask.store(0xFFFFFFFFu, std::memory_order_relaxed);
  g_level_mask.store(0xFFFFFFFFu, std::memory_order_relaxed);
  g_observer.store(observer, std::memory_order_release);
}

void Trace(uint32_t level, const char* format, ...) {
  if (!TraceOn(kTraceEngine, level)) return;
  char buf[kTraceBuffer];
  va_list args;
  va_start(args, format);
  uint32_t length = FormatInto(buf, format, args);
  va_end(args);
  // Read again, since the observer may have been cleared after TraceOn saw it.
  if (ITraceObserver* o = g_observer.load(std::memory_order_acquire)) {
    o->OnTrace(kTraceEngine, level, buf, length);
  }
}

void TraceWithObject(uint32_t level, const void* object, const char* format, ...) {
  if (!TraceOn(kTraceEngine, level)) return;
  char buf[kTraceBuffer];
  va_list args;
  va_start(args, format);
  uint32_t length = FormatInto(buf, format, args);
  va_end(args);
  size_t used = std::strlen(buf);
  // The suffix is cut to the room left, so the length is measured again afterwards.
  if (used < kTraceBuffer - 1) {
    std::snprintf(buf + used, kTraceBuffer - 1 - used, " this=0x%p", object);
    used = std::strlen(buf);
  }
  length = uint32_t(used) + 1;
  if (ITraceObserver* o = g_observer.load(std::memory_order_acquire)) {
    o->OnTrace(kTraceEngine, level, buf, length);
  }
}

void TraceForward(uint32_t level, uint32_t category, const char* text, uint32_t length) {
  if (!TraceOn(category, level)) return;
  if (ITraceObserver* o = g_observer.load(std::memory_order_acquire)) {
    o->OnTrace(category, level, text, length);
  }
}

// ---- crash attachments ----

namespace {
std::atomic<ICrashAttachmentSink*> g_crash_sink{nullptr};

// Accepts a single path component, which keeps the file in the dump folder. The 200-character
// limit leaves room for the pid and counter in the 256-byte temporary name.
bool PlainFileName(const char* name) {
  if (!name || !*name || std::strlen(name) > 200) return false;
  if (std::strchr(name, '/') || std::strstr(name, "..")) return false;
  return std::strcmp(name, ".") != 0;
}

// Creates every missing component with mode 0700; the last one must be our own real folder.
bool EnsurePrivateFolder(const std::string& path) {
  // Starts at 1 to step over the leading slash: "/a/b" makes "/a" and then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  // lstat does not follow a link, so a symbolic link as the last component fails the folder test.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// Removes the oldest regular files until `incoming` more bytes fit under the cap.
void TrimFolder(int dir_fd, const char* replacing, uint64_t incoming) {
  // closedir also closes the descriptor under it, so the listing uses a duplicate and the caller's
  // dir_fd stays open.
  int fd = dup(dir_fd);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  struct Entry {
    std::string name;
    time_t mtime;
    uint64_t size;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (std::strcmp(e->d_name, replacing) == 0) continue;  // replaced by the new file
    entries.push_back({e->d_name, st.st_mtime, uint64_t(st.st_size)});
    total += uint64_t(st.st_size);
  }
  closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const Entry& e : entries) {
    // With a cap of 100, files of 50 and 40 (oldest first) and 30 incoming, only the 50 is
    // removed. A file that cannot be removed stays in the total.
    if (total + incoming <= kCrashFolderCap) break;
    if (unlinkat(dir_fd, e.name.c_str(), 0) == 0) total -= e.size;
  }
}
}  // namespace

void SetCrashAttachmentSink(ICrashAttachmentSink* sink) {
  g_crash_sink.store(sink, std::memory_order_release);
}

const char* CrashDumpFolder(char* buffer, size_t size) {
  if (!buffer || size == 0) return "";
  buffer[0] = 0;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  // A relative path in either variable is ignored; with neither usable the buffer stays empty and
  // WriteCrashAttachment returns -1.
  if (state && state[0] == '/') {
    std::snprintf(buffer, size, "%s/vexo/dumps", state);
  } else if (home && home[0] == '/') {
    std::snprintf(buffer, size, "%s/.local/state/vexo/dumps", home);
  }
  return buffer;
}

int WriteCrashAttachment(const void* data, uint32_t length, const char* file_name,
                         const char* description) {
  if ((!data && length) || !PlainFileName(file_name) || length > kCrashFolderCap) return -1;
  char folder_buf[4096];
  std::string folder = CrashDumpFolder(folder_buf, sizeof folder_buf);
  if (folder.empty() || !EnsurePrivateFolder(folder)) return -1;
  int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  TrimFolder(dir_fd, file_name, length);

  // The pid and the counter keep concurrent writers off the same temporary name, and O_EXCL
  // refuses one that already exists.
  static std::atomic<uint32_t> counter{0};
  char temp[256];
  std::snprintf(temp, sizeof temp, ".%s.%d.%u.tmp", file_name, int(getpid()), counter.fetch_add(1));
  int fd = openat(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    close(dir_fd);
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    // A write may take fewer bytes than asked, so the loop goes on with the rest; one interrupted
    // by a signal is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= uint32_t(n);
  }
  // close can report a late write error, so its result counts; it stands first so that it runs
  // even when ok is already false.
  ok = (close(fd) == 0) && ok;
  // The rename replaces an older file of this name in one step, so a reader does not meet a
  // half-written one.
  if (!ok || renameat(dir_fd, temp, dir_fd, file_name) != 0) {
    unlinkat(dir_fd, temp, 0);
    close(dir_fd);
    return -1;
  }
  close(dir_fd);
  if (ICrashAttachmentSink* sink = g_crash_sink.load(std::memory_order_acquire)) {
    std::string path = folder + "/" + file_name;
    sink->AddFile(path.c_str(), file_name, description ? description : "");
    sink->GenerateReport();
  }
  return 0;
}

// ---- byte stream ----

void CByteStream::WriteBytes(uint32_t length, const void* source) {
  // memcpy must not get a null pointer even for zero bytes. The caller makes sure that the buffer
  // has room for length bytes at position_.
  if (length == 0) return;
  std::memcpy(buffer_ + position_, source, length);
  position_ += length;
}

void CByteStream::ReadBytes(uint32_t length, void* destination) {
  if (length == 0) return;
  std::memcpy(destination, buffer_ + position_, length);
  position_ += length;
}

void CByteStream::ReverseBytes(uint32_t count, void* buffer) {
  auto* b = static_cast<uint8_t*>(buffer);
  std::reverse(b, b + count);
}

// The scratch copy holds 8 bytes, so n is at most 8, and the caller's value is not reversed in
// place. On a little-endian host 0x1234 goes out as 12 34, or as 34 12 with host_order_ set.
void CByteStream::WriteValue(const void* v, uint32_t n) {
  uint8_t tmp[8];
  std::memcpy(tmp, v, n);
  if (!host_order_) ReverseBytes(n, tmp);
  WriteBytes(n, tmp);
}

void CByteStream::ReadValue(void* v, uint32_t n) {
  uint8_t tmp[8];
  ReadBytes(n, tmp);
  if (!host_order_) ReverseBytes(n, tmp);
  std::memcpy(v, tmp, n);
}

uint8_t CByteStream::ReadUInt8() {
  uint8_t v = 0;
  ReadBytes(1, &v);
  return v;
}
uint16_t CByteStream::ReadUInt16() {
  uint16_t v = 0;
  ReadValue(&v, 2);
  return v;
}
uint32_t CByteStream::ReadUInt32() {
  uint32_t v = 0;
  ReadValue(&v, 4);
  return v;
}
uint64_t CByteStream::ReadUInt64() {
  uint64_t v = 0;
  ReadValue(&v, 8);
  return v;
}

// ---- sequences and clocks ----

uint32_t MonotonicSeq::Next(uint32_t value) {
  // A repeated 10 gives 11, and that becomes last_, so a real 11 coming next gives 12. After a
  // reset the next value is taken as it is.
  if (!reset_ && (value == last_ || IsNegativeDelta32(value - last_))) return ++last_;
  reset_ = false;
  last_ = value;
  return value;
}

// Maps milliseconds to 32.32 fixed-point seconds around the pair reference_ and base_: 1500 ms
// past the reference adds 1.5 x 2^32. An earlier time is subtracted, and fails if the result would
// drop below zero.
bool Reference64::Map(uint64_t t_ms, uint64_t* out) const {
  if (!set_ || !out) return false;
  if (unsigned_ || t_ms >= reference_) {
    uint64_t elapsed = unsigned_ ? t_ms - reference_ : t_ms - reference_;
    *out = base_ + ((elapsed << 32) / 1000);
    return true;
  }
  uint64_t back = ((reference_ - t_ms) << 32) / 1000;
  if (back > base_) return false;
  *out = base_ - back;
  return true;
}

void RtpClock::Init(uint32_t rate) {
  rate_ = rate;
  rtp_ref_.Clear();
  local_.Clear();
  have_last_ = false;
}

// Widens a wrapping 32-bit RTP time by its signed distance from the newest value: with last_ at
// 0x1FFFFFFF0, an rtp of 0x10 has delta 0x20 and gives 0x200000010. A late packet gets a smaller
// result and leaves last_ alone.
uint64_t RtpClock::Extend(uint32_t rtp) {
  if (!have_last_) {
    have_last_ = true;
    last_ = (uint64_t(1) << 32) + rtp;  // room to step back before the first value
    return last_;
  }
  int32_t delta = int32_t(rtp - uint32_t(last_));
  uint64_t extended = last_ + int64_t(delta);
  if (delta > 0) last_ = extended;
  return extended;
}

void RtpClock::SetRtpReference(uint64_t base, uint32_t rtp) {
  have_last_ = false;
  uint64_t ext = Extend(rtp);
  // rate_ / 1000 is the ticks per millisecond (90 for 90000), so the rate has to be at least 1000.
  rtp_ref_.Set(base, ext / (rate_ / 1000));
}

bool RtpClock::RtpToLocal(uint64_t* out_ms, uint32_t rtp) {
  if (!rtp_ref_.IsSet() || !out_ms) return false;
  uint64_t fixed = 0;
  if (!rtp_ref_.Map(Extend(rtp) / (rate_ / 1000), &fixed)) return false;
  // Seconds and fraction apart: a real NTP time times 1000 does not fit in 64 bits.
  *out_ms = (fixed >> 32) * 1000 + (((fixed & 0xFFFFFFFFull) * 1000) >> 32);
  return true;
}

uint64_t NtpNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr uint64_t kUnixToNtp = 2208988800ull;
  uint64_t seconds = uint64_t(ts.tv_sec) + kUnixToNtp;
  // Nanoseconds stay below 10^9, so the shift fits in 64 bits; half a second gives 0x80000000.
  uint64_t fraction = (uint64_t(ts.tv_nsec) << 32) / 1000000000ull;
  return (seconds << 32) | fraction;
}

// ---- rate meter ----

void RateMeter::Count(uint32_t now, bool compute) {
  if (!started_) {
    start_ = last_ = now;
    count_ = 1;
    rate_ = -1.0f;
    started_ = true;
    return;
  }
  // A longer gap starts a new window. The first one keeps the old rate and a second in a row sets
  // 1.0, so AddSample at 0, 2000 and 4000 returns -1, -1 and 1.
  if (now - last_ > 1000) {
    start_ = now;
    count_ = 1;
    if (restarted_) {
      rate_ = 1.0f;
    } else {
      restarted_ = true;
    }
  } else {
    ++count_;
    restarted_ = false;
    if (compute && now - start_ >= 1000) {
      rate_ = float(count_) * 1000.0f / float(now - start_);
      start_ = now;
      // The sample that closes a window was counted in it, so the next window starts from 0.
      count_ = 0;
    }
  }
  last_ = now;
}

float RateMeter::AddSample(uint32_t now) {
  Count(now, true);
  return rate_;
}

void RateMeter::Tick(uint32_t now) { Count(now, false); }

// Closes a window of a second or more itself, which gives a meter fed by Tick its rate, as Tick
// computes none.
float RateMeter::GetRate(uint32_t now) {
  if (!started_) {
    started_ = true;
    start_ = last_ = now;
    count_ = 0;
    rate_ = -1.0f;
    return rate_;
  }
  if (now - start_ < 1000) return rate_;
  float r = float(count_) * 1000.0f / float(now - start_);
  start_ = now;
  count_ = 0;
  return r;
}

// ---- rectangles ----

bool IntersectRect(const URect& a, const URect& b, URect* out) {
  // The far edges are summed in 64 bits, since left + width may pass 32. Rectangles that merely
  // touch do not intersect, and out is then left as it was.
  uint64_t l = std::max(a.left, b.left), t = std::max(a.top, b.top);
  uint64_t r = std::min(uint64_t(a.left) + a.width, uint64_t(b.left) + b.width);
  uint64_t bt = std::min(uint64_t(a.top) + a.height, uint64_t(b.top) + b.height);
  if (r <= l || bt <= t) return false;
  if (out) *out = URect{uint32_t(l), uint32_t(t), uint32_t(r - l), uint32_t(bt - t)};
  return true;
}

// Turns the rectangle clockwise with its picture. In 640x480, {10, 20, 100, 50} at 90 becomes
// {410, 10, 50, 100} in 480x640. It must lie inside the picture, or the unsigned differences wrap.
void RotateRect(URect* r, int angle, uint32_t* width, uint32_t* height) {
  uint32_t W = *width, H = *height;
  URect o = *r;
  switch (angle) {
    case 180:
      *r = URect{W - o.left - o.width, H - o.top - o.height, o.width, o.height};
      break;
    case 90:
      *r = URect{H - o.top - o.height, o.left, o.height, o.width};
      *width = H;
      *height = W;
      break;
    case 270:
      *r = URect{o.top, W - o.left - o.width, o.height, o.width};
      *width = H;
      *height = W;
      break;
    default:
      break;
  }
}

// Centres the largest rectangle of the source's shape in the target: 200x100 into {0, 0, 800, 600}
// gives {0, 100, 800, 400}. Shapes within 0.01, or a zero size, give the whole target.
void FitRect(uint32_t source_width, URect* out, uint32_t source_height, const URect& target) {
  *out = target;
  if (!source_width || !source_height || !target.width || !target.height) return;
  double src = double(source_width) / source_height;
  double dst = double(target.width) / target.height;
  if (std::fabs(src - dst) < 0.01) return;
  if (src > dst) {
    uint32_t h = uint32_t(target.width / src);
    *out = URect{target.left, target.top + (target.height - h) / 2, target.width, h};
  } else {
    uint32_t w = uint32_t(target.height * src);
    *out = URect{target.left + (target.width - w) / 2, target.top, w, target.height};
  }
}

// Cuts the picture instead of adding bars: 640x480 at 1:1 gives {80, 0, 480, 480}. Note that
// height comes before width here.
void CropToAspect(uint32_t height, URect* out, uint32_t width, uint32_t aspect_width,
                  uint32_t aspect_height) {
  *out = URect{0, 0, width, height};
  if (!width || !height || !aspect_width || !aspect_height) return;
  double pic = double(width) / height;
  double want = double(aspect_width) / aspect_height;
  if (std::fabs(pic - want) < 0.01) return;
  if (pic > want) {
    uint32_t w = uint32_t(height * want);
    *out = URect{(width - w) / 2, 0, w, height};
  } else {
    uint32_t h = uint32_t(width / want);
    *out = URect{0, (height - h) / 2, width, h};
  }
}

}  // namespace Morvia

namespace Morvia {
namespace {

// Code points of a terminated UTF-16 string, one at a time.
uint32_t NextWide(const char16_t*& s) {
  // A pair such as D83D DE00 joins to 0x1F600. A lone half gives 0xFFFD, and the unit after it is
  // left for the next call.
  uint32_t c = *s++;
  if (c >= 0xD800 && c < 0xDC00) {
    uint32_t d = *s;
    if (d >= 0xDC00 && d < 0xE000) {
      ++s;
      return 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
    }
    return 0xFFFD;
  }
  return (c >= 0xDC00 && c < 0xE000) ? 0xFFFD : c;
}

uint32_t NextUtf8(const unsigned char*& s) {
  uint32_t c = *s++;
  if (c < 0x80) return c;
  int extra = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
  if (extra < 0 || c >= 0xF5) return 0xFFFD;
  uint32_t v = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    // A byte that does not continue the sequence stays unread and is decoded next. The terminator
    // fails this test too, so a cut-off sequence does not read past the end.
    if ((*s & 0xC0) != 0x80) return 0xFFFD;
    v = (v << 6) | (*s++ & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses surrogates and values coded in more bytes than they need, such as E0 80 AF for 0x2F.
  if (v < kMin[extra] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return 0xFFFD;
  return v;
}

int Utf8Length(uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

// Measures first, terminator included, then writes. Without a destination it returns the size
// needed; one that is too small gets nothing written and returns 0.
int WideToUtf8(char* destination, int destination_bytes, const char16_t* source) {
  if (!source) return 0;
  int needed = 1;
  for (const char16_t* s = source; *s;) needed += Utf8Length(NextWide(s));
  if (!destination || destination_bytes < 1) return needed;
  if (needed > destination_bytes) return 0;
  char* d = destination;
  for (const char16_t* s = source; *s;) {
    uint32_t c = NextWide(s);
    int n = Utf8Length(c);
    if (n == 1) {
      *d++ = char(c);
      continue;
    }
    static const uint8_t kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    // Filled from the last byte back, six bits at a time: 0x20AC becomes E2 82 AC.
    for (int i = n - 1; i > 0; --i) d[i] = char(0x80 | (c & 0x3F)), c >>= 6;
    d[0] = char(kLead[n] | c);
    d += n;
  }
  *d = 0;
  return needed;
}

int Utf8ToWide(char16_t* destination, int destination_chars, const char* source) {
  if (!source) return 0;
  int needed = 1;
  for (auto s = reinterpret_cast<const unsigned char*>(source); *s;) {
    needed += NextUtf8(s) >= 0x10000 ? 2 : 1;
  }
  if (!destination || destination_chars < 1) return needed;
  if (needed > destination_chars) return 0;
  char16_t* d = destination;
  for (auto s = reinterpret_cast<const unsigned char*>(source); *s;) {
    uint32_t c = NextUtf8(s);
    if (c >= 0x10000) {
      c -= 0x10000;
      *d++ = char16_t(0xD800 + (c >> 10));
      *d++ = char16_t(0xDC00 + (c & 0x3FF));
    } else {
      *d++ = char16_t(c);
    }
  }
  *d = 0;
  return needed;
}

// Sizes are in bytes on both sides, two to a char16_t; an odd byte is not used, so 7 bytes hold 3
// units.
int Utf8ToWideBytes(int destination_bytes, char16_t* destination, const char* source) {
  return Utf8ToWide(destination, destination_bytes / 2, source) * 2;
}

}  // namespace Morvia
