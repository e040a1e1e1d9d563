// The project's own AirPlay mirroring test sender: pairing from the sender's side, the stream
// set-up bodies with key data in the test key-wrap scheme, and encrypted mirroring records.
// Its cryptography is written here directly against OpenSSL, apart from the receiver's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace bd_sender {

using bytes = std::vector<uint8_t>;

class air_test_sender {
 public:
  air_test_sender();
  // A device whose pairing identity (its Ed25519 seed) is the given one: the same device again.
  explicit air_test_sender(const uint8_t identity_seed[32]);
  ~air_test_sender();
  air_test_sender(const air_test_sender&) = delete;
  air_test_sender& operator=(const air_test_sender&) = delete;

  bool ok() const { return ok_; }

  // "/pair-setup" body: the sender's Ed25519 public key.
  bytes pair_setup_body() const;
  // First "/pair-verify" body: 4 bytes, the sender's X25519 key, its Ed25519 key.
  bytes pair_verify_first_body() const;
  // Checks the receiver's 96-byte answer: its signature over both X25519 keys must verify
  // under the receiver's published Ed25519 key. Keeps the shared secret on success.
  bool accept_pair_verify_reply(const uint8_t* reply, size_t length,
                                const uint8_t receiver_public_key[32]);
  // Second "/pair-verify" body: 4 bytes and the sender's own encrypted signature.
  bytes pair_verify_second_body() const;

  const uint8_t* shared_secret() const { return shared_; }

  // "/stream" body: key data and IV as a binary property list.
  static bytes stream_body(const uint8_t key_data[72], const uint8_t iv[16]);
  // Binary SETUP of a screen stream.
  static bytes setup_body(uint64_t connection_id, const uint8_t key_data[72], const uint8_t iv[16],
                          const std::string& model, const std::string& os_build_version);
  // Key data of a session key in the test key-wrap scheme.
  static bool key_data(const uint8_t wrap_key[16], const uint8_t session_key[16], uint8_t out[72]);
  // The screen key and IV a receiver derives for a stream connection id (with_shared_secret:
  // senders that mix the pairing secret in).
  bool stream_key(const uint8_t session_key[16], uint64_t connection_id, bool with_shared_secret,
                  uint8_t key[16], uint8_t iv[16]) const;

 private:
  bool signature_cipher(uint8_t key[16], uint8_t iv[16]) const;

  bool ok_ = false;
  uint8_t sign_seed_[32];
  uint8_t sign_public_[32];
  uint8_t eph_secret_[32];
  uint8_t eph_public_[32];
  uint8_t receiver_eph_[32] = {};
  uint8_t shared_[32] = {};
};

// Packs access units into encrypted mirroring records with one continuous AES-CTR key stream.
class record_writer {
 public:
  record_writer(const uint8_t key[16], const uint8_t iv[16]);
  ~record_writer();
  record_writer(const record_writer&) = delete;
  record_writer& operator=(const record_writer&) = delete;

  // A codec-data record from SPS and PPS.
  static bytes codec_data(const bytes& sps, const bytes& pps, uint64_t time);
  // A video record from NAL units (without start codes), encrypted.
  bytes video(const std::vector<bytes>& nals, uint64_t time);
  static bytes heartbeat();

 private:
  EVP_CIPHER_CTX* ctx_;
};

// NAL units of an Annex B byte stream, start codes removed.
std::vector<bytes> split_annex_b(const uint8_t* data, size_t length);

}  // namespace bd_sender
