/*
 * Plays the sending side of pairing and mirroring: it builds the request bodies, checks the
 * receiver's signature, derives the stream key and packs video into records. The first two pairing
 * bodies need just the keys made by the constructor. accept_pair_verify_reply then fills shared_
 * and receiver_eph_, on which the second pair-verify body and a stream key mixed with the shared
 * secret depend. A record_writer holds one running cipher, so its video records must reach the
 * receiver in the order they were made. split_annex_b cuts an H.264 byte stream into the NAL units
 * that the writer takes.
 */
#include "tools/air_sender/air_test_sender.h"

#include "tools/key_module/key_wrap_scheme.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstring>

namespace bd_sender {

namespace {

// Serves Ed25519 and X25519 alike, since raw keys of both are 32 bytes.
bool public_of(int type, const uint8_t secret[32], uint8_t out[32]) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(type, nullptr, secret, 32);
  size_t n = 32;
  const bool ok = k && EVP_PKEY_get_raw_public_key(k, out, &n) == 1;
  EVP_PKEY_free(k);
  return ok;
}

// Hashes the parts as one run of bytes and keeps the first 16 of the 64 digest bytes. out means
// something only when this returns true.
bool sha512_16(const std::vector<std::pair<const void*, size_t>>& parts, uint8_t out[16]) {
  uint8_t d[64];
  unsigned n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex(c, EVP_sha512(), nullptr) == 1;
  // Once ok is false no further call is made, so a null context is not touched.
  for (auto& p : parts) ok = ok && EVP_DigestUpdate(c, p.first, p.second) == 1;
  ok = ok && EVP_DigestFinal_ex(c, d, &n) == 1;
  EVP_MD_CTX_free(c);
  std::memcpy(out, d, 16);
  return ok;
}

// XORs the key stream from byte `skip` on into data.
bool ctr(const uint8_t key[16], const uint8_t iv[16], size_t skip, uint8_t* data, size_t n) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The zeros in front are encrypted and thrown away, which moves the counter on: a skip of 64
  // uses up four 16-byte blocks, and data meets the fifth.
  std::vector<uint8_t> buf(skip + n, 0);
  std::memcpy(buf.data() + skip, data, n);
  int out = 0;
  const bool ok =
      c && EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, key, iv) == 1 &&
      EVP_EncryptUpdate(c, buf.data(), &out, buf.data(), static_cast<int>(buf.size())) == 1;
  EVP_CIPHER_CTX_free(c);
  std::memcpy(data, buf.data() + skip, n);
  return ok;
}

// Takes over root and frees it with all it holds, so callers must not use the tree afterwards.
bytes to_bin(plist_t root) {
  char* bin = nullptr;
  uint32_t n = 0;
  plist_to_bin(root, &bin, &n);
  bytes out(bin, bin + n);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

// Appends 128 bytes, zero beyond the first 16. size is the length of the payload that follows,
// without this header.
void header(bytes& out, uint32_t size, uint16_t type, uint16_t option, uint64_t time) {
  const size_t at = out.size();
  out.resize(at + 128, 0);
  // Fields are little-endian: a size of 300 (0x12c) is written 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(size >> (8 * i));
  out[at + 4] = static_cast<uint8_t>(type);
  out[at + 5] = static_cast<uint8_t>(type >> 8);
  out[at + 6] = static_cast<uint8_t>(option);
  out[at + 7] = static_cast<uint8_t>(option >> 8);
  for (int i = 0; i < 8; ++i) out[at + 8 + i] = static_cast<uint8_t>(time >> (8 * i));
}

}  // namespace

air_test_sender::air_test_sender() {
  ok_ = RAND_bytes(sign_seed_, 32) == 1 && RAND_bytes(eph_secret_, 32) == 1 &&
        public_of(EVP_PKEY_ED25519, sign_seed_, sign_public_) &&
        public_of(EVP_PKEY_X25519, eph_secret_, eph_public_);
}

// The same seed gives the same signing identity again, while the exchange key is new for each
// object.
air_test_sender::air_test_sender(const uint8_t identity_seed[32]) {
  std::memcpy(sign_seed_, identity_seed, 32);
  ok_ = RAND_bytes(eph_secret_, 32) == 1 && public_of(EVP_PKEY_ED25519, sign_seed_, sign_public_) &&
        public_of(EVP_PKEY_X25519, eph_secret_, eph_public_);
}

air_test_sender::~air_test_sender() {
  // Unlike a memset on a dying object, OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(sign_seed_, sizeof sign_seed_);
  OPENSSL_cleanse(eph_secret_, sizeof eph_secret_);
}

bytes air_test_sender::pair_setup_body() const { return bytes(sign_public_, sign_public_ + 32); }

