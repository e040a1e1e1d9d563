// The application object against fake servers, the headless main window and a recording sink.
#include "app/beamdock_object.h"
#include "app/headless_main_window.h"
#include "app/system_helpers.h"

#include "airplay/server/server_base.h"
#include "airplay/server/server_messages.h"
#include "common/platform/util/init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bd_air;

struct fake_log {
  std::mutex lock;
  std::vector<std::string> calls;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(s);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(calls, {});
  }
};

// The names the fake servers' services stand under, and the listener to tell of them.
struct fake_publication {
  std::mutex lock;
  std::string airtunes, airplay;
  std::function<void()> listener;
  void publish(const std::string& raop, const std::string& air) {
    std::function<void()> tell;
    {
      std::lock_guard<std::mutex> hold(lock);
      airtunes = raop;
      airplay = air;
      tell = listener;
    }
    if (tell) tell();
  }
};

class fake_servers : public bd_app_servers {
 public:
  explicit fake_servers(fake_log* log, int fail_at = -1,
                        const std::atomic<size_t>* sessions = nullptr,
                        const std::atomic<bool>* published = nullptr,
                        fake_publication* publication = nullptr)
      : log_(log),
        fail_at_(fail_at),
        sessions_(sessions),
        published_(published),
        publication_(publication) {}
  void create(wdn::thread_wrapper_t*) override { made_ = true; }
  void release() override { made_ = false; }
  bool has(int) const override { return made_; }
  bool start(int i, const char* password, const char* name, const bd_server_init&) override {
    log_->add("start " + std::to_string(i) + " " + (password ? password : "-") + " " +
              (name ? name : ""));
    return i != fail_at_;
  }
  bool stop(int i) override {
    log_->add("stop " + std::to_string(i));
    return true;
  }
  bool change_password(const char* text) override {
    log_->add(std::string("change_password ") + (text && std::strlen(text) == 4 ? "4" : "?"));
    return true;
  }
  void set_screen_res(int a, int b, int c, int d) override {
    log_->add("screen " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) +
              " " + std::to_string(d));
  }
  void clear_airtunes_first_flag() override { log_->add("clear_first"); }
  bool update_bonjour(int i, const char* name) override {
    log_->add("update_bonjour " + std::to_string(i) + " " + name);
    return true;
  }
  bool unregister_bonjour(int i) override {
    log_->add("unregister_bonjour " + std::to_string(i));
    return true;
  }
  bool wait_published(int) override {
    log_->add("wait_published");
    return !published_ || published_->load();
  }
  std::string published_name(int i) override {
    if (!publication_) return {};
    std::lock_guard<std::mutex> hold(publication_->lock);
    return i == k_airplay ? publication_->airplay : publication_->airtunes;
  }
  void set_published_listener(std::function<void()> listener) override {
    if (!publication_) return;
    std::lock_guard<std::mutex> hold(publication_->lock);
    publication_->listener = std::move(listener);
  }
  void close_connections() override { log_->add("close_connections"); }
  void close_rodozev(int kind) override { log_->add("close_rodozev " + std::to_string(kind)); }
  void attach_rodozev_render(Morvia::IVideoInput*, bool attach) override {
    log_->add(std::string("rodozev_render ") + (attach ? "1" : "0"));
  }
  void set_rodozev_password(const char* text) override {
    log_->add(std::string("rodozev_password ") + (text ? text : "-"));
  }
  void set_rodozev_screen(int, int) override {}
  bool protocol_init(Morvia::IVideoInput*, const char16_t*) override {
    log_->add("protocol_init");
    return false;  // no player yet: not an error
  }
  void protocol_destroy(bool destroy_player) override {
    log_->add(std::string("protocol_destroy ") + (destroy_player ? "1" : "0"));
  }
  void protocol_stop_player() override { log_->add("stop_player"); }
  bool protocol_create_player(Morvia::IVideoInput*, const char16_t*) override {
    log_->add("create_player");
    return true;
  }
  size_t protocol_airtunes_count() override { return sessions_ ? sessions_->load() : 0; }

 private:
  fake_log* log_;
  int fail_at_;
  const std::atomic<size_t>* sessions_;
  const std::atomic<bool>* published_;
  fake_publication* publication_;
  bool made_ = false;
};

