// Publication through a recording DNS-SD library loaded by path, as the real one is.
#include "airplay/server/bonjour.h"

#include "airplay/log/air_log.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void take_name(const char* name) { fn<void (*)(const char*)>("fake_dnssd_take_name")(name); }
  void rename_next(const char* name) { fn<void (*)(const char*)>("fake_dnssd_rename_next")(name); }
  void lose_daemon() { fn<void (*)()>("fake_dnssd_lose_daemon")(); }
  void refuse_next() { fn<void (*)()>("fake_dnssd_refuse_next")(); }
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

// The room's log lines while it lives.
class log_lines {
 public:
  log_lines() { set_air_log_sink(&log_lines::take, this); }
  ~log_lines() { set_air_log_sink(nullptr, nullptr); }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  static void take(log_level, const char* line, void* self) {
    auto* me = static_cast<log_lines*>(self);
    std::lock_guard<std::mutex> hold(me->lock_);
    me->lines_.push_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
};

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

TEST(Bonjour, AlternativeNamesCountUpAsTheDaemonsDo) {
  const std::pair<const char*, const char*> rows[] = {
      {"Room", "Room #2"},     {"Room #2", "Room #3"},
      {"Room #9", "Room #10"}, {"A1B2C3D4E5F6@Room", "A1B2C3D4E5F6@Room #2"},
      {"Room #", "Room # #2"}, {"Room #2b", "Room #2b #2"},
      {"Room#2", "Room#2 #2"}, {"", " #2"},
  };
  for (const auto& [name, next] : rows) EXPECT_EQ(bonjour_t::alternative_name(name), next) << name;
}

// The network may already have the name: the service then stands under another one, which the
// library chooses (another host had it) or this side does (the daemon refused it at once), and
// every listener hears of it.
TEST(Bonjour, AServiceTakesTheNameTheNetworkShowsAndTellsTheListeners) {
  fake_library fake;
  struct row {
    const char* label;
    const char* renamed;  // the library's choice, or null
    const char* taken;    // refused at once, or null
    const char* shown;
  };
  const row rows[] = {
      {"free", nullptr, nullptr, "Living Room"},
      {"the library renames it", "Living Room #2", nullptr, "Living Room #2"},
      {"refused at once", nullptr, "Living Room", "Living Room #2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    fake.reset(0);
    if (r.renamed) fake.rename_next(r.renamed);
    if (r.taken) fake.take_name(r.taken);
    log_lines log;
    bonjour_t bonjour(BD_FAKE_DNSSD);
    std::atomic<int> heard{0};
    const int id = bonjour.add_published_listener([&] { ++heard; });
    EXPECT_EQ(bonjour.airplay_published_name(), "");
    bonjour.register_airplay(sample_record());
    ASSERT_TRUE(wait_for([&] { return bonjour.airplay_state() == 1; }));
    EXPECT_EQ(bonjour.airplay_published_name(), r.shown);
    EXPECT_TRUE(wait_for([&] { return heard.load() == 1; }));
    const std::string line =
        std::string("published _airplay._tcp \"") + r.shown + "\" on port 50000";
    EXPECT_TRUE(log.has(line)) << line;
    EXPECT_EQ(log.has("already)"), r.renamed || r.taken);
    bonjour.remove_published_listener(id);
    bonjour.unregister_airplay();
    EXPECT_EQ(bonjour.airplay_published_name(), "");
    EXPECT_EQ(heard.load(), 1);
  }
}

// The DNS-SD daemon going away under a published service is logged, and so is its coming back:
// the service is tried again, at growing pauses, until it stands again. A registration made in
// its place meanwhile (the periodic refresh) goes on trying once its first attempts failed. A
// refusal before the service ever stood (a daemon that has only just started) is one more failed
// attempt, not a loss.
TEST(Bonjour, ALostDaemonIsLoggedAndTheServiceComesBackWithIt) {
  fake_library fake;
  fake.reset(0);
  fake.refuse_next();
  log_lines log;
  bonjour_t bonjour(BD_FAKE_DNSSD);
  std::atomic<int> heard{0};
  const int id = bonjour.add_published_listener([&] { ++heard; });
  bonjour.register_raop(sample_record());
  ASSERT_TRUE(wait_for([&] { return bonjour.raop_state() == 1; }));
  EXPECT_EQ(fake.calls(), 2);
  EXPECT_FALSE(log.has("publication lost"));
  EXPECT_EQ(heard.load(), 1);

  fake.reset(1);  // still away at the first attempt after the loss
  fake.lose_daemon();
  ASSERT_TRUE(wait_for([&] { return bonjour.raop_state() == -1; }));
  EXPECT_EQ(bonjour.raop_published_name(), "");
  EXPECT_TRUE(
      log.has("publication lost: _raop._tcp \"A1B2C3D4E5F6@Living Room\": the DNS-SD "
              "daemon stopped answering (error -65537)"));
  // Tried after 1 s, and after 2 s more, when it stands again.
  ASSERT_TRUE(wait_for([&] { return bonjour.raop_state() == 1; }, 8000));
  EXPECT_EQ(fake.calls(), 2);
  EXPECT_EQ(bonjour.raop_published_name(), "A1B2C3D4E5F6@Living Room");
  EXPECT_TRUE(log.has("_raop._tcp is published again: the DNS-SD daemon answers"));
  EXPECT_EQ(heard.load(), 2);

  fake.reset(1000);
  fake.lose_daemon();
  ASSERT_TRUE(wait_for([&] { return bonjour.raop_state() == -1; }));
  bonjour.unregister_raop();
  bonjour.register_raop(sample_record());
  EXPECT_EQ(bonjour.wait_outcome(15000), -1) << "its first attempts fail as any would";
  fake.reset(0);
  EXPECT_TRUE(wait_for([&] { return bonjour.raop_state() == 1; }, 8000))
      << "it went on trying after them";
  bonjour.remove_published_listener(id);
}

}  // namespace
