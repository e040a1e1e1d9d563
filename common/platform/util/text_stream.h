/*
 * Writers append at the current position and return the stream, so calls and << can be chained;
 * the << overloads only pick a writer by argument type. The caller owns the buffer and must keep
 * it alive while the stream, or a result of c_str() or view(), is in use. A radix stays in force
 * for later writes until it is changed or reset() restores 10. Among the free functions, sizes
 * count the terminator, while to_fixed returns a length without it.
 */
#pragma once
// Bounded, allocation-free text builder over a caller's buffer, and the number-to-text routines.
// What does not fit is cut (texts) or dropped (numbers); good() tells whether the last number fit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/util/clock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/result.h"

namespace wdn {

class msg_db_t;

// Four plain words that also carry IPv4 and IPv6 addresses in the address functions. guid_text
// prints them in a different order from their order here.
struct guid_t {
  uint32_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  bool is_zero() const { return (w0 | w1 | w2 | w3) == 0; }
};

class text_stream_t : public no_copy {
 public:
  text_stream_t(char* buffer, int32_t size);
  virtual ~text_stream_t() = default;
  // Clears the text and restores radix 10 and good. On a log_stream_t it also drops the prefix,
  // which only the constructor writes.
  virtual void reset();

  int32_t length() const { return capacity_ - room_; }
  uint8_t good() const { return good_; }
  // Takes 2, 8, 10, 16 for upper-case hex or 256 for lower-case hex; other values print as
  // decimal. In 16 and 256, texts are written as the hex of their bytes as well.
  void set_radix(int32_t radix) { radix_ = radix; }
  int32_t radix() const { return radix_; }
  int32_t room() const { return room_; }
  const char* c_str() const { return start_; }
  // Points into the caller's buffer and does not follow later writes: its length is fixed when it
  // is taken.
  std::string_view view() const { return std::string_view(start_, size_t(length())); }

  text_stream_t& write_int8(int8_t v);
  text_stream_t& write_uint8(uint8_t v);
  text_stream_t& write_int16(int16_t v);
  text_stream_t& write_uint16(uint16_t v);
  text_stream_t& write_int32(int32_t v);
  text_stream_t& write_uint32(uint32_t v);
  text_stream_t& write_int64(int64_t v);
  text_stream_t& write_uint64(uint64_t v);
  text_stream_t& write_cstr(const char* s);
  text_stream_t& append(const char* s) { return write_cstr(s); }
  text_stream_t& write_chars(const char* p, size_t len);
  text_stream_t& write_string(const std::string& s) { return write_chars(s.data(), s.size()); }
  text_stream_t& write_pointer(const void* p);
  // Only the value 1 prints "true".
  text_stream_t& write_bool(uint8_t b);
  text_stream_t& write_guid(const guid_t& g);
  text_stream_t& write_float(float x);
  text_stream_t& write_double(double x);
  text_stream_t& write_local_time(const date_time_t& t);
  text_stream_t& write_gmt_time(const date_time_t& t);
  text_stream_t& write_hex_bytes(const msg_db_t* chain);
  text_stream_t& write_ipv6_words(const uint16_t words[8]);

  // int8_t is a signed char on common platforms, so it prints as a number, while a plain char
  // prints as a character.
  text_stream_t& operator<<(signed char v) { return write_int8(v); }
  text_stream_t& operator<<(unsigned char v) { return write_uint8(v); }
  text_stream_t& operator<<(short v) { return write_int16(v); }
  text_stream_t& operator<<(unsigned short v) { return write_uint16(v); }
  text_stream_t& operator<<(int v) { return write_int32(v); }
  text_stream_t& operator<<(unsigned v) { return write_uint32(v); }
  // Both long and long long are overloaded, so int64_t finds an exact match whichever of them it
  // is.
  text_stream_t& operator<<(long v) { return write_int64(v); }
  text_stream_t& operator<<(unsigned long v) { return write_uint64(v); }
  text_stream_t& operator<<(long long v) { return write_int64(v); }
  text_stream_t& operator<<(unsigned long long v) { return write_uint64(v); }
  text_stream_t& operator<<(double v) { return write_double(v); }
  text_stream_t& operator<<(const char* s) { return write_cstr(s); }
  text_stream_t& operator<<(char c) { return write_chars(&c, 1); }

 private:
  // The template bodies are in the .cpp file, which works because the members that use them are
  // defined there too.
  template <class U>
  text_stream_t& write_fixed_width(U v, int32_t bytes);
  template <class S>
  text_stream_t& write_signed(S v, int32_t dec_need, int32_t bytes);
  template <class U>
  text_stream_t& write_unsigned(U v, int32_t dec_need, int32_t bytes);
  template <class F>
  text_stream_t& write_fixed(F x, F threshold, int32_t decimals);
  // The two change together, so pos_ + room_ stays equal to start_ + capacity_; length() depends
  // on that.
  void advance(int32_t n) {
    pos_ += n;
    room_ -= n;
  }