bytes air_test_sender::pair_verify_first_body() const {
  // Four bytes that begin with 1, the exchange key at 4 and the signing key at 36, 68 bytes in
  // all.
  bytes b(4 + 32 + 32, 0);
  b[0] = 1;
  std::copy(eph_public_, eph_public_ + 32, b.begin() + 4);
  std::copy(sign_public_, sign_public_ + 32, b.begin() + 36);
  return b;
}

// Needs shared_, so it is of use only after the key exchange. The - 1 keeps the terminating NUL of
// each label out of the hash.
bool air_test_sender::signature_cipher(uint8_t key[16], uint8_t iv[16]) const {
  static const char k_key[] = "Pair-Verify-AES-Key";
  static const char k_iv[] = "Pair-Verify-AES-IV";
  return sha512_16({{k_key, sizeof k_key - 1}, {shared_, 32}}, key) &&
         sha512_16({{k_iv, sizeof k_iv - 1}, {shared_, 32}}, iv);
}

// The reply is the receiver's 32-byte exchange key and then its 64-byte signature, encrypted.
// receiver_eph_ is overwritten even when the check fails, so the object's pairing state counts
// only after true.
bool air_test_sender::accept_pair_verify_reply(const uint8_t* reply, size_t length,
                                               const uint8_t receiver_public_key[32]) {
  if (length != 96) return false;
  std::memcpy(receiver_eph_, reply, 32);
  EVP_PKEY* own = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, eph_secret_, 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, receiver_eph_, 32);
  EVP_PKEY_CTX* dc = own ? EVP_PKEY_CTX_new(own, nullptr) : nullptr;
  size_t n = 32;
  bool ok = dc && peer && EVP_PKEY_derive_init(dc) == 1 &&
            EVP_PKEY_derive_set_peer(dc, peer) == 1 && EVP_PKEY_derive(dc, shared_, &n) == 1;
  EVP_PKEY_CTX_free(dc);
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  uint8_t key[16], iv[16], sig[64];
  std::memcpy(sig, reply + 32, 64);
  ok = ok && signature_cipher(key, iv) && ctr(key, iv, 0, sig, 64);
  uint8_t message[64];
  // The signer's own exchange key comes first: the receiver's here, ours in
  // pair_verify_second_body.
  std::memcpy(message, receiver_eph_, 32);
  std::memcpy(message + 32, eph_public_, 32);
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, receiver_public_key, 32);
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest and works only in one call, hence the null digest and no
  // update step.
  ok = ok && pk && mc && EVP_DigestVerifyInit(mc, nullptr, nullptr, nullptr, pk) == 1 &&
       EVP_DigestVerify(mc, sig, 64, message, 64) == 1;
  EVP_MD_CTX_free(mc);
  EVP_PKEY_free(pk);
  return ok;
}

// A failure gives back just the four leading zero bytes; a good body has 68.
bytes air_test_sender::pair_verify_second_body() const {
  uint8_t message[64];
  std::memcpy(message, eph_public_, 32);
  std::memcpy(message + 32, receiver_eph_, 32);
  uint8_t sig[64];
  size_t n = 64;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sign_seed_, 32);
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  const bool ok = k && mc && EVP_DigestSignInit(mc, nullptr, nullptr, nullptr, k) == 1 &&
                  EVP_DigestSign(mc, sig, &n, message, 64) == 1;
  EVP_MD_CTX_free(mc);
  EVP_PKEY_free(k);
  uint8_t key[16], iv[16];
  bytes b = {0, 0, 0, 0};
  // The receiver's signature used the first 64 bytes of this same key stream, so ours goes on from
  // byte 64.
  if (!ok || !signature_cipher(key, iv) || !ctr(key, iv, 64, sig, 64)) return b;
  b.insert(b.end(), sig, sig + 64);
  return b;
}

bytes air_test_sender::stream_body(const uint8_t key_data[72], const uint8_t iv[16]) {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "param1", plist_new_data(reinterpret_cast<const char*>(key_data), 72));
  plist_dict_set_item(root, "param2", plist_new_data(reinterpret_cast<const char*>(iv), 16));
  return to_bin(root);
}

bytes air_test_sender::setup_body(uint64_t connection_id, const uint8_t key_data[72],
                                  const uint8_t iv[16], const std::string& model,
                                  const std::string& os_build_version) {
  plist_t root = plist_new_dict();
  plist_t stream = plist_new_dict();
  plist_dict_set_item(stream, "type", plist_new_uint(110));
  plist_dict_set_item(stream, "streamConnectionID", plist_new_uint(connection_id));
  plist_t streams = plist_new_array();
  // The array takes over the stream node, and root takes over the array, so the one free in to_bin
  // releases them all.
  plist_array_append_item(streams, stream);
  plist_dict_set_item(root, "streams", streams);
  plist_dict_set_item(root, "ekey", plist_new_data(reinterpret_cast<const char*>(key_data), 72));
  plist_dict_set_item(root, "eiv", plist_new_data(reinterpret_cast<const char*>(iv), 16));
  plist_dict_set_item(root, "model", plist_new_string(model.c_str()));
  plist_dict_set_item(root, "osBuildVersion", plist_new_string(os_build_version.c_str()));
  return to_bin(root);
}

