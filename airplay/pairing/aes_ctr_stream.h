// AES-128 in counter mode as one continuous key stream: a call may end inside a block and the
// next call goes on from that byte (the counter is a 128-bit big-endian number).
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bd_air {

class aes_ctr_stream {
 public:
  aes_ctr_stream();
  ~aes_ctr_stream();
  aes_ctr_stream(const aes_ctr_stream&) = delete;
  aes_ctr_stream& operator=(const aes_ctr_stream&) = delete;

  // Restarts the key stream at position 0 of the counter block `iv`.
  bool init(const uint8_t key[16], const uint8_t iv[16]);
  // XORs the next `length` key-stream bytes into `in`, writing `out` (may equal `in`).
  bool apply(const uint8_t* in, uint8_t* out, size_t length);
  bool ready() const { return ready_; }
  void clear();

 private:
  EVP_CIPHER_CTX* ctx_;
  bool ready_ = false;
};

}  // namespace bd_air
