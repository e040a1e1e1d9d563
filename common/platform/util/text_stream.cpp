/*
 * Turns integers, floating-point values, times, GUIDs, addresses and raw bytes into text, either
 * through free functions or appended to a bounded stream. The put_ helpers write without checking
 * space. to_hex, to_bin, to_oct and the stream's integer writers check first and then call them,
 * while to_dec and to_fixed leave the space to the caller. In the stream, the radix picks the
 * form, the remaining room decides whether a piece goes in, and position and room move together.
 * Times, addresses and log prefixes are built from the simpler writers, so a short buffer cuts or
 * drops them piece by piece.
 */
#include "common/platform/util/text_stream.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/sysinfo.h"

namespace wdn {

namespace {

const char hex_upper[] = "0123456789ABCDEF";
const char hex_lower[] = "0123456789abcdef";
// Entry n is 10 to the power n; fixed_text uses it both as the scale and to pick out single
// decimals.
const uint32_t pow10_32[] = {1,      10,      100,      1000,      10000,
                             100000, 1000000, 10000000, 100000000, 1000000000};

// Fills from the right, one nibble per digit, so leading zeros appear: 0x2A at 4 digits gives
// 002A. out must hold digits + 1 bytes.
template <class U>
void put_hex(U v, char* out, int32_t digits, const char* table) {
  for (int32_t i = digits - 1; i >= 0; --i) {
    out[i] = table[v & 0xF];
    v = U(v >> 4);
  }
  out[digits] = 0;
}

// Decimal digits of an unsigned value; returns the length.
int32_t put_udec(char* out, uint64_t v) {
  // The table also covers 0, for which the loop below would write no digit.
  if (v < 256) {
    const auto& e = ui8_dict_t::instance()[uint8_t(v)];
    // All 4 bytes are copied whatever the length, so out needs 4 bytes even for "7".
    std::memcpy(out, e.text, 4);
    return e.size - 1;
  }
  char tmp[24];
  int32_t n = 0;
  while (v) {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  }
  // Remainders arrive lowest digit first: 305 sits in tmp as 5, 0, 3 and is reversed here.
  for (int32_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = 0;
  return n;
}

int32_t put_sdec(char* out, int64_t v) {
  if (v < 0) {
    out[0] = '-';
    // Negating in uint64_t avoids signed overflow for the lowest int64_t, whose magnitude does not
    // fit in int64_t.
    return 1 + put_udec(out + 1, uint64_t(0) - uint64_t(v));
  }
  return put_udec(out, uint64_t(v));
}

// A null out or a short size stores the needed size, 5 for a uint16_t, so a caller can ask first
// and convert afterwards. Success leaves *size as it was.
template <class U>
result_t hex_into(U v, char* out, int32_t* size, const char* table) {
  int32_t digits = int32_t(sizeof(U) * 2);
  if (!out || !size || *size < digits + 1) {
    if (size) *size = digits + 1;
    return r_full;
  }
  put_hex(v, out, digits, table);
  return r_ok;
}

template <class U>
result_t bin_into(U v, char* out, int32_t* size) {
  int32_t digits = int32_t(sizeof(U) * 8);
  if (!out || !size || *size < digits + 1) {
    if (size) *size = digits + 1;
    return r_full;
  }
  for (int32_t i = 0; i < int32_t(sizeof(U)); ++i) {
    // The top byte goes first: 0x0180 as uint16_t is shifted by 8 for 00000001, then by 0 for
    // 10000000.
    uint8_t b = uint8_t(uint64_t(v) >> (8 * (sizeof(U) - 1 - size_t(i))));
    std::memcpy(out + 8 * i, binary_digits(b), 8);
  }
  out[digits] = 0;
  return r_ok;
}

int32_t put_oct(char* out, bool neg, uint64_t mag) {
  char tmp[24];
  int32_t n = 0;
  // The body runs once even for 0, which gives "0".
  do {
    tmp[n++] = char('0' + (mag & 7));
    mag >>= 3;
  } while (mag);
  int32_t k = 0;
  if (neg) out[k++] = '-';
  while (n) out[k++] = tmp[--n];
  out[k] = 0;
  return k;
}

// Must count exactly what put_oct writes, because oct_size is the space check made before it. For
// -8 both give 3, the text "-10".
int32_t oct_len(bool neg, uint64_t mag) {
  int32_t n = 1;
  while (mag >>= 3) ++n;
  return n + (neg ? 1 : 0);
}

template <class F, class I>
int32_t fixed_text(char* out, F x, int32_t n) {
  if (n < 1) n = 1;
  if (n > 4) n = 4;
  I i = I(x);
  const F scale = F(pow10_32[n]);
  F frac = x - F(i);
  if (frac < 0) frac = -frac;
  uint32_t f = uint32_t(F(frac * scale) + F(0.5));
  uint64_t mag = i < 0 ? uint64_t(0) - uint64_t(i) : uint64_t(i);
  // Rounding can carry into the integer part: 1.999 with 2 decimals gives f = 100, which becomes 0
  // while mag goes from 1 to 2, so the text is "2.00".
  if (f >= pow10_32[n]) {
    f -= pow10_32[n];
    ++mag;
  }
  int32_t k = 0;
  // The sign comes from x because i loses it for small values: -0.5 has i = 0 but must print
  // "-0.50".
  if (x < 0) out[k++] = '-';
  k += put_udec(out + k, mag);
  out[k++] = '.';
  // Dividing by falling powers keeps leading zeros: f = 5 with 2 decimals gives 0, then 5.
  for (int32_t d = 1; d <= n; ++d) out[k++] = char('0' + (f / pow10_32[n - d]) % 10);
  out[k] = 0;
  return k;
}

}  // namespace

ui8_dict_t::ui8_dict_t() {
  for (int b = 0; b < 256; ++b) {
    entry_t& e = e_[b];
    // put_udec copies all 4 bytes, so the ones past a short text are zeroed.
    std::memset(e.text, 0, 4);
    int n = std::snprintf(e.text, sizeof e.text, "%d", b);
    e.size = n + 1;
  }
}

const ui8_dict_t& ui8_dict_t::instance() {
  // Built on the first call; the language runs this initialisation once even when several threads
  // arrive together.
  static const ui8_dict_t d;
  return d;
}

// Returns 8 characters, highest bit first, with no terminator, so callers copy exactly 8.
const char* binary_digits(uint8_t b) {
  struct table_t {
    char t[256][8];
    table_t() {
      for (int v = 0; v < 256; ++v)
        for (int j = 0; j < 8; ++j) t[v][j] = (v >> (7 - j)) & 1 ? '1' : '0';
    }
  };
  static const table_t table;
  return table.t[b];
}

// The put_ functions return the length without the terminator, hence the + 1 in each overload.
void to_dec(char* out, int8_t v, int32_t* len) { *len = put_sdec(out, v) + 1; }
void to_dec(char* out, uint8_t v, int32_t* len) { *len = put_udec(out, v) + 1; }
void to_dec(char* out, int32_t v, int32_t* len) { *len = put_sdec(out, v) + 1; }
void to_dec(char* out, uint32_t v, int32_t* len) { *len = put_udec(out, v) + 1; }
void to_dec(char* out, int64_t v, int32_t* len) { *len = put_sdec(out, v) + 1; }
void to_dec(char* out, uint64_t v, int32_t* len) { *len = put_udec(out, v) + 1; }

result_t to_hex(uint8_t v, char* out, int32_t* size) { return hex_into(v, out, size, hex_upper); }
result_t to_hex(uint16_t v, char* out, int32_t* size) { return hex_into(v, out, size, hex_upper); }
result_t to_hex(uint32_t v, char* out, int32_t* size) { return hex_into(v, out, size, hex_upper); }
result_t to_hex(uint64_t v, char* out, int32_t* size) { return hex_into(v, out, size, hex_upper); }
result_t to_hex_lower(uint8_t v, char* out, int32_t* size) {
  return hex_into(v, out, size, hex_lower);
}
result_t to_hex_lower(uint16_t v, char* out, int32_t* size) {
  return hex_into(v, out, size, hex_lower);
}
result_t to_hex_lower(uint32_t v, char* out, int32_t* size) {
  return hex_into(v, out, size, hex_lower);
}
result_t to_hex_lower(uint64_t v, char* out, int32_t* size) {
  return hex_into(v, out, size, hex_lower);
}

result_t to_bin(uint8_t v, char* out, int32_t* size) { return bin_into(v, out, size); }
result_t to_bin(uint16_t v, char* out, int32_t* size) { return bin_into(v, out, size); }
result_t to_bin(uint32_t v, char* out, int32_t* size) { return bin_into(v, out, size); }
result_t to_bin(uint64_t v, char* out, int32_t* size) { return bin_into(v, out, size); }

int32_t oct_size(int64_t v) {
  return oct_len(v < 0, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v)) + 1;
}
int32_t oct_size(uint64_t v) { return oct_len(false, v) + 1; }

result_t to_oct(int32_t* size, char* out, int64_t v) {
  // Unlike to_hex, a null out leaves *size untouched here; oct_size gives the needed size
  // beforehand.
  if (!out) return r_invalid_arg;
  int32_t need = oct_size(v);
  if (!size || *size < need) {
    if (size) *size = need;
    return r_full;
  }
  put_oct(out, v < 0, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v));
  return r_ok;
}

