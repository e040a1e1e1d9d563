/*
 * Checks the derivation rules against an independent Python implementation. Each table row sets up
 * a fresh session, derives its screen key and decrypts a record that Python encrypted with its own
 * key and IV, so a wrong key, IV or label shows up as wrong plaintext. A second test covers the
 * audio key and the refusal when there is no session key.
 */
#include "airplay/engine/air_session.h"
#include "airplay/engine/stream_keys.h"
#include "airplay/testing/hex.h"
#include "airplay/testing/python.h"
#include "airplay/testing/records.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace bd_air;
using namespace bd_air::test;

namespace {

// The flags and the screen result are expected separately because they can differ: with connection
// id 0 the hash flag is set, yet the key is used as given.
struct key_case {
  const char* model;
  const char* build;
  bool announce;
  uint64_t connection_id;
  bool expect_as_given;
  bool expect_hash;
  // How the screen key must come out: 'g' the session key and IV as given,
  // 'p' the labelled derivation from the plain session key, 'h' from the hashed one.
  char screen;
};

// The builds sit on both sides of the limits: 10, 11, 12 and 13 for iOS devices, 14 and 15 for
// Macs. The iPad's connection id does not fit in 32 bits, so a narrowed id would change both
// labels.
const key_case k_cases[] = {
    {"iPhone10,6", "12A365", false, 55, false, false, 'p'},
    {"iPhone10,6", "11D257", false, 55, false, false, 'p'},
    {"iPhone10,6", "13A100", false, 55, false, true, 'h'},
    {"iPad8,1", "17A577", false, 1844674407370955161u, false, true, 'h'},
    {"iPod9,1", "10B329", false, 55, true, false, 'g'},
    {"iPhone10,6", "9A334", false, 55, true, false, 'g'},
    {"MacBookPro15,1", "14F27", false, 55, false, false, 'p'},
    {"MacBookPro15,1", "15A284", false, 55, false, true, 'h'},
    {"iPhone10,6", "13A100", false, 0, false, true, 'g'},    // connection id 0 keeps the IV
    {"iPhone10,6", "13A100", true, 55, true, false, 'g'},    // an ANNOUNCE was seen
    {"AppleTV5,3", "13A100", false, 55, false, false, 'p'},  // other models change nothing
};

const char* k_session_key = "000102030405060708090a0b0c0d0e0f";
const char* k_shared = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const char* k_given_iv = "f0e0d0c0b0a090807060504030201000";

}  // namespace

TEST(StreamKeys, RuleTableAndScreenKeysAgainstPython) {
  const std::vector<uint8_t> plain = length_prefixed({std::vector<uint8_t>(45, 0x65)});
  // Python derives each case's key and IV by itself and encrypts the same NAL with them.
  std::ostringstream code;
  code << "import hashlib\n"
          "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
       << "sk = bytes.fromhex('" << k_session_key << "')\n"
       << "shared = bytes.fromhex('" << k_shared << "')\n"
       << "given_iv = bytes.fromhex('" << k_given_iv << "')\n"
       << "plain = bytes.fromhex('" << hex(plain) << "')\n"
       << "def h(b): return hashlib.sha512(b).digest()[:16]\n"
          "for line in IN.decode().split():\n"
          "    kind, cid = line.split(':')\n"
          "    if kind == 'g': key, iv = sk, given_iv\n"
          "    else:\n"
          "        k = h(sk + shared) if kind == 'h' else sk\n"
          "        key = h(b'AirPlayStreamKey' + cid.encode() + k)\n"
          "        iv = h(b'AirPlayStreamIV' + cid.encode() + k)\n"
          "    e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()\n"
          "    print(iv.hex(), (e.update(plain) + e.finalize()).hex())\n";
  // One token per case, such as "p:55"; Python answers with one line each in the same order, which
  // lets the loop below read them in step with the table.
  std::string request;
  for (const auto& c : k_cases)
    request += std::string(1, c.screen) + ":" + std::to_string(c.connection_id) + " ";
  std::istringstream answers(run_python(code.str(), {request.begin(), request.end()}));

  for (const auto& c : k_cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.build + " id " + std::to_string(c.connection_id));
    std::string want_iv, cipher;
    answers >> want_iv >> cipher;
    // Extraction leaves the string empty when Python gave too few lines, so a failed script stops
    // here.
    ASSERT_FALSE(cipher.empty());
    // A new session per case, since choose_key_rule does not clear flags left by an earlier one.
    air_session s;
    s.model = c.model;
    s.os_build_version = c.build;
    s.announce_seen = c.announce;
    s.stream_connection_id = c.connection_id;
    const auto sk = unhex(k_session_key), shared = unhex(k_shared), iv = unhex(k_given_iv);
    std::copy(sk.begin(), sk.end(), s.session_key);
    s.session_key_length = 16;
    std::copy(shared.begin(), shared.end(), s.shared_secret);
    // Set in every case: 'g' must keep this IV, while 'p' and 'h' must overwrite it.
    std::copy(iv.begin(), iv.end(), s.screen_iv);
    ASSERT_TRUE(derive_stream_key(s));
    EXPECT_EQ(s.key_as_given, c.expect_as_given);
    EXPECT_EQ(s.hash_with_shared_secret, c.expect_hash);
    EXPECT_EQ(hex(s.screen_iv, 16), want_iv);
    EXPECT_TRUE(s.mirror.ready());

    std::vector<uint8_t> out;
    const auto rec = record(0, unhex(cipher));
    EXPECT_EQ(s.mirror.feed(rec.data(), rec.size(),
                            [&](const uint8_t* d, size_t n, uint64_t) {
                              out.assign(d, d + n);
                              return 0;
                            }),
              0);
    // The four-byte length prefix, eight hex digits, comes out replaced by a start code; the rest
    // must match the plaintext.
    EXPECT_EQ(hex(out), "00000001" + hex(plain).substr(8));
  }
}

TEST(StreamKeys, AudioKeyFollowsTheRule) {
  for (bool hashed : {false, true}) {
    air_session s;
    s.model = "iPhone10,6";
    // Major version 17 takes the hashed rule and 12 the plain one.
    s.os_build_version = hashed ? "17A577" : "12A365";
    for (int i = 0; i < 16; ++i) s.session_key[i] = static_cast<uint8_t>(i);
    s.session_key_length = 16;
    ASSERT_EQ(derive_audio_key(s), 0);
    EXPECT_TRUE(s.audio_ready);
    // The hashed case only shows that the key differs from the session key; its exact value is not
    // checked here.
    if (hashed)
      EXPECT_NE(hex(s.audio_key, 16), hex(s.session_key, 16));
    else
      EXPECT_EQ(hex(s.audio_key, 16), hex(s.session_key, 16));
  }
  air_session none;
  EXPECT_EQ(derive_audio_key(none), -1);  // no session key
  EXPECT_FALSE(derive_stream_key(none));
}
