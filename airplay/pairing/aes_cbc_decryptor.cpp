/*
 * Decrypts whole blocks with one OpenSSL context that init loads with the key and decrypt sets
 * back to the caller's IV each time, so init must succeed before decrypt works, and again after
 * clear.
 */
#include "airplay/pairing/aes_cbc_decryptor.h"

#include <openssl/evp.h>

#include <climits>

namespace bd_air {

aes_cbc_decryptor::aes_cbc_decryptor() : ctx_(EVP_CIPHER_CTX_new()) {}

aes_cbc_decryptor::~aes_cbc_decryptor() { EVP_CIPHER_CTX_free(ctx_); }

bool aes_cbc_decryptor::init(const uint8_t key[16]) {
  // With padding on, OpenSSL would hold back the last block until a final call, and written would
  // fall short of length.
  ready_ = ctx_ && EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  return ready_;
}

bool aes_cbc_decryptor::decrypt(const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                size_t length) {
  if (!ready_ || length % 16 != 0 || length > INT_MAX) return false;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1) return false;
  int written = 0;
  return length == 0 ||
         (EVP_DecryptUpdate(ctx_, out, &written, in, static_cast<int>(length)) == 1 &&
          static_cast<size_t>(written) == length);
}

void aes_cbc_decryptor::clear() {
  if (ctx_) EVP_CIPHER_CTX_reset(ctx_);
  ready_ = false;
}

}  // namespace bd_air