struct sink_message {
  int32_t code;
  int32_t value;
  std::vector<uint8_t> data;
};

class recording_sink : public if_beamdock_sink {
 public:
  int32_t on_data(const void*, uint32_t) override { return 0; }
  int32_t on_message(int32_t code, int32_t value, const void* data, uint32_t length) override {
    std::lock_guard<std::mutex> hold(lock);
    sink_message m{code, value, {}};
    if (data)
      m.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    messages.push_back(m);
    return code == refuse ? -9999 : 0;
  }
  std::vector<sink_message> take() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(messages, {});
  }
  std::vector<int32_t> codes() {
    std::vector<int32_t> c;
    for (auto& m : take()) c.push_back(m.code);
    return c;
  }
  std::mutex lock;
  std::vector<sink_message> messages;
  int32_t refuse = 0;
};

class AppObject : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wdn::init(), 0);
    window_.create_main_window();
  }
  void TearDown() override {
    if (object_) {
      object_->stop();
      object_->destroy();
      object_->release();
    }
    wdn::uninit();
  }
  void make(int fail_at = -1) {
    object_ =
        create_beamdock_object(std::make_unique<fake_servers>(&log_, fail_at, &airtunes_sessions_,
                                                              &published_, &publication_),
                               &window_);
    ASSERT_NE(object_, nullptr);
    ASSERT_TRUE(object_->create(&sink_));
  }
  bd_server_sink* server_sink() {
    void* face = nullptr;
    EXPECT_EQ(object_->query_interface(k_iid_server_sink, &face), 0);
    object_->release();
    return static_cast<bd_server_sink*>(face);
  }
  bool caps_i32(int32_t code, int32_t v) { return object_->set_caps(code, &v, 4); }
  // The player calls logged since the last look.
  std::vector<std::string> player_calls() {
    std::vector<std::string> calls = log_.take();
    std::erase_if(calls, [](const std::string& c) { return c.find("_player") == c.npos; });
    return calls;
  }

  fake_log log_;
  std::atomic<size_t> airtunes_sessions_{0};  // AirTunes sessions the fake servers report
  std::atomic<bool> published_{true};         // what became of the fake servers' publication
  fake_publication publication_;
  headless_main_window window_;
  recording_sink sink_;
  if_beamdock* object_ = nullptr;
};

TEST_F(AppObject, InterfaceQueriesFollowTheTable) {
  make();
  void* face = nullptr;
  EXPECT_EQ(object_->query_interface(0x12345, &face), -1);
  EXPECT_EQ(face, nullptr);
  ASSERT_EQ(object_->query_interface(k_iid_object, &face), 0);
  EXPECT_EQ(face, object_);
  EXPECT_EQ(object_->release(), 1);
}

TEST_F(AppObject, StartRunsTheServersInOrderAndReportsToTheSink) {
  make();
  std::u16string name = u"Room 5";
  ASSERT_TRUE(object_->set_caps(k_caps_name, name.data(), static_cast<uint32_t>(name.size() * 2)));
  ASSERT_TRUE(object_->start(0));
  const auto calls = log_.take();
  const std::vector<std::string> starts(calls.begin(), calls.begin() + 4);
  EXPECT_EQ(starts, (std::vector<std::string>{"start 0 - Room 5", "start 1 - Room 5",
                                              "start 2 - Room 5", "start 3 - Room 5"}));
  EXPECT_NE(std::find(calls.begin(), calls.end(), "screen 1920 1080 1920 1080"), calls.end());
  const auto messages = sink_.take();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].code, k_sink_window);
  EXPECT_EQ(static_cast<uint64_t>(messages[0].value), window_.get_window());
  EXPECT_EQ(messages[1].code, k_sink_started);
  EXPECT_EQ(messages[1].value, 1);
  EXPECT_EQ(messages[2].code, k_sink_service_info);
  ASSERT_EQ(messages[2].data.size(), sizeof(bd_service_info));
  bd_service_info info;
  std::memcpy(&info, messages[2].data.data(), sizeof info);
  EXPECT_STREQ(info.name, "Room 5");
  EXPECT_EQ(std::strlen(info.passcode), 4u);
  EXPECT_EQ(window_.snapshot().receiver_name, u"Room 5");

  // A second start touches nothing; stop runs once, and a second stop does nothing.
  EXPECT_TRUE(object_->start(0));
  EXPECT_TRUE(log_.take().empty());
  EXPECT_TRUE(object_->stop());
  const auto stops = log_.take();
  for (const char* s : {"stop 0", "stop 1", "stop 2", "stop 3", "close_connections",
                        "close_rodozev 4", "protocol_destroy 1"})
    EXPECT_NE(std::find(stops.begin(), stops.end(), s), stops.end()) << s;
  EXPECT_TRUE(object_->stop());
  EXPECT_TRUE(log_.take().empty());
}

