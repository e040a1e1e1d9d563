/*
 * Checks a sender's Digest answer by rebuilding the expected MD5 response from the password and
 * the request, and makes the nonces those answers are tied to. check_digest takes user, realm,
 * nonce and response from the header with digest_field, whose views point into the caller's header
 * text.
 */
#include "airplay/pairing/air_digest.h"

#include "airplay/pairing/air_crypto.h"

#include <openssl/crypto.h>

namespace bd_air {

std::string_view digest_field(std::string_view header, std::string_view name) {
  const size_t at = header.find(name);
  if (at == std::string_view::npos) return {};
  // The value starts past the '=' and its opening quote, and ends before the closing quote
  // that precedes the next ',' (or the header's last character).
  const size_t start = at + name.size() + 1;
  if (start >= header.size()) return {};
  const size_t comma = header.find(',', start);
  // For nonce="AB", at the start of a header, start is 7 and the comma is at 10, so end is 9 and
  // the value is AB.
  const size_t end = comma == std::string_view::npos ? header.size() - 1 : comma - 1;
  if (end <= start) return {};
  return header.substr(start, end - start);
}

int check_digest(std::string_view authorization, std::string_view method, std::string_view path,
                 const std::string& password, const std::string& nonce) {
  if (authorization.find("Digest ") == std::string_view::npos || nonce.empty()) return -1;
  const std::string_view user = digest_field(authorization, "username=");
  const std::string_view realm = digest_field(authorization, "realm=");
  const std::string_view given_nonce = digest_field(authorization, "nonce=");
  const std::string_view response = digest_field(authorization, "response=");
  if (given_nonce != nonce) return -1;

  std::string a1;
  a1.append(user).append(":").append(realm).append(":").append(password);
  const std::string ha1 = hex_md5(a1, false);
  OPENSSL_cleanse(a1.data(), a1.size());
  std::string a2;
  a2.append(method).append(":").append(path);
  const std::string expected =
      hex_md5(ha1 + ":" + std::string(given_nonce) + ":" + hex_md5(a2, false), false);
  // CRYPTO_memcmp reads 32 bytes from both sides, so the lengths must match first; its time does
  // not depend on where they differ.
  if (expected.size() != 32 || response.size() != expected.size()) return -1;
  return CRYPTO_memcmp(expected.data(), response.data(), expected.size()) == 0 ? 0 : -1;
}

std::string make_nonce() {
  uint8_t seed[16];
  // Without random bytes the nonce is empty, and check_digest refuses an empty one, which a header
  // lacking nonce= would otherwise match.
  if (!random_bytes(seed, sizeof seed)) return {};
  return hex_md5({reinterpret_cast<const char*>(seed), sizeof seed}, true);
}

}  // namespace bd_air