result_t to_oct(int32_t* size, char* out, uint64_t v) {
  if (!out) return r_invalid_arg;
  int32_t need = oct_size(v);
  if (!size || *size < need) {
    if (size) *size = need;
    return r_full;
  }
  put_oct(out, false, v);
  return r_ok;
}

int32_t dec_size(uint64_t v) {
  // Starting at 1 counts the single digit of 0; 99 takes one division and returns 3 with the
  // terminator.
  int32_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n + 1;
}

int32_t to_fixed(char* out, float x, int32_t decimals) {
  return fixed_text<float, int32_t>(out, x, decimals);
}
int32_t to_fixed(char* out, double x, int32_t decimals) {
  return fixed_text<double, int64_t>(out, x, decimals);
}
int32_t fixed_size(float x, int32_t decimals) {
  char tmp[48];
  return to_fixed(tmp, x, decimals) + 1;
}
int32_t fixed_size(double x, int32_t decimals) {
  // The longest double in range takes 26 bytes: sign, 19 digits, point, 4 decimals and terminator.
  char tmp[48];
  return to_fixed(tmp, x, decimals) + 1;
}

// The words are printed in the order w1, w0, w3, w2. Each put_hex call overwrites the terminator
// left by the one before it.
std::string guid_text(const guid_t& g) {
  char d[33];
  put_hex(g.w1, d, 8, hex_upper);
  put_hex(g.w0, d + 8, 8, hex_upper);
  put_hex(g.w3, d + 16, 8, hex_upper);
  put_hex(g.w2, d + 24, 8, hex_upper);
  std::string s(d, 32);
  // Inserting from the back keeps the earlier offsets valid and yields groups of 8-4-4-4-12.
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

std::string trim_left(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string trim_right(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.substr(0, n);
}

std::string trim(const std::string& s) { return trim_right(trim_left(s)); }

// Returns 0 for 0 as well as for 1; 1023 gives 9 and 1024 gives 10.
uint32_t log2_floor(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    ++n;
  }
  return n;
}

// One byte is set aside for the final terminator. The buffer must have at least one byte whatever
// the size says, because reset() writes to it.
text_stream_t::text_stream_t(char* buffer, int32_t size)
    : start_(buffer), capacity_(size > 0 ? size - 1 : 0) {
  reset();
}

void text_stream_t::reset() {
  pos_ = start_;
  room_ = capacity_;
  radix_ = 10;
  good_ = 1;
  start_[0] = 0;
  // This last byte lies outside room_, so a text that fills the room exactly is still terminated.
  start_[capacity_] = 0;
}

template <class U>
text_stream_t& text_stream_t::write_fixed_width(U v, int32_t bytes) {
  // radix 2, 16 and 256: the full bit pattern at fixed width
  int32_t digits = radix_ == 2 ? bytes * 8 : bytes * 2;
  // A number goes in whole or not at all; when it is dropped, position and text stay as they were.
  // A later number that fits sets good_ back to 1.
  good_ = room_ >= digits + 1;
  if (!good_) return *this;
  if (radix_ == 2) {
    for (int32_t i = 0; i < bytes; ++i)
      std::memcpy(pos_ + 8 * i, binary_digits(uint8_t(uint64_t(v) >> (8 * (bytes - 1 - i)))), 8);
    pos_[digits] = 0;
  } else {
    put_hex(v, pos_, digits, radix_ == 16 ? hex_upper : hex_lower);
  }
  advance(digits);
  return *this;
}

template <class S>
text_stream_t& text_stream_t::write_signed(S v, int32_t dec_need, int32_t bytes) {
  using U = std::make_unsigned_t<S>;
  // Going through the unsigned type of the same width shows the bit pattern, so int8_t -1 prints
  // FF rather than a sign.
  if (radix_ == 2 || radix_ == 16 || radix_ == 256) return write_fixed_width(U(v), bytes);
  if (radix_ == 8) {
    int32_t need = oct_size(int64_t(v));
    good_ = room_ >= need;
    if (good_)
      advance(put_oct(pos_, v < 0, v < 0 ? uint64_t(0) - uint64_t(int64_t(v)) : uint64_t(v)));
    return *this;
  }
  // The test uses the type's worst case, not the value's own length: an int32_t 7 is dropped when
  // fewer than 12 bytes of room are left. A radix without its own branch ends up here as decimal.
  good_ = room_ >= dec_need;
  if (good_) advance(put_sdec(pos_, int64_t(v)));
  return *this;
}

template <class U>
text_stream_t& text_stream_t::write_unsigned(U v, int32_t dec_need, int32_t bytes) {
  if (radix_ == 2 || radix_ == 16 || radix_ == 256) return write_fixed_width(v, bytes);
  if (radix_ == 8) {
    int32_t need = oct_size(uint64_t(v));
    good_ = room_ >= need;
    if (good_) advance(put_oct(pos_, false, uint64_t(v)));
    return *this;
  }
  good_ = room_ >= dec_need;
  if (good_) advance(put_udec(pos_, uint64_t(v)));
  return *this;
}

// The second argument is the decimal space to demand, terminator included: "-128" takes 5 bytes.
// The third is the byte count for the fixed-width forms.
text_stream_t& text_stream_t::write_int8(int8_t v) { return write_signed(v, 5, 1); }
text_stream_t& text_stream_t::write_uint8(uint8_t v) { return write_unsigned(v, 4, 1); }
text_stream_t& text_stream_t::write_int16(int16_t v) { return write_signed(v, 7, 2); }
text_stream_t& text_stream_t::write_uint16(uint16_t v) { return write_unsigned(v, 7, 2); }
text_stream_t& text_stream_t::write_int32(int32_t v) { return write_signed(v, 12, 4); }
text_stream_t& text_stream_t::write_uint32(uint32_t v) { return write_unsigned(v, 12, 4); }
text_stream_t& text_stream_t::write_int64(int64_t v) { return write_signed(v, 21, 8); }
text_stream_t& text_stream_t::write_uint64(uint64_t v) { return write_unsigned(v, 21, 8); }

text_stream_t& text_stream_t::write_cstr(const char* s) {
  if (!s) return *this;
  // In the hex radices the terminator is written as a byte too, so "AB" becomes 414200.
  if (radix_ == 16 || radix_ == 256) {
    while (room_ > 0) {
      char c = *s++;
      write_int8(int8_t(c));
      if (!c || !good_) break;
    }
    return *this;
  }
  while (room_ > 0) {
    char c = *s++;
    *pos_ = c;
    if (!c) break;
    advance(1);
  }
  return *this;
}

// Plain text goes in whole or not at all, while write_cstr cuts. good_ does not change on the
// plain path.
text_stream_t& text_stream_t::write_chars(const char* p, size_t len) {
  if (!p || len == 0) return *this;
  if (radix_ == 16 || radix_ == 256) {
    for (size_t i = 0; i < len && room_ > 0; ++i) {
      write_int8(int8_t(p[i]));
      if (!good_) break;
    }
    return *this;
  }
  if (size_t(room_) < len) return *this;
  std::memcpy(pos_, p, len);
  advance(int32_t(len));
  // With no room left, pos_ is at the last byte, which reset() already set to zero.
  if (room_ > 0) *pos_ = 0;
  return *this;
}

text_stream_t& text_stream_t::write_pointer(const void* p) {
  write_cstr("0x");
  int32_t saved = radix_;
  radix_ = 256;
  // Full width: every bit of the address.
  write_uint64(uint64_t(reinterpret_cast<uintptr_t>(p)));
  // Restored so that the lower-case hex form does not leak into later writes.
  radix_ = saved;
  return *this;
}

text_stream_t& text_stream_t::write_bool(uint8_t b) {
  return write_cstr(b == 1 ? "true" : "false");
}

text_stream_t& text_stream_t::write_guid(const guid_t& g) { return write_string(guid_text(g)); }

// Values the integer path cannot hold, and infinities and NaN, go through snprintf. good_ is not
// touched, so it still describes the last integer write.
template <class F>
text_stream_t& text_stream_t::write_fixed(F x, F threshold, int32_t decimals) {
  if (!std::isfinite(x) || std::fabs(x) >= threshold) {
    // Beyond the integer range of the fixed path: printf style, cut at the room.
    if (room_ > 0) {
      std::snprintf(pos_, size_t(room_) + 1, "%.2f", double(x));
      // snprintf returns the uncut length, so the length actually stored is measured in the
      // buffer.
      int32_t n = int32_t(std::strlen(start_));
      pos_ = start_ + n;
      room_ = capacity_ - n;
    }
    return *this;
  }
  char tmp[48];
  int32_t n = to_fixed(tmp, x, decimals);
  if (room_ >= n + 1) {
    std::memcpy(pos_, tmp, size_t(n) + 1);
    advance(n);
  }
  return *this;
}

// The limit is 2 to the power 31, matching the int32_t that to_fixed uses for float; write_double
// uses 2 to the power 63 for int64_t.
text_stream_t& text_stream_t::write_float(float x) { return write_fixed(x, 2147483648.0f, 2); }

text_stream_t& text_stream_t::write_double(double x) {
  return write_fixed(x, 9223372036854775808.0, 4);
}

// Fields are not zero-padded, and they follow the current radix, so the usual form needs radix 10.
text_stream_t& text_stream_t::write_local_time(const date_time_t& t) {
  write_uint16(t.month);
  write_cstr("/");
  write_uint16(t.day);
  write_cstr("/");
  write_uint16(t.year);
  write_cstr(" ");
  write_uint16(t.hour);
  write_cstr(":");
  write_uint16(t.minute);
  write_cstr(":");
  write_uint16(t.second);
  write_cstr(":");
  return write_uint16(t.millisecond);
}

text_stream_t& text_stream_t::write_gmt_time(const date_time_t& t) {
  write_local_time(t);
  return write_cstr(" GMT");
}

text_stream_t& text_stream_t::write_hex_bytes(const msg_db_t* chain) {
  if (!chain) return *this;
  int32_t saved = radix_;
  radix_ = 16;
  for (const msg_db_t* h = chain; h; h = h->next()) {
    // Each block contributes its bytes from rd_ptr up to wr_ptr. Writing stops at the first byte
    // that does not fit, with good_ left at 0.
    for (const char* p = h->rd_ptr(); p != h->wr_ptr(); ++p) {
      write_int8(int8_t(*p));
      if (!good_) {
        radix_ = saved;
        return *this;
      }
    }
  }
  radix_ = saved;
  return *this;
}

text_stream_t& text_stream_t::write_ipv6_words(const uint16_t words[8]) {
  int32_t saved = radix_;
  radix_ = 16;
  for (int i = 0; i < 7; ++i) {
    write_uint16(words[i]);
    // In radix 16 the colon itself would come out as hex digits, so each separator is written in
    // radix 10.
    radix_ = 10;
    write_cstr(":");
    radix_ = 16;
  }
  write_uint16(words[7]);
  radix_ = saved;
  return *this;
}

// The prefix uses the ordinary writers, so a short buffer cuts it too, and length() includes it.
log_stream_t::log_stream_t(char* buffer, int32_t size, const char* level_name, const char* tag)
    : text_stream_t(buffer, size) {
  write_local_time(date_time_t::local_now(true));
  write_cstr("\t");
  if (tag) {
    write_cstr(tag);
    write_cstr("\t");
  }
  write_cstr("[");
  write_uint32(get_process_id());
  write_cstr(":");
  write_uint32(current_thread_id());
  write_cstr("]\t");
  if (level_name) {
    write_cstr(level_name);
    write_cstr("\t");
  }
}

}  // namespace wdn
