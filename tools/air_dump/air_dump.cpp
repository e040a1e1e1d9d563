/*
 * Turns captured bytes into text lists or into an H.264 elementary stream. Both list functions run
 * through one loop and differ only in the printf format they pass. The replay loads the whole
 * capture into memory and walks it record by record, checking each length against the bytes left
 * before it reads on. One cipher, set up before the walk, serves the type 0 records in file order.
 * A bad record ends the walk with 0, and the output keeps what was written up to there.
 */
#include "tools/air_dump/air_dump.h"

// Internal airplay headers: the replay reads and decrypts stream records as the engine does,
// without an engine or a connection.
#include "airplay/pairing/aes_ctr_stream.h"
#include "airplay/mirror/mirror_records.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace bd_air::dump {

namespace {

bool read_all(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), {});
  return !f.bad();
}

bool dump_list(const std::string& in, const std::string& out, const char* format) {
  std::vector<uint8_t> bytes;
  if (!read_all(in, &bytes)) return false;
  std::FILE* f = std::fopen(out.c_str(), "wb");
  if (!f) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::fprintf(f, format, bytes[i]);
    if (i % 16 == 15) std::fputc('\n', f);
  }
  // fclose flushes the buffered text, so a write that fails only at the end still gives false.
  return std::fclose(f) == 0;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr uint8_t k_start[4] = {0, 0, 0, 1};

}  // namespace

bool dump_file_as_hex_list(const std::string& in, const std::string& out) {
  return dump_list(in, out, "0x%x,");
}

bool dump_file_as_decimal_list(const std::string& in, const std::string& out) {
  return dump_list(in, out, "0x%d,");
}

int replay_mirror_file(const std::string& in, const std::string& out, const uint8_t key[16],
                       const uint8_t iv[16]) {
  std::vector<uint8_t> bytes;
  if (!read_all(in, &bytes)) return 0;
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  if (!o) return 0;
  bd_air::aes_ctr_stream cipher;
  if (!cipher.init(key, iv)) return 0;
  auto put = [&](const uint8_t* p, size_t n) {
    o.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
  };

  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < bd_air::k_record_header) return 0;
    const bd_air::record_header h = bd_air::read_record_header(bytes.data() + at);
    const size_t size = h.payload_size;
    // The header check above keeps this subtraction from wrapping below zero.
    if (size > bytes.size() - at - bd_air::k_record_header) return 0;
    uint8_t* p = bytes.data() + at + bd_air::k_record_header;
    const int type = h.type;
    if (type == 4 && size == 0) {
      // nothing to write
    } else if (type == 2) {
      if (h.option != 30) return 0;
    } else if (type == 0 || type == 1) {
      if (h.option != 6) return 0;
      if (type == 1) {
        if (size < 8) return 0;
        const size_t sps = be16(p + 6);
        // The payload is laid out as an avcC record: SPS length at 6, SPS at 8, one count byte,
        // PPS length, PPS. With an SPS of 10 bytes the PPS length is at 19 and the PPS at 21, so a
        // 4-byte PPS needs size 25.
        if (sps == 0 || 8 + sps + 3 > size) return 0;
        const size_t pps = be16(p + 8 + sps + 1);
        if (pps == 0 || 8 + sps + 3 + pps > size) return 0;
        put(k_start, 4);
        put(p + 8, sps);
        put(k_start, 4);
        put(p + 8 + sps + 3, pps);
      } else {
        // Decrypts in place, so the length prefixes below are readable only after this call.
        if (bd_air::mirror_ctr_decrypt(cipher, p, size, p) != 0) return 0;
        for (size_t n = 0; n < size;) {
          if (size - n < 4) return 0;
          const size_t nal = be32(p + n);
          // A unit of 8 bytes at n = 0 needs size 12 and moves n to 12.
          if (nal > size - n - 4) return 0;
          put(k_start, 4);
          put(p + n + 4, nal);
          n += 4 + nal;
        }
      }
    } else {
      return 0;  // a kind this capture format does not have
    }
    at += bd_air::k_record_header + size;
  }
  // Closing flushes, so the state tested next also covers the last writes.
  o.close();
  return o ? 1 : 0;
}

}  // namespace bd_air::dump