  char* start_;
  // Characters that fit without the last byte, which is kept for the terminator.
  int32_t capacity_;
  char* pos_;
  int32_t room_;
  int32_t radix_;
  // Result of the last integer write: 1 when it fit, 0 when it was dropped.
  uint8_t good_;
};

// A text stream that starts with the log line prefix:
// local time, tab, tag and tab (when given), [pid:tid], tab, level name and tab (when given).
class log_stream_t : public text_stream_t {
 public:
  log_stream_t(char* buffer, int32_t size, const char* level_name, const char* tag);
};

inline text_stream_t& operator<<(text_stream_t& s, const std::string& v) {
  return s.write_string(v);
}
inline text_stream_t& operator<<(text_stream_t& s, std::string_view v) {
  return s.write_chars(v.data(), v.size());
}
// A pointer of another type lands here and not on the bool overload, because C++ ranks pointer to
// bool lower. A const char* is taken as text by the member.
inline text_stream_t& operator<<(text_stream_t& s, const void* p) { return s.write_pointer(p); }
// Without this overload a bool would be promoted to int and print as 1 or 0.
inline text_stream_t& operator<<(text_stream_t& s, bool b) { return s.write_bool(b ? 1 : 0); }
// Without this overload a float would be promoted to double and print 4 decimals instead of 2.
inline text_stream_t& operator<<(text_stream_t& s, float f) { return s.write_float(f); }
inline text_stream_t& operator<<(text_stream_t& s, const guid_t& g) { return s.write_guid(g); }
inline text_stream_t& operator<<(text_stream_t& s, const date_time_t& t) {
  return s.write_local_time(t);
}
inline text_stream_t& operator<<(text_stream_t& s, const msg_db_t* c) {
  return s.write_hex_bytes(c);
}

// Decimal text with terminator; *len = bytes written including the terminator. 21 bytes suffice.
void to_dec(char* out, int8_t v, int32_t* len);
void to_dec(char* out, uint8_t v, int32_t* len);
void to_dec(char* out, int32_t v, int32_t* len);
void to_dec(char* out, uint32_t v, int32_t* len);
void to_dec(char* out, int64_t v, int32_t* len);
void to_dec(char* out, uint64_t v, int32_t* len);

// Fixed width, two digits per byte: 0, or 3 with *size set to the needed size.
result_t to_hex(uint8_t v, char* out, int32_t* size);
result_t to_hex(uint16_t v, char* out, int32_t* size);
result_t to_hex(uint32_t v, char* out, int32_t* size);
result_t to_hex(uint64_t v, char* out, int32_t* size);
result_t to_hex_lower(uint8_t v, char* out, int32_t* size);
result_t to_hex_lower(uint16_t v, char* out, int32_t* size);
result_t to_hex_lower(uint32_t v, char* out, int32_t* size);
result_t to_hex_lower(uint64_t v, char* out, int32_t* size);

// Shortest octal, "-" before the magnitude of a negative value.
result_t to_oct(int32_t* size, char* out, int64_t v);
result_t to_oct(int32_t* size, char* out, uint64_t v);
int32_t oct_size(int64_t v);
int32_t oct_size(uint64_t v);

// Fixed width, eight digits per byte.
result_t to_bin(uint8_t v, char* out, int32_t* size);
result_t to_bin(uint16_t v, char* out, int32_t* size);
result_t to_bin(uint32_t v, char* out, int32_t* size);
result_t to_bin(uint64_t v, char* out, int32_t* size);

int32_t dec_size(uint64_t v);

// Fixed point with n decimals (1..4), rounded half away from zero, in the operand's precision.
int32_t to_fixed(char* out, float x, int32_t decimals);
int32_t to_fixed(char* out, double x, int32_t decimals);
// Formats into a scratch buffer to find the size, so it costs as much as to_fixed and needs x in
// the same range.
int32_t fixed_size(float x, int32_t decimals);
int32_t fixed_size(double x, int32_t decimals);

std::string guid_text(const guid_t& g);
// Eight characters from a static table, not terminated.
const char* binary_digits(uint8_t b);

// Decimal texts of 0..255: text and size (length + 1).
class ui8_dict_t {
 public:
  struct entry_t {
    char text[4];
    int32_t size;
  };
  static const ui8_dict_t& instance();
  const entry_t& operator[](uint8_t b) const { return e_[b]; }

 private:
  // Private, so the table is reached only through instance().
  ui8_dict_t();
  entry_t e_[256];
};

std::string trim_left(const std::string& s);
std::string trim_right(const std::string& s);
std::string trim(const std::string& s);
uint32_t log2_floor(uint32_t v);

}  // namespace wdn