TEST_F(AppObject, AFailedOrRefusedStartStopsTheServersThatStarted) {
  make(/*fail_at=*/2);
  ASSERT_TRUE(caps_i32(k_caps_pass_type, 1));
  ASSERT_TRUE(object_->set_caps(k_caps_passcode, "1234", 5));
  EXPECT_FALSE(object_->start(0));
  const std::string host = bd_app::host_name();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"start 0 1234 " + host, "start 1 1234 " + host,
                                                   "start 2 1234 " + host, "stop 1", "stop 0"}));
  EXPECT_TRUE(sink_.take().empty());
}

TEST_F(AppObject, ARefused770EndsTheStart) {
  make();
  sink_.refuse = k_sink_window;
  EXPECT_FALSE(object_->start(0));
  const auto calls = log_.take();
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("stop", 0) == 0; }),
      4);
  EXPECT_EQ(sink_.codes(), std::vector<int32_t>{k_sink_window});
}

TEST_F(AppObject, CapabilitiesAcceptWhatFitsAndRefuseTheRest) {
  make();
  struct row {
    int32_t code;
    std::vector<uint8_t> data;
    bool null_data;
    bool expected;
  };
  auto i32 = [](int32_t v) {
    std::vector<uint8_t> d(4);
    std::memcpy(d.data(), &v, 4);
    return d;
  };
  auto text = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t) + 1); };
  const row rows[] = {
      {k_caps_passcode, text("1234567"), false, true},
      {k_caps_passcode, text("12345678"), false, false},  // 773 carries 7
      {k_caps_passcode, {}, true, true},                  // no pointer: no passcode
      {k_caps_pass_type, i32(2), false, true},
      {k_caps_pass_type, i32(3), false, false},
      {k_caps_pass_type, i32(-1), false, false},
      {k_caps_pass_type, {1, 0}, false, false},  // short value
      {k_caps_pass_type, {}, true, false},
      {k_caps_name, {}, true, false},
      {k_caps_suppress_passcode_window, i32(1), false, true},
      {k_caps_screen_rect, std::vector<uint8_t>(16, 0), false, true},
      {k_caps_screen_rect, std::vector<uint8_t>(15, 0), false, false},
      {k_caps_theme, i32(33), false, true},
      {k_caps_window_option, i32(1), false, true},
      {k_caps_rodozev_password, text("secret"), false, true},
      {k_caps_rodozev_password, {}, true, false},
      {47, i32(0), false, false},
      {56, i32(0), false, false},
  };
  for (const auto& r : rows) {
    std::vector<uint8_t> exact(r.data);
    EXPECT_EQ(object_->set_caps(r.code, r.null_data ? nullptr : exact.data(),
                                static_cast<uint32_t>(exact.size())),
              r.expected)
        << r.code << " size " << r.data.size();
  }
  const auto calls = log_.take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "screen 0 0 1280 720"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "clear_first"), calls.end());
}

