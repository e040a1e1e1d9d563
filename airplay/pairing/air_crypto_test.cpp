/*
 * Checks the ciphers, hashes, key agreement and signatures against published test vectors, and the
 * device key against one of the same Ed25519 vectors. Inputs and expected values are written in
 * hex; unhex turns them into bytes and hex turns results back into text, so a mismatch prints
 * readable strings. ASSERT_TRUE guards calls whose output is read next, since several of those
 * buffers start uninitialised. The device key test replaces the key pair of the whole process and
 * does not restore it, so a test added here cannot assume that no key exists.
 */
#include "airplay/pairing/aes_cbc_decryptor.h"
#include "airplay/pairing/aes_ctr_stream.h"
#include "airplay/pairing/air_crypto.h"
#include "airplay/pairing/device_key.h"
#include "airplay/testing/hex.h"

#include <gtest/gtest.h>

using namespace bd_air;
using bd_air::test::hex;
using bd_air::test::unhex;

namespace {

// NIST SP 800-38A, F.2.1 and F.5.1 (AES-128).
const char* k_nist_key = "2b7e151628aed2a6abf7158809cf4f3c";
// Four 16-byte blocks, 64 bytes in all, shared by the counter-mode and CBC tests.
const char* k_nist_plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

}  // namespace

