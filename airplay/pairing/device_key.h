// The receiver's long-lived Ed25519 identity, one per process, shared by every engine.
#pragma once

#include <cstdint>

namespace bd_air {

// With `generate`: makes a new random seed; otherwise `seed` (32 bytes) becomes the device seed.
// Either way the public key is derived and both are copied out. False on failure.
bool make_device_key(uint8_t* seed, uint8_t* public_key, bool generate);

// Copies the 32-byte `key` to `out` and sets *length to 32: 0, or -1 for a null pointer, a key
// length other than 32 or less than 32 bytes of room.
int get_device_public_key(const uint8_t* key, int key_length, uint8_t* out, int* length);

// The current device key pair; false while none has been made.
bool device_public_key(uint8_t out[32]);
bool device_sign(const uint8_t* message, int length, uint8_t signature[64]);

}  // namespace bd_air
