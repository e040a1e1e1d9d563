// Publication through a recording DNS-SD library loaded by path, as the real one is.
#include "airplay/server/bonjour.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace bd_air;

namespace {

struct fake_library {
  void* handle = ::dlopen(BD_FAKE_DNSSD, RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(::dlsym(handle, name));
  }
  ~fake_library() { ::dlclose(handle); }
  void reset(int failures) { fn<void (*)(int)>("fake_dnssd_reset")(failures); }
  int calls() { return fn<int (*)()>("fake_dnssd_register_calls")(); }
  int deallocations() { return fn<int (*)()>("fake_dnssd_deallocations")(); }
  bool registration(int i, std::string* name, std::string* type, unsigned* port, std::string* txt) {
    char n[512], t[64], x[2048];
    int length = 0;
    if (fn<int (*)(int, char*, char*, unsigned*, char*, int*)>("fake_dnssd_registration")(
            i, n, t, port, x, &length) != 0)
      return false;
    *name = n;
    *type = t;
    txt->assign(x, static_cast<size_t>(length));
    return true;
  }
};

bd_registration_record sample_record() {
  bd_registration_record r;
  std::snprintf(r.device_id, sizeof r.device_id, "%s", "A1B2C3D4E5F6");
  std::snprintf(r.service_name, sizeof r.service_name, "%s", "Living Room");
  std::snprintf(r.password, sizeof r.password, "%s", "secret");
  for (int i = 0; i < 32; ++i) r.public_key[i] = static_cast<uint8_t>(i * 7);
  r.port = htons(50000);
  r.flags = bd_registration_record::k_flag_md;
  return r;
}

std::string key_hex() {
  std::string s;
  char b[3];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(b, sizeof b, "%02x", (i * 7) & 0xff);
    s += b;
  }
  return s;
}

std::string txt_of(std::initializer_list<std::string> entries) {
  std::string out;
  for (const auto& e : entries) out += static_cast<char>(e.size()) + e;
  return out;
}

template <class P>
bool wait_for(P pred, int ms = 5000) {
  for (int i = 0; i < ms / 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(Bonjour, RaopAndAirplayRecordsCarryTheirTxtInOrder) {
  fake_library fake;
  ASSERT_NE(fake.handle, nullptr);
  fake.reset(0);
  bonjour_t bonjour(BD_FAKE_DNSSD);
  ASSERT_TRUE(bonjour.library_loaded());
  bd_registration_record raop = sample_record();
  bonjour.register_raop(raop);
  ASSERT_TRUE(wait_for([&] { return bonjour.raop_state() == 1; }));

  bd_registration_record airplay = sample_record();
  std::snprintf(airplay.device_id, sizeof airplay.device_id, "%s", "A1:B2:C3:D4:E5:F6");
  airplay.port = htons(7000);
  airplay.flags = 0;
  bonjour.register_airplay(airplay);
  ASSERT_TRUE(wait_for([&] { return bonjour.airplay_state() == 1; }));
  EXPECT_EQ(bonjour.wait_outcome(5000), 1) << "both published";

  std::string name, type, txt;
  unsigned port = 0;
  ASSERT_TRUE(fake.registration(0, &name, &type, &port, &txt));
  EXPECT_EQ(name, "A1B2C3D4E5F6@Living Room");
  EXPECT_EQ(type, "_raop._tcp");
  EXPECT_EQ(port, 50000u);
  EXPECT_EQ(txt, txt_of({"tp=UDP", "ft=0x4A7FFFF7", "pk=" + key_hex(), "vs=200.54", "vv=2",
                         "am=AppleTV2,1", "sf=0x44", "da=true", "et=0,3,5", "md=0,1,2",
                         "cn=0,1,2,3", "vn=65537"}));
  EXPECT_EQ(txt.find("secret"), std::string::npos);

  ASSERT_TRUE(fake.registration(1, &name, &type, &port, &txt));
  EXPECT_EQ(name, "Living Room");
  EXPECT_EQ(type, "_airplay._tcp");
  EXPECT_EQ(port, 7000u);
  EXPECT_EQ(txt, txt_of({"deviceid=A1:B2:C3:D4:E5:F6", "features=0x4A7FFFF7", "model=AppleTV2,1",
                         "srcvers=200.54", "pk=" + key_hex(), "vv=2", "flags=0x44"}));
  EXPECT_EQ(bonjour.get_airplay_pairs().size(), 7u);

  // A second registration while the first runs does nothing.
  bonjour.register_raop(raop);
  EXPECT_EQ(fake.calls(), 2);

  bonjour.unregister_raop();
  bonjour.unregister_airplay();
  EXPECT_EQ(fake.deallocations(), 2);
  bonjour.unregister_raop();
  EXPECT_EQ(fake.deallocations(), 2);
}

TEST(Bonjour, FailingRegistrationIsRetriedFiftyTimesOffTheCallersThread) {
  fake_library fake;
  fake.reset(1000);
  bonjour_t bonjour(BD_FAKE_DNSSD);
  const auto before = std::chrono::steady_clock::now();
  bonjour.register_raop(sample_record());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  // The outcome is waited for, and told as soon as the registration has failed.
  ASSERT_EQ(bonjour.wait_outcome(15000), -1);
  EXPECT_EQ(bonjour.raop_state(), -1);
  EXPECT_EQ(fake.calls(), bonjour_t::k_register_attempts);
  bonjour.unregister_raop();
  EXPECT_EQ(fake.deallocations(), 0);

  // A few failures, then the registration goes through.
  fake.reset(3);
  bonjour.register_raop(sample_record());
  ASSERT_TRUE(wait_for([&] { return bonjour.raop_state() == 1; }));
  EXPECT_EQ(fake.calls(), 4);
}

TEST(Bonjour, RemovalStopsRetriesAtOnce) {
  fake_library fake;
  fake.reset(1000);
  bonjour_t bonjour(BD_FAKE_DNSSD);
  bonjour.register_airplay(sample_record());
  EXPECT_EQ(bonjour.wait_outcome(250), 0) << "still being tried";
  const auto before = std::chrono::steady_clock::now();
  bonjour.unregister_airplay();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_LT(fake.calls(), 10);
}

}  // namespace