TEST_F(AppObject, ServiceNamesAreCutToSixtyThreeBytesByWholeCharacters) {
  make();
  // 31 two-byte characters (62 bytes) and a three-byte one: the last does not fit.
  std::u16string name(31, u'\u00e9');
  name += u'\u20ac';
  ASSERT_TRUE(object_->set_caps(k_caps_name, name.data(), static_cast<uint32_t>(name.size() * 2)));
  ASSERT_TRUE(object_->start(1));  // no publication: no 773
  ASSERT_TRUE(object_->publish(true));
  bd_service_info info;
  const auto messages = sink_.take();
  ASSERT_EQ(messages.back().code, k_sink_service_info);
  std::memcpy(&info, messages.back().data.data(), sizeof info);
  std::string expected;
  for (int i = 0; i < 31; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(std::string(info.name), expected);
}

// Publication is tried off the servers' worker: publish answers what became of it, and only a
// publication that happened is reported to the sink (773).
TEST_F(AppObject, PublishAnswersWhatBecameOfThePublication) {
  make();
  ASSERT_TRUE(object_->start(1));
  sink_.take();
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "published" : "publication failed");
    log_.take();
    published_ = published;
    EXPECT_EQ(object_->publish(true), published);
    const auto calls = log_.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].rfind("update_bonjour 0 ", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1].rfind("update_bonjour 1 ", 0), 0u) << calls[1];
    EXPECT_EQ(calls[2], "wait_published");
    EXPECT_EQ(sink_.codes(), published ? std::vector<int32_t>{k_sink_service_info}
                                       : std::vector<int32_t>{});
  }
}

// The network may have the name already and show the service under another: the host (773)
// and the window are told that one, whenever it comes, and the AirTunes service takes it too
// unless it stands under it already.
TEST_F(AppObject, TheHostAndTheWindowAreToldTheNameTheNetworkShows) {
  make();
  std::u16string name = u"Room";
  ASSERT_TRUE(object_->set_caps(k_caps_name, name.data(), static_cast<uint32_t>(name.size() * 2)));
  ASSERT_TRUE(object_->start(0));
  auto service_names = [&] {
    std::vector<std::string> names;
    for (const auto& m : sink_.take()) {
      if (m.code != k_sink_service_info || m.data.size() != sizeof(bd_service_info)) continue;
      bd_service_info info;
      std::memcpy(&info, m.data.data(), sizeof info);
      names.push_back(info.name);
    }
    return names;
  };
  EXPECT_EQ(service_names(), std::vector<std::string>{"Room"});
  log_.take();
  // A call the object makes on its worker thread: by its end, what a publication posted there
  // before it has run.
  auto settle = [&] { return object_->set_caps(k_caps_rodozev_password, "link", 5); };
  struct row {
    const char* label;
    const char* airtunes;  // as the network shows them
    const char* airplay;
    bool airtunes_again;  // the AirTunes service is published again under the AirPlay one's name
  };
  const row rows[] = {
      {"the AirPlay service renamed", "0A1B2C3D4E5F@Room", "Room #2", true},
      {"both renamed alike", "0A1B2C3D4E5F@Room #3", "Room #3", false},
      {"an AirTunes name that only ends alike", "0A1B2C3D4E5F@Big Room #4", "Room #4", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    publication_.publish(r.airtunes, r.airplay);
    ASSERT_TRUE(settle());
    EXPECT_EQ(service_names(), std::vector<std::string>{r.airplay});
    const std::u16string shown(r.airplay, r.airplay + std::strlen(r.airplay));
    EXPECT_EQ(window_.snapshot().receiver_name, shown);
    const auto calls = log_.take();
    const bool again = std::find(calls.begin(), calls.end(),
                                 std::string("update_bonjour 0 ") + r.airplay) != calls.end();
    EXPECT_EQ(again, r.airtunes_again);
  }
  // Published under the same name again (a refresh): nothing to tell.
  publication_.publish("0A1B2C3D4E5F@Room #4", "Room #4");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(service_names().empty());

  // A publish after a rename reports the name the network shows; renewed registrations use it.
  ASSERT_TRUE(object_->stop());
  ASSERT_TRUE(object_->start(1));
  publication_.publish("", "Room #5");
  ASSERT_TRUE(settle());
  log_.take();
  sink_.take();
  ASSERT_TRUE(object_->publish(true));
  EXPECT_EQ(service_names(), std::vector<std::string>{"Room #5"});
  EXPECT_EQ(window_.snapshot().receiver_name, u"Room #5");
  ASSERT_TRUE(object_->publish(true));
  const auto calls = log_.take();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "update_bonjour 1 Room #5"), calls.end());
}

