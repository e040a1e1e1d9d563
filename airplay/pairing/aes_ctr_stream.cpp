/*
 * Encrypts or decrypts a byte stream by running one OpenSSL context forward across apply calls, so
 * data must arrive in stream order, and init must come first and again after clear.
 */
#include "airplay/pairing/aes_ctr_stream.h"

#include <openssl/evp.h>

#include <climits>

namespace bd_air {

aes_ctr_stream::aes_ctr_stream() : ctx_(EVP_CIPHER_CTX_new()) {}

aes_ctr_stream::~aes_ctr_stream() { EVP_CIPHER_CTX_free(ctx_); }

bool aes_ctr_stream::init(const uint8_t key[16], const uint8_t iv[16]) {
  ready_ = ctx_ && EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key, iv) == 1;
  return ready_;
}

bool aes_ctr_stream::apply(const uint8_t* in, uint8_t* out, size_t length) {
  if (!ready_) return false;
  while (length > 0) {
    // EVP_EncryptUpdate takes an int length, so longer input goes in pieces; the context keeps its
    // place between them.
    const int n = length > INT_MAX / 2 ? INT_MAX / 2 : static_cast<int>(length);
    int written = 0;
    if (EVP_EncryptUpdate(ctx_, out, &written, in, n) != 1 || written != n) return false;
    in += n;
    out += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void aes_ctr_stream::clear() {
  if (ctx_) EVP_CIPHER_CTX_reset(ctx_);
  ready_ = false;
}

}  // namespace bd_air
