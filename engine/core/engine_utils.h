#pragma once
// Small services shared by engine parts: the engine trace, diagnostic dumps as crash
// attachments, a byte stream, wrap-around comparisons, clocks, a rate meter and rectangles.

#include <cstddef>
#include <cstdint>

#include "engine/core/morvia.h"

namespace Morvia {

// ---- trace ----

enum : uint32_t {
  kTraceEngine = 1,
  kTraceQrtCodec = 4,
  kTraceWyxCodec = 16,
};

struct ITraceObserver {
  virtual void OnTrace(uint32_t category, uint32_t level, const char* text, uint32_t length) = 0;

 protected:
  ~ITraceObserver() = default;
};

// Sets both masks to all ones and stores the observer (null switches tracing off).
void SetTraceObserver(ITraceObserver* observer);
void Trace(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceWithObject(uint32_t level, const void* object, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void TraceForward(uint32_t level, uint32_t category, const char* text, uint32_t length);

// ---- crash attachments ----

// The private folder dumps go to: $XDG_STATE_HOME/vexo/dumps (else ~/.local/state/vexo/dumps).
// Empty when neither variable is set.
const char* CrashDumpFolder(char* buffer, size_t size);
inline constexpr uint64_t kCrashFolderCap = 64ull << 20;

// Writes data as file_name in the dump folder (0600, written to a fresh temporary and renamed),
// then, with a sink installed, attaches it and asks for a report. 0, or -1 when the name is not
// a plain file name or the file cannot be written. Oldest dumps go when the folder would exceed
// its cap.
int WriteCrashAttachment(const void* data, uint32_t length, const char* file_name,
                         const char* description);

// ---- byte stream (no bounds checks: the caller sizes the buffer) ----

class CByteStream {
 public:
  void Init(uint8_t* buffer) {
    buffer_ = buffer;
    position_ = 0;
    host_order_ = false;
  }
  void SetHostOrder(bool host) { host_order_ = host; }
  uint32_t SetPosition(uint32_t p) {
    uint32_t old = position_;
    position_ = p;
    return old;
  }
  uint32_t Position() const { return position_; }
  void WriteBytes(uint32_t length, const void* source);
  void WriteUInt8(uint8_t v) { WriteBytes(1, &v); }
  void WriteUInt16(uint16_t v) { WriteValue(&v, 2); }
  void WriteUInt32(uint32_t v) { WriteValue(&v, 4); }
  void WriteUInt64(uint64_t v) { WriteValue(&v, 8); }
  void ReadBytes(uint32_t length, void* destination);
  uint8_t ReadUInt8();
  uint16_t ReadUInt16();
  uint32_t ReadUInt32();
  uint64_t ReadUInt64();
  static void ReverseBytes(uint32_t count, void* buffer);

 private:
  void WriteValue(const void* v, uint32_t n);
  void ReadValue(void* v, uint32_t n);
  uint8_t* buffer_ = nullptr;
  uint32_t position_ = 0;
  bool host_order_ = false;
};

// ---- wrap-around comparisons ----

constexpr bool IsSeqNewer16(uint16_t a, uint16_t b) { return a != b && uint16_t(a - b) <= 0x8000; }
constexpr bool IsSeqNotOlder16(uint16_t a, uint16_t b) { return uint16_t(a - b) < 0x8001; }
constexpr bool IsSeqOlder16(uint16_t a, uint16_t b) { return uint16_t(a - b) > 0x8000; }
constexpr bool IsNegativeDelta16(uint32_t d) { return uint16_t(d) > 0x8000; }
constexpr bool IsTimestampNewer32(uint32_t a, uint32_t b) { return a != b && a - b <= 0x80000000u; }
constexpr bool IsTimestampNotOlder32(uint32_t a, uint32_t b) { return a - b < 0x80000001u; }
constexpr bool IsTimestampOlder32(uint32_t a, uint32_t b) { return a - b > 0x80000000u; }
constexpr bool IsNegativeDelta32(uint32_t d) { return d > 0x80000000u; }

class MonotonicSeq {
 public:
  void Reset() { reset_ = true; }
  uint32_t Next(uint32_t value);

 private:
  bool reset_ = true;
  uint32_t last_ = 0;
};

// ---- clocks ----

class TimeMapper {
 public:
  void Init() {
    anchored_ = false;
    rate_ = 1000;
  }
  void InitRate(uint32_t rate) { rate_ = rate; }
  void SetAnchor(uint32_t value, uint32_t local_ms) {
    anchored_ = true;
    anchor_ = value;
    local_ = local_ms;
  }
  void Clear() { anchored_ = false; }
  bool Anchored() const { return anchored_; }
  uint32_t Rate() const { return rate_; }
  uint32_t Map(uint32_t now_ms) const { return anchor_ + (rate_ / 1000) * (now_ms - local_); }

 private:
  bool anchored_ = false;
  uint32_t anchor_ = 0;
  uint32_t rate_ = 1000;
  uint32_t local_ = 0;
};

// A 32.32 fixed-point seconds value anchored at a reference time in milliseconds.
class Reference64 {
 public:
  void SetUnsigned(bool u) { unsigned_ = u; }
  void Set(uint64_t base, uint64_t reference_ms) {
    set_ = true;
    base_ = base;
    reference_ = reference_ms;
  }
  bool IsSet() const { return set_; }
  void Clear() { set_ = false; }
  bool Map(uint64_t t_ms, uint64_t* out) const;

 private:
  bool set_ = false;
  bool unsigned_ = false;
  uint64_t base_ = 0;
  uint64_t reference_ = 0;
};

// RTP timestamps of one stream mapped to local milliseconds. Timestamps are unwrapped to 64 bits
// against the previous one before they are divided down to milliseconds, so the 2^32 wrap of
// the RTP clock is no jump.
class RtpClock {
 public:
  void InitMs() { Init(1000); }
  void Init90k() {
    Init(90000);
    local_.SetUnsigned(true);
  }
  void SetRtpReference(uint64_t base, uint32_t rtp);
  bool RtpToLocal(uint64_t* out_ms, uint32_t rtp);
  void SetLocalReference(uint64_t base, uint64_t ms) { local_.Set(base, ms); }
  bool UnwrapLocal(uint64_t* out, uint64_t ms) const { return local_.Map(ms, out); }

 private:
  void Init(uint32_t rate);
  uint64_t Extend(uint32_t rtp);
  uint32_t rate_ = 1000;
  Reference64 rtp_ref_;
  Reference64 local_;
  bool have_last_ = false;
  uint64_t last_ = 0;
};

// Local milliseconds mapped both to a 32.32 seconds reference and to a millisecond RTP clock;
// setting either reference keeps the other continuous at that local time.
class SendClock {
 public:
  SendClock() { ResetMs(); }
  void ResetMs() {
    reference_.Clear();
    mapper_.Init();
  }
  void SetReference(uint64_t base, uint32_t local_ms) {
    reference_.Set(base, local_ms);
    if (mapper_.Anchored()) mapper_.SetAnchor(mapper_.Map(local_ms), local_ms);
  }
  void SetRtpReference(uint32_t rtp, uint32_t local_ms) {
    mapper_.SetAnchor(rtp, local_ms);
    uint64_t now = 0;
    if (reference_.IsSet() && reference_.Map(local_ms, &now)) reference_.Set(now, local_ms);
  }
  bool IsValid() const { return reference_.IsSet() && mapper_.Anchored(); }
  bool Convert(uint64_t* out64, uint32_t* out32, uint32_t local_ms) const {
    if (!IsValid() || !reference_.Map(local_ms, out64)) return false;
    *out32 = mapper_.Map(local_ms);
    return true;
  }

 private:
  Reference64 reference_;
  TimeMapper mapper_;
};

// The current time as NTP: seconds since 1900 in the high word, the fraction in the low word.
uint64_t NtpNow();
constexpr uint64_t MillisecondsToNtpFraction(uint64_t ms) { return (ms << 32) / 1000; }

// ---- events per second ----

class RateMeter {
 public:
  float AddSample(uint32_t now_ms);
  void Tick(uint32_t now_ms);
  float GetRate(uint32_t now_ms);

 private:
  void Count(uint32_t now_ms, bool compute);
  uint32_t start_ = 0;
  uint32_t last_ = 0;
  uint32_t count_ = 0;
  float rate_ = -1.0f;
  bool started_ = false;
  bool restarted_ = false;
};

// ---- rectangles ----

struct URect {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

bool IntersectRect(const URect& a, const URect& b, URect* out);
// Rotates a rectangle of a width x height frame by 90, 180 or 270 degrees; for 90 and 270 the
// frame size is swapped.
void RotateRect(URect* rect, int angle, uint32_t* width, uint32_t* height);
void FitRect(uint32_t source_width, URect* out, uint32_t source_height, const URect& target);
void CropToAspect(uint32_t height, URect* out, uint32_t width, uint32_t aspect_width,
                  uint32_t aspect_height);

}  // namespace Morvia

namespace Morvia {

// UTF-16 ("wide") and UTF-8 conversions of terminated strings. With a null destination or a
// size below 1 they return the size needed (terminator included); otherwise what was written
// (terminator included), or 0 when it does not fit. A null source gives 0. Unpaired surrogates
// and malformed UTF-8 become U+FFFD.
int WideToUtf8(char* destination, int destination_bytes, const char16_t* source);
int Utf8ToWide(char16_t* destination, int destination_chars, const char* source);
int Utf8ToWideBytes(int destination_bytes, char16_t* destination, const char* source);

}  // namespace Morvia