TEST_F(AppObject, RenderWindowOperationsNeedTheWholeRecord) {
  make();
  bd_render_window_record r{1, {10, 20, 640, 360}, 0};
  ASSERT_TRUE(object_->operate_render_window(&r, sizeof r));
  EXPECT_NE(r.id, 0);
  auto videos = window_.snapshot().videos;
  ASSERT_EQ(videos.count(r.id), 1u);
  EXPECT_EQ(videos[r.id].rect.width, 640);
  bd_render_window_record move{5, {0, 0, 320, 180}, r.id};
  ASSERT_TRUE(object_->operate_render_window(&move, sizeof move));
  bd_render_window_record attach{2, {}, r.id};
  ASSERT_TRUE(object_->operate_render_window(&attach, sizeof attach));
  videos = window_.snapshot().videos;
  EXPECT_EQ(videos[r.id].rect.width, 320);
  EXPECT_TRUE(videos[r.id].attached);
  // A short record is refused before anything is read past it.
  std::vector<uint8_t> short_record(sizeof(bd_render_window_record) - 1, 0);
  short_record[0] = 4;
  EXPECT_FALSE(object_->operate_render_window(short_record.data(), short_record.size()));
  EXPECT_EQ(window_.snapshot().videos.size(), 1u);
  bd_render_window_record remove{4, {}, r.id};
  ASSERT_TRUE(object_->operate_render_window(&remove, sizeof remove));
  EXPECT_TRUE(window_.snapshot().videos.empty());
}

TEST_F(AppObject, StreamsShowTheWindowAndRenewThePasscodeOnlyForSenders) {
  make();
  ASSERT_TRUE(caps_i32(k_caps_pass_type, 2));
  ASSERT_TRUE(object_->start(1));
  sink_.take();
  log_.take();
  bd_server_sink* s = server_sink();

  s->on_server_message(k_srv_video_data, 0, nullptr, 0);
  auto m = sink_.take();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].code, k_sink_first_activity);
  EXPECT_EQ(m[1].code, k_sink_new_passcode);
  ASSERT_EQ(m[1].data.size(), 5u);
  EXPECT_EQ(m[1].data[4], 0);
  EXPECT_EQ(m[2].code, k_sink_window_shown);
  EXPECT_EQ(m[2].value, 0);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"change_password 4"});
  EXPECT_TRUE(window_.snapshot().visible);

  // show(1) while a stream is shown is refused; the rodozev share keeps the passcode.
  EXPECT_FALSE(object_->show(1));
  s->on_server_message(104, 0, nullptr, 0);
  m = sink_.take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].code, k_sink_window_shown);
  EXPECT_EQ(m[0].value, 1);

  // A sender's close/teardown reports its kind; 112 ends every stream.
  s->on_server_message(107, 2, nullptr, 0);
  m = sink_.take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].code, k_sink_window_closed);
  EXPECT_EQ(m[0].value, 2);
  s->on_server_message(112, 0, nullptr, 0);
  EXPECT_EQ(sink_.codes(), std::vector<int32_t>{k_sink_window_closed});
  EXPECT_EQ(window_.snapshot().render_users, 0);
  // show(0) with nothing shown hides the instructions.
  EXPECT_TRUE(object_->show(0));
  EXPECT_FALSE(window_.snapshot().instructions_visible);
}