TEST(AirCrypto, X25519Rfc7748) {
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t alice_pub[32], bob_pub[32], s1[32], s2[32];
  ASSERT_TRUE(x25519_public(alice.data(), alice_pub));
  ASSERT_TRUE(x25519_public(bob.data(), bob_pub));
  EXPECT_EQ(hex(alice_pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_pub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same 32
  // bytes.
  ASSERT_TRUE(x25519_agree(alice.data(), bob_pub, s1));
  ASSERT_TRUE(x25519_agree(bob.data(), alice_pub, s2));
  EXPECT_EQ(hex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hex(s2, 32), hex(s1, 32));
  // A low-order peer point gives no shared secret.
  const uint8_t zero[32] = {};
  // s1 still holds the earlier secret here, so only the return value is checked.
  EXPECT_FALSE(x25519_agree(alice.data(), zero, s1));
}

TEST(AirCrypto, Ed25519Rfc8032) {
  struct vector {
    const char *secret, *public_key, *message, *signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : vectors) {
    const auto secret = unhex(v.secret);
    const auto message = unhex(v.message);
    uint8_t pub[32], sig[64];
    ASSERT_TRUE(ed25519_public(secret.data(), pub));
    EXPECT_EQ(hex(pub, 32), v.public_key);
    // Ed25519 signatures are deterministic, so the result can be compared with the published one
    // byte for byte.
    ASSERT_TRUE(ed25519_sign(secret.data(), message, sig));
    EXPECT_EQ(hex(sig, 64), v.signature);
    EXPECT_TRUE(ed25519_verify(pub, message, sig));
    // One flipped bit must be enough to make the signature fail for the same key and message.
    sig[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(pub, message, sig));
  }
}

TEST(AirCrypto, Sha512Abc) {
  uint8_t d[64];
  // The split and the empty middle part must not matter: the expected digest is that of "abc" in
  // one piece.
  ASSERT_TRUE(sha512({as_bytes("a"), as_bytes(""), as_bytes("bc")}, d));
  EXPECT_EQ(hex(d, 64),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(AirCrypto, AesCtrNistInAnySplit) {
  const auto key = unhex(k_nist_key);
  const auto iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const auto plain = unhex(k_nist_plain);
  const std::string expected =
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
  // Steps of 1, 3, 15 and 17 end calls inside a 16-byte block, which tests that the stream goes on
  // from the exact byte. Step 17, for example, makes calls of 17, 17, 17 and 13 bytes.
  for (size_t step : {1u, 3u, 15u, 16u, 17u, 64u}) {
    // A new stream for each step starts from the same counter, so every split must give the same
    // output.
    aes_ctr_stream ctr;
    ASSERT_TRUE(ctr.init(key.data(), iv.data()));
    std::vector<uint8_t> out(plain.size());
    for (size_t at = 0; at < plain.size(); at += step) {
      const size_t n = std::min(step, plain.size() - at);
      ASSERT_TRUE(ctr.apply(plain.data() + at, out.data() + at, n));
    }
    EXPECT_EQ(hex(out), expected) << "step " << step;
  }
  // The counter carries into the upper bytes as one 128-bit number.
  std::vector<uint8_t> top(16, 0xFF), zero(32, 0), a(32), b(16);
  aes_ctr_stream wrap, next;
  // Zero input makes the output the key stream itself. After a counter of sixteen 0xFF bytes comes
  // zero, so the second block of a must equal the first block made from a zero counter.
  ASSERT_TRUE(wrap.init(key.data(), top.data()) && wrap.apply(zero.data(), a.data(), 32));
  std::vector<uint8_t> zero_iv(16, 0);
  ASSERT_TRUE(next.init(key.data(), zero_iv.data()) && next.apply(zero.data(), b.data(), 16));
  EXPECT_EQ(hex(a.data() + 16, 16), hex(b));
}

TEST(AirCrypto, AesCbcNist) {
  const auto key = unhex(k_nist_key);
  const auto iv = unhex("000102030405060708090a0b0c0d0e0f");
  const auto cipher = unhex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  aes_cbc_decryptor cbc;
  ASSERT_TRUE(cbc.init(key.data()));
  std::vector<uint8_t> out(cipher.size());
  // Twice: every packet starts again from the same IV.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(cbc.decrypt(iv.data(), cipher.data(), out.data(), out.size()));
    // The plain text constant has spaces between blocks, so it goes through unhex and hex instead
    // of being compared as it stands.
    EXPECT_EQ(hex(out), hex(unhex(k_nist_plain)));
  }
  // A length of 15 is not a whole block, and padding is off, so decrypt refuses it before calling
  // OpenSSL.
  EXPECT_FALSE(cbc.decrypt(iv.data(), cipher.data(), out.data(), 15));
}

TEST(AirCrypto, Md5Rfc1321) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 80-digit case is longer than MD5's 64-byte block, so it also covers input that spans
  // blocks.
  for (const auto& c : cases) EXPECT_EQ(hex_md5(c.in, false), c.out);
  EXPECT_EQ(hex_md5("abc", true), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(AirCrypto, DeviceKey) {
  auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  uint8_t pk[32], copy[32];
  ASSERT_TRUE(make_device_key(seed.data(), pk, false));
  EXPECT_EQ(hex(pk, 32), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_TRUE(device_public_key(copy));
  EXPECT_EQ(hex(copy, 32), hex(pk, 32));
  uint8_t sig[64];
  // A null message with length 0 stands for the empty message of the first vector above, so the
  // signature must begin with the same 8 bytes.
  ASSERT_TRUE(device_sign(nullptr, 0, sig));
  EXPECT_EQ(hex(sig, 64).substr(0, 16), "e5564300c360ac72");  // RFC 8032 test 1
  EXPECT_FALSE(make_device_key(nullptr, pk, false));

  // A generated seed is random and comes back with its key.
  uint8_t s1[32], p1[32], s2[32], p2[32];
  // s1 may be uninitialised here because a generated key never reads the caller's seed, only
  // writes it.
  ASSERT_TRUE(make_device_key(s1, p1, true));
  ASSERT_TRUE(make_device_key(s2, p2, true));
  EXPECT_NE(hex(s1, 32), hex(s2, 32));
  uint8_t derived[32];
  ASSERT_TRUE(ed25519_public(s2, derived));
  EXPECT_EQ(hex(derived, 32), hex(p2, 32));

  uint8_t out[32];
  int n = 32;
  EXPECT_EQ(get_device_public_key(p2, 32, out, &n), 0);
  EXPECT_EQ(n, 32);
  // One byte too little room must fail. A failed call leaves n alone, so it is set back to 32
  // below to make the key length of 16 the only thing wrong there.
  n = 31;
  EXPECT_EQ(get_device_public_key(p2, 32, out, &n), -1);
  n = 32;
  EXPECT_EQ(get_device_public_key(p2, 16, out, &n), -1);
  EXPECT_EQ(get_device_public_key(nullptr, 32, out, &n), -1);
}
