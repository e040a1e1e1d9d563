/*
 * Turns session units into bytes on a msg_db_t chain and back. A sender fills the fields, computes
 * the digest and encodes; a receiver decodes the header, waits for the whole body, decodes that
 * and then checks the digest as a step of its own, since decoding does not. Decoding takes bytes
 * off the front of the chain, so what remains is left for the caller. Each encode and decode pair
 * must keep the same field order and the same version conditions, and body_length must change with
 * them.
 */
#include "net/pkg_pdu.h"

#include <openssl/sha.h>

#include <cstring>

namespace wdn {

int tp_pdu_base_t::encode(msg_db_t* chain) {
  msg_db_writer_t w(chain);
  w.write_u8(m_type);
  return w.error();
}

int tp_pdu_base_t::decode(msg_db_t* chain) {
  msg_db_reader_t r(chain);
  r.read_u8(m_type);
  return r.error();
}

// A failure on the type byte returns the writer's own error, one on the length returns 999; decode
// follows the same scheme.
int pdu_with_length_t::encode(msg_db_t* chain) {
  msg_db_writer_t w(chain);
  w.write_u8(m_type);
  if (!w.ok()) return w.error();
  w.write_u16(m_length);
  return w.ok() ? 0 : 999;
}

int pdu_with_length_t::decode(msg_db_t* chain) {
  msg_db_reader_t r(chain);
  r.read_u8(m_type);
  if (!r.ok()) return r.error();
  r.read_u16(m_length);
  return r.ok() ? 0 : 999;
}

// Walks each half from its highest index down, so the first byte ends up least significant: bytes
// 01 02 .. 08 give lo = 0x0807060504030201. to_bytes must stay the exact inverse, because the
// digest is taken over its output.
uid_halves_t uid_halves_t::from_bytes(const uint8_t b[16]) {
  uid_halves_t u;
  for (int i = 7; i >= 0; --i) u.lo = (u.lo << 8) | b[i];
  for (int i = 15; i >= 8; --i) u.hi = (u.hi << 8) | b[i];
  return u;
}

void uid_halves_t::to_bytes(uint8_t b[16]) const {
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(lo >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(hi >> (8 * i));
}

namespace {

void write_uid(msg_db_writer_t& w, const uid_halves_t& uid) {
  w.write_u64(uid.lo);
  w.write_u64(uid.hi);
}

void read_uid(msg_db_reader_t& r, uid_halves_t& uid) {
  r.read_u64(uid.lo);
  r.read_u64(uid.hi);
}

}  // namespace

std::string pdu_request_t::make_digest(uint32_t rand, const uid_halves_t& uid, uint32_t mode) {
  // Layout is rand at 0, uid at 4, mode at 20. Shifts rather than a memcpy keep the hash equal on
  // hosts of either byte order.
  uint8_t in[24];
  for (int i = 0; i < 4; ++i) in[i] = static_cast<uint8_t>(rand >> (8 * i));
  uid.to_bytes(in + 4);
  for (int i = 0; i < 4; ++i) in[20 + i] = static_cast<uint8_t>(mode >> (8 * i));
  unsigned char out[SHA512_DIGEST_LENGTH];
  SHA512(in, sizeof in, out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

bool pdu_request_t::digest_ok() const {
  // Must come before the loop, which indexes m_digest by the 64 positions of the computed digest.
  if (m_digest.size() != pdu_digest_len) return false;
  std::string want = make_digest(m_rand, m_uid, m_mode);
  // Constant time: the digest authenticates nothing secret, but costs nothing to do right.
  unsigned diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<uint8_t>(want[i] ^ m_digest[i]);
  return diff == 0;
}

uint32_t pdu_request_t::body_length() const {
  uint32_t d = static_cast<uint32_t>(m_digest.size());
  // 38 is version 2, uid 16, four u32 fields and the 4-byte length in front of the digest. Version
  // 2 adds 4 for the retries, version 3 another 14 of fixed fields plus the block.
  if (m_version <= 1) return 38 + d;
  if (m_version == 2) return 42 + d;
  return 56 + d + m_ext_len;
}

int pdu_request_t::encode(msg_db_t* chain, const msg_db_t* outband) {
  msg_db_writer_t w(chain);
  w.write_u16(m_version);
  write_uid(w, m_uid);
  w.write_u32(m_channel_id);
  w.write_u32(m_mode);
  w.write_u32(m_rand);
  w.write_u32(m_ticks);
  w.write_string(m_digest);
  if (m_version >= 2) w.write_u32(m_retries);
  if (m_version >= 3) {
    w.write_u16(m_rlb_rcv_size);
    w.write_u16(m_rlb_snd_size);
    w.write_u32(m_alive_time);
    w.write_u16(m_min_version);
    w.write_u16(m_max_version);
    w.write_u16(m_ext_len);
    w.write(m_ext, std::min<uint32_t>(m_ext_len, pdu_ext_len));
  }
  if (!w.ok()) return w.error();
  if (outband && outband->length()) {
    // The caller keeps outband. If duplication fails, the chain already holds the body when 1 is
    // returned.
    msg_db_t* dup = outband->duplicate();
    if (!dup) return 1;
    chain->append(dup);
  }
  return 0;
}

// The version read from the chain replaces the constructor's and decides which later fields are
// expected.
int pdu_request_t::decode(msg_db_t* chain, uint32_t* consumed) {
  uint32_t before = chain->length();
  msg_db_reader_t r(chain);
  r.read_u16(m_version);
  read_uid(r, m_uid);
  r.read_u32(m_channel_id);
  r.read_u32(m_mode);
  r.read_u32(m_rand);
  r.read_u32(m_ticks);
  r.read_string(m_digest);
  if (m_version >= 2) r.read_u32(m_retries);
  if (m_version >= 3) {
    r.read_u16(m_rlb_rcv_size);
    r.read_u16(m_rlb_snd_size);
    r.read_u32(m_alive_time);
    r.read_u16(m_min_version);
    r.read_u16(m_max_version);
    r.read_u16(m_ext_len);
    // Only our 64 bytes are read; the rest of a longer block stays as outband data.
    if (r.ok()) r.read(m_ext, std::min<uint32_t>(m_ext_len, pdu_ext_len));
  }
  if (consumed) *consumed = before - chain->length();
  return r.error();
}

uint32_t pdu_response_t::body_length() const {
  uint32_t t = static_cast<uint32_t>(m_text.size());
  return m_v3 ? 40 + t + m_ext_len : 34 + t;
}

int pdu_response_t::encode(msg_db_t* chain, uint32_t status) {
  m_status = status;
  msg_db_writer_t w(chain);
  w.write_u16(m_version);
  write_uid(w, m_uid);
  w.write_u32(m_channel_id);
  w.write_u32(m_ticks);
  w.write_u32(m_status);
  w.write_string(m_text);
  if (m_v3) {
    w.write_u16(m_rlb_rcv_size);
    w.write_u16(m_rlb_snd_size);
    w.write_u16(m_ext_len);
    w.write(m_ext, std::min<uint32_t>(m_ext_len, pdu_ext_len));
  }
  return w.error();
}

int pdu_response_t::decode(msg_db_t* chain, uint32_t* consumed) {
  uint32_t before = chain->length();
  msg_db_reader_t r(chain);
  r.read_u16(m_version);
  read_uid(r, m_uid);
  r.read_u32(m_channel_id);
  r.read_u32(m_ticks);
  r.read_u32(m_status);
  r.read_string(m_text);
  // The form comes from the constructor, not from the m_version just read, so the caller must pick
  // the matching class before decoding.
  if (m_v3) {
    r.read_u16(m_rlb_rcv_size);
    r.read_u16(m_rlb_snd_size);
    r.read_u16(m_ext_len);
    // m_ext_len is whatever the peer wrote, up to 65535; the cap keeps the read inside the 64-byte
    // array.
    if (r.ok()) r.read(m_ext, std::min<uint32_t>(m_ext_len, pdu_ext_len));
  }
  if (consumed) *consumed = before - chain->length();
  return r.error();
}

int pdu_keepalive_t::decode(msg_db_t* chain) {
  msg_db_reader_t r(chain);
  r.read_u32(m_seq);
  r.read_u32(m_ticks);
  r.read_u32(m_channel_id);
  return r.error();
}

}  // namespace wdn