TEST_F(AppObject, ThePasscodeChallengeGoesToTheWindowOrTheSink) {
  make();
  bd_server_sink* s = server_sink();
  char text[] = "4321";
  // Pass type 0: the window still gets the text, nothing is shown.
  s->on_server_message(k_srv_challenge, 0, text, 4);
  auto w = window_.snapshot();
  EXPECT_EQ(w.passcode, "4321");
  EXPECT_FALSE(w.passcode_visible);
  ASSERT_TRUE(caps_i32(k_caps_pass_type, 2));
  s->on_server_message(k_srv_challenge, 0, text, 4);
  EXPECT_TRUE(window_.snapshot().passcode_visible);
  EXPECT_TRUE(sink_.take().empty());
  ASSERT_TRUE(caps_i32(k_caps_suppress_passcode_window, 1));
  window_.hide_passcode();
  s->on_server_message(k_srv_challenge, 0, text, 4);
  const auto m = sink_.take();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].code, k_sink_passcode_text);
  EXPECT_EQ(m[0].data, std::vector<uint8_t>({'4', '3', '2', '1', 0}));
  EXPECT_FALSE(window_.snapshot().passcode_visible);
  // 119 reads the pass type back.
  int32_t mode = -1;
  s->on_server_message(k_srv_password_mode, 0, &mode, 4);
  EXPECT_EQ(mode, 2);
}

// Standalone (created without a sink) nobody will give the link a password: the object sets
// a random one before anything starts, so no local process is welcomed without it. A meeting
// client (with a sink) gives its own.
TEST_F(AppObject, StandaloneLinkGetsARandomPassword) {
  object_ = create_beamdock_object(std::make_unique<fake_servers>(&log_), &window_);
  ASSERT_NE(object_, nullptr);
  ASSERT_TRUE(object_->create(nullptr));
  ASSERT_TRUE(object_->start(0));
  const auto calls = log_.take();
  ASSERT_FALSE(calls.empty());
  const std::string first = calls.front();
  ASSERT_EQ(first.rfind("rodozev_password ", 0), 0u) << first;
  const std::string pw = first.substr(17);
  EXPECT_EQ(pw.size(), 32u);
  EXPECT_EQ(pw.find_first_not_of("0123456789abcdef"), std::string::npos) << pw;
  EXPECT_NE(make_link_password(), pw);
  object_->stop();
  object_->destroy();
  object_->release();
  object_ = create_beamdock_object(std::make_unique<fake_servers>(&log_), &window_);
  ASSERT_TRUE(object_->create(&sink_));
  for (const auto& c : log_.take()) EXPECT_EQ(c.rfind("rodozev_password", 0), std::string::npos);
}

// Headless there is no window to draw in; a session's end and the link's share must still leave
// a player open for the next session, as the start does. A device that takes an AirTunes session
// over keeps its own engine and the player: only the link's share gives way.
TEST_F(AppObject, HeadlessSessionEndsAndTakeoversLeaveAPlayerOpen) {
  make();
  ASSERT_EQ(window_.get_main_render(), nullptr);
  ASSERT_TRUE(object_->start(1));
  log_.take();
  bd_server_sink* s = server_sink();
  struct step {
    unsigned code;
    int type;
    std::vector<std::string> calls;
  };
  const step steps[] = {
      {k_srv_airtune_closed, 0, {"stop_player", "create_player"}},
      {k_srv_airplay_closed, 0, {"stop_player", "create_player"}},
      {k_srv_new_connection, 1, {}},
      {k_srv_new_connection, 2, {}},
      {k_srv_new_connection, 3, {"protocol_destroy 0", "protocol_init"}},
  };
  for (const step& t : steps) {
    s->on_server_message(t.code, t.type, nullptr, 0);
    // Closing the connections is posted to the worker and may come at any time.
    std::vector<std::string> calls = log_.take();
    std::erase(calls, "close_connections");
    std::erase(calls, "close_rodozev 1");
    EXPECT_EQ(calls, t.calls) << t.code << " " << t.type;
  }
}

