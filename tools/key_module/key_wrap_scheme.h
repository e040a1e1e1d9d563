// The project's own test scheme for sender key data: the 16-byte session key, wrapped with
// AES key wrap (RFC 3394) under a wrap key, in 72 bytes:
//   bytes 0-3 "BDKW", bytes 4-27 the wrapped key, bytes 28-71 zero.
// The wrap key is the setting BEAMDOCK_TEST_WRAP_KEY (32 hexadecimal digits), by default
// 000102030405060708090a0b0c0d0e0f. Only the test module and the test sender use this scheme.
#pragma once

#include <cstdint>

namespace bd_keywrap {

// The wrap key from the setting (or its default); false when the setting is malformed.
bool wrap_key_from_setting(uint8_t key[16]);

bool wrap_session_key(const uint8_t wrap_key[16], const uint8_t session_key[16],
                      uint8_t key_data[72]);
bool unwrap_session_key(const uint8_t wrap_key[16], const uint8_t key_data[72],
                        uint8_t session_key[16]);

}  // namespace bd_keywrap