bool air_test_sender::key_data(const uint8_t wrap_key[16], const uint8_t session_key[16],
                               uint8_t out[72]) {
  return bd_keywrap::wrap_session_key(wrap_key, session_key, out);
}

// With the shared secret, the session key is first hashed together with shared_, so
// accept_pair_verify_reply must have succeeded before.
bool air_test_sender::stream_key(const uint8_t session_key[16], uint64_t connection_id,
                                 bool with_shared_secret, uint8_t key[16], uint8_t iv[16]) const {
  uint8_t k[16];
  if (with_shared_secret) {
    if (!sha512_16({{session_key, 16}, {shared_, 32}}, k)) return false;
  } else {
    std::memcpy(k, session_key, 16);
  }
  // The id goes into the labels in decimal: for 42 the key is hashed from "AirPlayStreamKey42" and
  // the 16 bytes of k.
  const std::string id = std::to_string(connection_id);
  const std::string kl = "AirPlayStreamKey" + id, il = "AirPlayStreamIV" + id;
  return sha512_16({{kl.data(), kl.size()}, {k, 16}}, key) &&
         sha512_16({{il.data(), il.size()}, {k, 16}}, iv);
}

record_writer::record_writer(const uint8_t key[16], const uint8_t iv[16])
    : ctx_(EVP_CIPHER_CTX_new()) {
  EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key, iv);
}

record_writer::~record_writer() { EVP_CIPHER_CTX_free(ctx_); }

// Lays out an AVC decoder configuration record. It goes out unencrypted and leaves the cipher
// where it was.
bytes record_writer::codec_data(const bytes& sps, const bytes& pps, uint64_t time) {
  bytes p = {1,
             sps.size() > 3 ? sps[1] : uint8_t(0x64),
             0,
             sps.size() > 3 ? sps[3] : uint8_t(0x1f),
             0xff,
             0xe1,
             static_cast<uint8_t>(sps.size() >> 8),
             static_cast<uint8_t>(sps.size())};
  p.insert(p.end(), sps.begin(), sps.end());
  p.push_back(1);
  p.push_back(static_cast<uint8_t>(pps.size() >> 8));
  p.push_back(static_cast<uint8_t>(pps.size()));
  p.insert(p.end(), pps.begin(), pps.end());
  bytes r;
  header(r, static_cast<uint32_t>(p.size()), 1, 6, time);
  r.insert(r.end(), p.begin(), p.end());
  return r;
}

bytes record_writer::video(const std::vector<bytes>& nals, uint64_t time) {
  bytes p;
  for (const bytes& n : nals) {
    const uint32_t l = static_cast<uint32_t>(n.size());
    // Each unit gets a 4-byte big-endian length in place of a start code, so 5 bytes are preceded
    // by 00 00 00 05.
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(l >> s));
    p.insert(p.end(), n.begin(), n.end());
  }
  int out = 0;
  // Encrypts in place and moves ctx_ on by exactly p.size() bytes, with no padding: after a first
  // record of 10 bytes the next starts at key stream byte 10.
  EVP_EncryptUpdate(ctx_, p.data(), &out, p.data(), static_cast<int>(p.size()));
  bytes r;
  header(r, static_cast<uint32_t>(p.size()), 0, 6, time);
  r.insert(r.end(), p.begin(), p.end());
  return r;
}

// The 16 payload bytes are plain zeros that bypass the cipher, so a heartbeat may go between video
// records without upsetting their key stream.
bytes record_writer::heartbeat() {
  bytes r;
  header(r, 16, 2, 30, 0);
  r.resize(r.size() + 16, 0);
  return r;
}

// Finds three-byte start codes; the extra zero of a four-byte one is trimmed as the tail of the
// unit before it. From 00 00 00 01 67 00 00 01 68 come the units 67 and 68. Without a start code
// the list is empty.
std::vector<bytes> split_annex_b(const uint8_t* p, size_t n) {
  std::vector<bytes> list;
  size_t i = 0, start = SIZE_MAX;
  auto close = [&](size_t end) {
    // Bytes ahead of the first start code belong to no unit and are dropped.
    if (start == SIZE_MAX) return;
    while (end > start && p[end - 1] == 0) --end;
    if (end > start) list.emplace_back(p + start, p + end);
  };
  while (i + 3 <= n) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      close(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it, so the end of the input closes it.
  close(n);
  return list;
}

}  // namespace bd_sender