// The player and its photo cache belong to a running photo session: an AirTunes connection's
// end leaves them, the photo session's own end (110) restarts the player.
TEST_F(AppObject, APhotoSessionKeepsThePlayerUntilItsOwnEnd) {
  make();
  ASSERT_TRUE(object_->start(1));
  bd_server_sink* s = server_sink();
  const std::vector<std::string> restart = {"stop_player", "create_player"}, none;
  player_calls();
  s->on_server_message(k_srv_airplay_started, 0, nullptr, 0);
  s->on_server_message(k_srv_airtune_closed, 0, nullptr, 0);
  EXPECT_EQ(player_calls(), none);
  s->on_server_message(k_srv_airplay_closed, 0, nullptr, 0);
  EXPECT_EQ(player_calls(), restart);
  s->on_server_message(k_srv_airtune_closed, 0, nullptr, 0);
  EXPECT_EQ(player_calls(), restart);
}

// An AirTunes session that ended after a newer one began (the newer one took over) leaves the
// player to the newer one, which has opened it for its own stream; with none running it restarts.
TEST_F(AppObject, AnEndedSessionLeavesThePlayerToANewerOne) {
  make();
  ASSERT_TRUE(object_->start(1));
  bd_server_sink* s = server_sink();
  player_calls();
  airtunes_sessions_ = 1;
  s->on_server_message(k_srv_airtune_closed, 0, nullptr, 0);
  EXPECT_EQ(player_calls(), std::vector<std::string>{});
  airtunes_sessions_ = 0;
  s->on_server_message(k_srv_airtune_closed, 0, nullptr, 0);
  EXPECT_EQ(player_calls(), (std::vector<std::string>{"stop_player", "create_player"}));
}

// Wrong answers against the code in force (114) make a one-time code anew; a fixed code stays.
TEST_F(AppObject, WrongAnswersRenewOnlyAOneTimeCode) {
  for (const int32_t pass_type : {1, 2}) {
    SCOPED_TRACE(pass_type);
    make();
    ASSERT_TRUE(caps_i32(k_caps_pass_type, pass_type));
    ASSERT_TRUE(object_->start(1));
    sink_.take();
    log_.take();
    server_sink()->on_server_message(k_srv_wrong_answers, 0, nullptr, 0);
    if (pass_type == 2) {
      EXPECT_EQ(log_.take(), std::vector<std::string>{"change_password 4"});
      EXPECT_EQ(sink_.codes(), std::vector<int32_t>{k_sink_new_passcode});
    } else {
      EXPECT_TRUE(log_.take().empty());
      EXPECT_TRUE(sink_.codes().empty());
    }
    object_->stop();
    object_->destroy();
    object_->release();
    object_ = nullptr;
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// What each open descriptor is, for a failure's message.
std::string descriptor_list() {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e, ec).string() +
           "\n";
  return out;
}

TEST_F(AppObject, CreateAndDestroyLeaveNoDescriptorsBehind) {
  // As the RPC server does: each context made and ended on a plain thread of its own.
  auto cycle = [this] {
    std::thread([this] {
      if_beamdock* object = create_beamdock_object(std::make_unique<fake_servers>(&log_), &window_);
      ASSERT_NE(object, nullptr);
      ASSERT_TRUE(object->create(&sink_));
      object->destroy();
      object->release();
    }).join();
  };
  cycle();
  const size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) cycle();
  // A context's last threads may still be closing theirs as the cycle returns: it settles.
  for (int wait = 0; wait < 100 && open_descriptors() > before + 2; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(open_descriptors(), before + 2) << descriptor_list();
}

TEST(Passcode, FourDigitsSpreadOverTheWholeRange) {
  int first_digit[10] = {};
  for (int i = 0; i < 4000; ++i) {
    char code[5];
    make_passcode(code);
    ASSERT_EQ(std::strlen(code), 4u);
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(code[k] >= '0' && code[k] <= '9');
    ++first_digit[code[0] - '0'];
  }
  // Each leading digit expects 400; a modulo bias or a clock seed would skew this far.
  for (int d = 0; d < 10; ++d) EXPECT_GT(first_digit[d], 280) << d;
}

}  // namespace
