// AES-128-CBC decryption of whole blocks where every packet starts again from the same IV.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bd_air {

class aes_cbc_decryptor {
 public:
  aes_cbc_decryptor();
  ~aes_cbc_decryptor();
  aes_cbc_decryptor(const aes_cbc_decryptor&) = delete;
  aes_cbc_decryptor& operator=(const aes_cbc_decryptor&) = delete;

  bool init(const uint8_t key[16]);
  // Decrypts length bytes (a multiple of 16) starting from `iv`.
  bool decrypt(const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length);
  bool ready() const { return ready_; }
  void clear();

 private:
  EVP_CIPHER_CTX* ctx_;
  bool ready_ = false;
};

}  // namespace bd_air
