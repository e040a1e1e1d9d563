/*
 * Checks the wrap scheme directly against a published vector, and then through the key module
 * loaded at run time. The second test wraps a key itself and hands it to the module's exported
 * function, with the wrap key passed through the environment that both share.
 */
#include "tools/key_module/key_wrap_scheme.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

using namespace bd_keywrap;

TEST(KeyWrapScheme, Rfc3394VectorAndRoundTrip) {
  // RFC 3394, 4.1: 128 bits of key data wrapped with a 128-bit key.
  const uint8_t kek[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const uint8_t wrapped[24] = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47,
                               0xAE, 0xF3, 0x4B, 0xD8, 0xFB, 0x5A, 0x7B, 0x82,
                               0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};
  uint8_t data[72];
  ASSERT_TRUE(wrap_session_key(kek, key, data));
  EXPECT_EQ(std::memcmp(data, "BDKW", 4), 0);
  EXPECT_EQ(std::memcmp(data + 4, wrapped, 24), 0);
  uint8_t back[16];
  ASSERT_TRUE(unwrap_session_key(kek, data, back));
  EXPECT_EQ(std::memcmp(back, key, 16), 0);
  // Byte 10 lies within the wrapped key (bytes 4-27), so the marker still matches and the refusal
  // has to come from the key wrap's own check.
  data[10] ^= 1;
  EXPECT_FALSE(unwrap_session_key(kek, data, back));
}

TEST(KeyWrapScheme, ModuleUnwrapsWithTheSetting) {
  void* module = dlopen(BD_KEY_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // dlsym returns an untyped pointer; this type has to match the module's exported function, as
  // the compiler cannot check it.
  auto fn = reinterpret_cast<int (*)(const unsigned char*, int, unsigned char*)>(
      dlsym(module, "beamdock_session_key"));
  ASSERT_NE(fn, nullptr);
  // Differs from the default wrap key in its first byte, so a successful unwrap shows that the
  // module read the setting.
  const uint8_t wrap_key[16] = {0xA5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  uint8_t data[72], out[16];
  ASSERT_TRUE(wrap_session_key(wrap_key, key, data));
  setenv("BEAMDOCK_TEST_WRAP_KEY", "a50102030405060708090a0b0c0d0e0f", 1);
  EXPECT_EQ(fn(data, 0, out), 0);
  EXPECT_EQ(std::memcmp(out, key, 16), 0);
  // The setting still fits the data here, so the -1 comes from the stream kind.
  EXPECT_EQ(fn(data, 7, out), -1);
  unsetenv("BEAMDOCK_TEST_WRAP_KEY");  // the default key does not open it
  EXPECT_EQ(fn(data, 1, out), -1);
  dlclose(module);
}
