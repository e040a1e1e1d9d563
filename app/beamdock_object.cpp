#include "app/beamdock_object.h"

#include "app/app_log.h"
#include "app/system_helpers.h"

#include "airplay/server/server_base.h"
#include "airplay/server/server_messages.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"
#include "net/net_msg.h"

#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>

using namespace bd_air;

namespace {

// Orders show, set_caps 48, the Bonjour calls and the end of every server message, across
// every application object of the process.
std::mutex& process_lock() {
  static std::mutex lock;
  return lock;
}

enum : int { k_timer_bonjour = 1, k_timer_unused = 2 };
constexpr uint32_t k_bonjour_refresh_ms = 120000;
// The longest publish waits for the registrations' outcome. A failing registration is tried 50
// times 100 ms apart, so its outcome comes after about 5 s; the rest is room for calls to a DNS-SD
// daemon that is slow to answer.
constexpr int k_publish_wait_ms = 10000;

// Server message codes this object acts on beside those the servers name.
enum : unsigned {
  k_srv_caption = 100,
  k_srv_close_all = 112,
};

// Holds a reference to the object for a posted message, dropped with the message.
template <class T>
struct ref_hold {
  explicit ref_hold(T* p) : p(p) { p->add_ref(); }
  ref_hold(ref_hold&& o) noexcept : p(o.p) { o.p = nullptr; }
  ref_hold(const ref_hold&) = delete;
  ~ref_hold() {
    if (p) p->release();
  }
  T* p;
};

class if_beamdock_impl : public if_beamdock, public bd_server_sink, public wdn::timer_sink_it {
 public:
  if_beamdock_impl(std::unique_ptr<bd_app_servers> servers, if_main_window* window)
      : servers_(std::move(servers)), window_(window) {}

  int32_t add_ref() override { return refs_.fetch_add(1) + 1; }
  int32_t release() override {
    const int32_t n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }
  int32_t query_interface(uint32_t id, void** out) override {
    if (!out) return -1;
    if (id == k_iid_object || id == k_iid_beamdock)
      *out = static_cast<if_beamdock*>(this);
    else if (id == k_iid_server_sink)
      *out = static_cast<bd_server_sink*>(this);
    else
      return -1;
    add_ref();
    return 0;
  }

  bool create(if_beamdock_sink* sink) override;
  bool destroy() override;
  bool start(uint32_t flags) override;
  bool stop() override;
  bool publish(bool on) override;
  bool show(int32_t flag) override;
  bool operate_render_window(void* record, size_t length) override;
  bool set_caps(int32_t code, const void* data, uint32_t length) override;

  void on_server_message(unsigned code, int value, void* data, int length) override;
  void on_timer(wdn::timer_it* timer) override;

 private:
  ~if_beamdock_impl() override;

  bool on_worker() const { return worker_ && worker_->thread_id() == wdn::current_thread_id(); }
  // Runs f on the worker: at once when already there, else posted (the caller does not wait).
  template <class F>
  void run_or_post(F f, bool always_post = false);
  // Runs f on the worker and waits for it.
  template <class F>
  void run_and_wait(F f);

  void schedule_timer(uint32_t ms, int which);
  void remove_timer();
  void uninit_protocol();
  void close_connections();
  void close_rodozev_connections(int kind);
  // Closes the player and opens it again for the next session, with the main window's render,
  // or none when headless (as at the start).
  void restart_player();

  int32_t send_sink(int32_t code, int32_t value, const void* data = nullptr, uint32_t length = 0);
  bool register_bonjour(bool on);
  void restart_bonjour();
  // Worker thread: takes the name the network shows the AirPlay service under as the service
  // name, when the network had the one asked for; the AirTunes service is published under it too.
  // True when the name changed.
  bool adopt_published_name();
  void send_service_info();
  void change_password();
  void close_with(int kind, int value, bool restart);
  void window_shown(unsigned code);
  void window_closed(int value);
  bool stop_started(int count);
  std::string passcode();
  void set_name(const std::u16string& name);

  std::atomic<int32_t> refs_{0};
  std::unique_ptr<bd_app_servers> servers_;
  if_main_window* window_;
  wdn::thread_wrapper_t* worker_ = nullptr;
  bool servers_made_ = false;
  std::atomic<if_beamdock_sink*> sink_{nullptr};

  bd_server_init init_;
  bd_service_info info_{};
  wdn::timer_elem_t timer_bonjour_{k_timer_bonjour};
  wdn::timer_elem_t timer_unused_{k_timer_unused};

  std::atomic<int> pass_type_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> first_activity_{false};
  std::atomic<bool> hidden_by_client_{true};
  std::atomic<bool> sharing_shown_{false};
  std::atomic<bool> suppress_passcode_window_{false};
  std::atomic<bool> published_{true};
  // A photo, slideshow or play session on the AirPlay port runs (102 until its close, 110):
  // the player and its photo cache are that session's until it ends.
  std::atomic<bool> photo_session_{false};

  std::mutex state_lock_;  // guards passcode_ and info_
  char passcode_[16] = {};
  // Guarded by process_lock().
  std::u16string name16_;
  std::string name8_;
};

template <class F>
void if_beamdock_impl::run_or_post(F f, bool always_post) {
  if (!worker_) return;
  if (!always_post && on_worker()) {
    f();
    return;
  }
  auto* m = wdn::make_msg(0, [f = std::move(f), hold = ref_hold<if_beamdock_impl>(this)] { f(); });
  if (worker_->post_to_queue(m) != 0) m->release();  // dropped, as a request that cannot be posted
}

template <class F>
void if_beamdock_impl::run_and_wait(F f) {
  if (!worker_) return;
  if (on_worker()) {
    f();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  auto* m = wdn::make_msg(0, [&] {
    f();
    done.set_value();
  });
  if (worker_->post_to_queue(m) != 0) {
    m->release();
    return;
  }
  future.wait();
}

if_beamdock_impl::~if_beamdock_impl() { std::memset(passcode_, 0, sizeof passcode_); }

std::string if_beamdock_impl::passcode() {
  std::lock_guard<std::mutex> hold(state_lock_);
  return passcode_;
}

void if_beamdock_impl::set_name(const std::u16string& name) {
  // At most 63 UTF-16 characters, then at most 63 UTF-8 bytes, cut by whole characters.
  std::u16string wide = name.substr(0, 63);
  std::string utf8 = bd_app::cut_utf8(bd_app::utf16_to_utf8(wide.data(), wide.size()), 63);
  std::lock_guard<std::mutex> hold(process_lock());
  name16_ = bd_app::utf8_to_utf16(utf8);
  name8_ = utf8;
}

int32_t if_beamdock_impl::send_sink(int32_t code, int32_t value, const void* data,
                                    uint32_t length) {
  if_beamdock_sink* sink = sink_.load();
  if (!sink) return 0;
  return sink->on_message(code, value, data, length);
}

bool if_beamdock_impl::create(if_beamdock_sink* sink) {
  wdn::thread_mgr_t* mgr = wdn::thread_mgr_t::instance_if_any();
  if (!mgr) return true;
  mgr->set_long_wait();
  if (!worker_) {
    worker_ = mgr->create_thread(1024, 0x1000002, 8192, true, nullptr, wdn::all_channels);
    if (!worker_) return false;
    run_and_wait([&] { servers_->create(worker_); });
    servers_made_ = true;
    // The window and the host are told the name senders see.
    servers_->set_published_listener([this] {
      run_or_post(
          [this] {
            if (!adopt_published_name()) return;
            {
              std::lock_guard<std::mutex> hold(process_lock());
              window_->set_receiver_name(name16_.c_str(), static_cast<int>(name16_.size()));
            }
            if (published_.load()) send_service_info();
          },
          true);
    });
  }
  if (!sink) {
    // Standalone: no meeting client will give the link a password, and with none the link
    // welcomes any local process. One nobody knows keeps it shut.
    const std::string link = make_link_password();
    if (link.empty()) return false;
    run_and_wait([&] { servers_->set_rodozev_password(link.c_str()); });
  }
  sink_.store(sink);
  char code[5];
  make_passcode(code);
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    std::memcpy(passcode_, code, sizeof code);
  }
  std::memset(code, 0, sizeof code);
  set_name(bd_app::utf8_to_utf16(bd_app::host_name()));
  return true;
}

bool if_beamdock_impl::destroy() {
  if (servers_made_) servers_->set_published_listener(nullptr);
  if (worker_) {
    run_and_wait([&] {
      timer_bonjour_.cancel();
      timer_unused_.cancel();
      timer_bonjour_.unbind();
      timer_unused_.unbind();
      servers_->release();
    });
    worker_->stop();
    worker_ = nullptr;
  }
  servers_made_ = false;
  sink_.store(nullptr);
  std::lock_guard<std::mutex> hold(state_lock_);
  std::memset(passcode_, 0, sizeof passcode_);
  return true;
}

bool if_beamdock_impl::stop_started(int count) {
  // A start that fails part-way stops the servers it had started.
  bool ok = true;
  run_and_wait([&] {
    for (int i = count - 1; i >= 0; --i) ok = servers_->stop(i) && ok;
  });
  return ok;
}

bool if_beamdock_impl::start(uint32_t flags) {
  if (started_.load()) {
    bd_log("call another start: %d", 1);
    return true;
  }
  if (!servers_made_ || !servers_->has(k_airtunes) || !servers_->has(k_airplay) ||
      !servers_->has(k_mirror) || !servers_->has(k_rodozev))
    return false;
  const int pass_type = pass_type_.load();
  const std::string code = passcode();
  if (pass_type > 0) window_->set_passcode(code.c_str(), static_cast<int>(code.size()));
  const char* password = pass_type > 0 && !code.empty() ? code.c_str() : nullptr;

  init_ = bd_server_init{};
  init_.flags = flags;
  init_.video_input = window_->get_main_render();
  init_.sink = this;
  const std::u16string cache = bd_app::utf8_to_utf16(bd_app::get_cache_folder());
  if (cache.size() < 260) std::memcpy(init_.cache_folder, cache.data(), cache.size() * 2);
  std::string name;
  {
    std::lock_guard<std::mutex> hold(process_lock());
    name = name8_;
  }

  int started = 0;
  bool ok = true;
  run_and_wait([&] {
    for (int i = k_airtunes; i <= k_rodozev && ok; ++i) {
      ok = servers_->start(i, password, name.c_str(), init_);
      if (ok) ++started;
    }
  });
  if (ok && send_sink(k_sink_window, static_cast<int32_t>(window_->get_window())) == k_sink_refused)
    ok = false;
  if (!ok) {
    bd_log("start failed after %d servers", started);
    stop_started(started);
    return false;
  }
  started_.store(true);

  char network[128] = {};
  bd_app::get_wifi_network_name(network, 64);
  window_->set_network_name(network, static_cast<int>(std::strlen(network)));
  {
    std::lock_guard<std::mutex> hold(process_lock());
    window_->set_receiver_name(name16_.c_str(), static_cast<int>(name16_.size()));
  }
  window_->load_theme();
  window_->fit_to_instructions();
  schedule_timer(k_bonjour_refresh_ms, k_timer_bonjour);

  run_and_wait([&] { servers_->protocol_init(init_.video_input, init_.cache_folder); });
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    std::memcpy(info_.network, network, sizeof info_.network);
  }

  int width = 0, height = 0;
  bd_app::get_monitor_size(&width, &height);
  bd_app::cap_screen_size(&width, &height);
  run_and_wait([&] {
    servers_->set_screen_res(width, height, width, height);
    servers_->set_rodozev_screen(width, height);
  });

  send_sink(k_sink_started, 1);
  if (flags & bd_server_init::k_no_publish) {
    published_.store(false);
  } else {
    send_service_info();
    published_.store(true);
  }
  return true;
}

bool if_beamdock_impl::stop() {
  bd_log("impl call stop: %d", started_.load() ? 1 : 0);
  if (!servers_made_) return false;
  if (!started_.load()) {
    bd_log("call another stop: %d", 0);
    return true;
  }
  // All on the worker and waited for: when stop returns, the ports are given back.
  run_and_wait([&] {
    remove_timer();
    close_connections();
    close_rodozev_connections(4);
    for (int i = k_airtunes; i <= k_rodozev; ++i) servers_->stop(i);
    uninit_protocol();
  });
  started_.store(false);
  if (window_->is_window()) {
    if (window_->is_visible()) window_->show_ui_window(k_ui_main_window, false);
    window_->show_ui_window(k_ui_instruction_window, false);
    on_server_message(k_srv_close_all, 0, nullptr, 0);
  }
  return true;
}

bool if_beamdock_impl::register_bonjour(bool on) {
  if (!servers_made_) return false;
  bool ok = true;
  run_and_wait([&] {
    if (!servers_->has(k_airtunes) || !servers_->has(k_airplay)) {
      ok = false;
      return;
    }
    std::lock_guard<std::mutex> hold(process_lock());
    if (on) {
      ok = servers_->update_bonjour(k_airtunes, name8_.c_str()) &&
           servers_->update_bonjour(k_airplay, name8_.c_str());
    } else {
      servers_->unregister_bonjour(k_airtunes);
      servers_->unregister_bonjour(k_airplay);
    }
  });
  bd_log("register bonjour service: %d, %d", on ? 1 : 0, ok ? 1 : 0);
  return ok;
}

void if_beamdock_impl::restart_bonjour() {
  if (!published_.load()) return;
  register_bonjour(false);
  register_bonjour(true);
}

bool if_beamdock_impl::adopt_published_name() {
  const std::string shown = servers_->published_name(k_airplay);
  {
    std::lock_guard<std::mutex> hold(process_lock());
    if (shown.empty() || shown == name8_) return false;
    bd_log("the network shows the service as \"%s\", not \"%s\"", shown.c_str(), name8_.c_str());
    name8_ = shown;
    name16_ = bd_app::utf8_to_utf16(shown);
  }
  const std::string raop = servers_->published_name(k_airtunes);
  if (raop.size() <= shown.size() ||
      raop.compare(raop.size() - shown.size() - 1, std::string::npos, "@" + shown) != 0)
    servers_->update_bonjour(k_airtunes, shown.c_str());
  return true;
}

bool if_beamdock_impl::publish(bool on) {
  const bool ok = register_bonjour(on);
  if (!ok) return false;
  if (on) {
    // The answer is what became of the registrations, not that they were asked for.
    if (!servers_->wait_published(k_publish_wait_ms)) {
      bd_log("publish: the services were not published");
      return false;
    }
    run_and_wait([this] { adopt_published_name(); });
    if (!published_.load()) schedule_timer(k_bonjour_refresh_ms, k_timer_bonjour);
    {
      std::lock_guard<std::mutex> hold(process_lock());
      window_->set_receiver_name(name16_.c_str(), static_cast<int>(name16_.size()));
    }
    send_service_info();
    published_.store(true);
  } else {
    remove_timer();
    published_.store(false);
  }
  return true;
}

bool if_beamdock_impl::show(int32_t flag) {
  std::unique_lock<std::mutex> hold(process_lock());
  hidden_by_client_.store(flag == 0);
  if (sharing_shown_.load()) {
    if (flag != 0) return false;
    hold.unlock();
    close_connections();
    close_rodozev_connections(3);
    return true;
  }
  hold.unlock();
  window_->hide_passcode();
  return window_->show_ui_window(k_ui_instruction_window, flag != 0);
}

bool if_beamdock_impl::operate_render_window(void* data, size_t length) {
  // The whole record must be there.
  if (!data || length < sizeof(bd_render_window_record)) return false;
  bd_render_window_record r;
  std::memcpy(&r, data, sizeof r);
  switch (r.operation) {
    case 1:
      r.id = window_->add_video_window(&r.rect);
      std::memcpy(data, &r, sizeof r);
      break;
    case 2:
      window_->attach_video_window(r.id, true);
      if (servers_made_)
        run_and_wait(
            [&] { servers_->attach_rodozev_render(window_->get_video_window_render(r.id), true); });
      if (sharing_shown_.load()) window_->show_video_window(r.id, true);
      break;
    case 3:
      window_->show_video_window(r.id, false);
      if (servers_made_)
        run_and_wait([&] {
          servers_->attach_rodozev_render(window_->get_video_window_render(r.id), false);
        });
      window_->attach_video_window(r.id, false);
      break;
    case 4:
      // Off the rodozev tee before the window and its frame sink go.
      if (servers_made_ && r.id != 0)
        run_and_wait([&] {
          servers_->attach_rodozev_render(window_->get_video_window_render(r.id), false);
        });
      window_->remove_video_window(r.id);
      break;
    case 5:
      window_->move_video_window(r.id, &r.rect);
      break;
    default:
      break;
  }
  return true;
}

bool if_beamdock_impl::set_caps(int32_t code, const void* data, uint32_t length) {
  bool result = false;
  auto read_i32 = [&](int32_t* out) {
    if (!data || length < 4) return false;
    std::memcpy(out, data, 4);
    return true;
  };
  int32_t v = 0;
  switch (code) {
    case k_caps_name:
      if (data) {
        std::u16string wide(length / 2, u'\0');
        std::memcpy(wide.data(), data, wide.size() * 2);
        set_name(wide.substr(0, std::char_traits<char16_t>::length(wide.c_str())));
        result = true;
      }
      break;
    case k_caps_passcode: {
      const char* text = static_cast<const char*>(data);
      const size_t n = text ? strnlen(text, length) : 0;
      // The passcode must fit the 7 characters that 773 carries: a longer one is refused.
      if (n <= k_max_passcode) {
        std::lock_guard<std::mutex> hold(state_lock_);
        std::memset(passcode_, 0, sizeof passcode_);
        if (n) std::memcpy(passcode_, text, n);
        result = true;
      }
      break;
    }
    case k_caps_pass_type:
      if (read_i32(&v) && v >= 0 && v <= 2) {
        pass_type_.store(v);
        result = true;
      }
      break;
    case k_caps_suppress_passcode_window:
      if (read_i32(&v)) {
        if (v) suppress_passcode_window_.store(true);
        result = true;
      }
      break;
    case k_caps_screen_rect:
      if (data && length >= sizeof(bd_rect)) {
        bd_rect r;
        std::memcpy(&r, data, sizeof r);
        result = window_->set_screen_rect(&r);
      }
      break;
    case k_caps_theme:
      if (read_i32(&v)) {
        result = window_->set_window_option(code, v);
        if (v == 33 && servers_made_)
          run_and_wait([&] {
            servers_->clear_airtunes_first_flag();
            servers_->set_screen_res(0, 0, 1280, 720);
          });
      }
      break;
    case k_caps_window_option:
      if (read_i32(&v)) result = window_->set_window_option(code, v);
      break;
    case k_caps_rodozev_password:
      if (data && servers_made_) {
        const std::string text(static_cast<const char*>(data),
                               strnlen(static_cast<const char*>(data), length));
        run_and_wait([&] { servers_->set_rodozev_password(text.c_str()); });
        result = true;
      }
      break;
    default:
      break;
  }
  bd_log("set beamdock caps: %d, %d", code, result ? 1 : 0);
  return result;
}

void if_beamdock_impl::send_service_info() {
  bd_service_info info;
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    std::memcpy(info.network, info_.network, sizeof info.network);
    std::memset(info.passcode, 0, sizeof info.passcode);
    std::memcpy(info.passcode, passcode_, strnlen(passcode_, k_max_passcode));
  }
  std::memset(info.name, 0, sizeof info.name);
  {
    std::lock_guard<std::mutex> hold(process_lock());
    std::memcpy(info.name, name8_.data(), name8_.size() < 127 ? name8_.size() : 127);
  }
  send_sink(k_sink_service_info, 0, &info, sizeof info);
  std::memset(info.passcode, 0, sizeof info.passcode);
}

void if_beamdock_impl::change_password() {
  if (pass_type_.load() != 2 || !servers_->has(k_airtunes)) return;
  char code[5];
  make_passcode(code);
  {
    std::lock_guard<std::mutex> hold(state_lock_);
    std::memset(passcode_, 0, sizeof passcode_);
    std::memcpy(passcode_, code, sizeof code);
  }
  window_->set_passcode(code, 4);
  servers_->change_password(code);
  bd_log("change password: (set)");
  send_sink(k_sink_new_passcode, 0, code, 5);
  std::memset(code, 0, sizeof code);
}

// --- worker requests ---

void if_beamdock_impl::schedule_timer(uint32_t ms, int which) {
  run_or_post(
      [this, ms, which] {
        wdn::timer_elem_t& t = which == k_timer_bonjour ? timer_bonjour_ : timer_unused_;
        t.schedule(this, ms, 0, true);
      },
      true);
}

void if_beamdock_impl::remove_timer() {
  run_or_post([this] {
    timer_bonjour_.cancel();
    timer_unused_.cancel();
  });
}

void if_beamdock_impl::uninit_protocol() {
  run_or_post([this] { servers_->protocol_destroy(true); });
}

void if_beamdock_impl::close_connections() {
  run_or_post([this] { servers_->close_connections(); });
}

void if_beamdock_impl::close_rodozev_connections(int kind) {
  run_or_post([this, kind] { servers_->close_rodozev(kind); });
}

void if_beamdock_impl::restart_player() {
  servers_->protocol_stop_player();
  servers_->protocol_create_player(window_->get_main_render(), init_.cache_folder);
}

void if_beamdock_impl::on_timer(wdn::timer_it* timer) {
  if (timer && timer->id() == k_timer_bonjour) {
    restart_bonjour();
    bd_log("register bonjour service in timer.");
  }
}

// --- server messages (worker thread) ---

void if_beamdock_impl::close_with(int kind, int value, bool restart) {
  if (hidden_by_client_.load() && window_->is_single_render(kind))
    window_->show_ui_window(k_ui_main_window, false);
  if (window_->show_render(false, kind)) window_closed(value);
  if (restart) restart_bonjour();
}

void if_beamdock_impl::window_shown(unsigned code) {
  std::lock_guard<std::mutex> hold(process_lock());
  window_->hide_passcode();
  window_->show_ui_window(k_ui_main_window, true);
  window_->show_video_window(0, true);
  sharing_shown_.store(true);
  if (code != k_srv_rodozev_share) change_password();
  send_sink(k_sink_window_shown, code == k_srv_rodozev_share ? 1 : 0);
}

void if_beamdock_impl::window_closed(int value) {
  std::lock_guard<std::mutex> hold(process_lock());
  if (!hidden_by_client_.load()) window_->show_ui_window(k_ui_instruction_window, true);
  window_->show_video_window(0, false);
  sharing_shown_.store(false);
  send_sink(k_sink_window_closed, value);
}

void if_beamdock_impl::on_server_message(unsigned code, int type, void* data, int length) {
  switch (code) {
    case k_srv_caption:
      window_->set_sender_caption(static_cast<const char16_t*>(data), length != 0);
      break;
    case k_srv_audio_data:
    case k_srv_airplay_started:
    case k_srv_video_data:
    case k_srv_rodozev_share:
      if (code == k_srv_airplay_started) photo_session_.store(true);
      if (window_->show_render(true, static_cast<int>(code - k_srv_audio_data))) {
        if (!first_activity_.exchange(true)) send_sink(k_sink_first_activity, 0);
        window_shown(code);
      }
      break;
    case k_srv_teardown_audio:
      close_with(4, 0, true);
      break;
    case k_srv_teardown_video:
    case k_srv_mirror_closed:
      close_with(6, 0, true);
      break;
    case k_srv_close_teardown:
    case k_srv_rodozev_closed: {
      const int value = type == 1 ? 1 : type == 2 ? 2 : 0;
      bd_log("as server close/teardown: %u, %d, %d", code, type, value);
      close_with(7, value, false);
      break;
    }
    case k_srv_airtune_closed:
      // A photo session that still runs keeps the player and its cache; its own end restarts it.
      // A session that has begun since (it took over from this one) has opened the player for
      // its own stream already: opened anew for pictures only, it would lose its sound.
      if (!photo_session_.load() && servers_->protocol_airtunes_count() == 0) restart_player();
      close_with(4, 0, true);
      break;
    case k_srv_airplay_closed:
      // Sent when the photo session's own connection closes. The player keeps its last picture
      // (in its video source, sized as the photo was) until another comes: unless an AirTunes
      // session still plays through it, it starts anew, so what the session's pictures took
      // goes with the session.
      photo_session_.store(false);
      if (servers_->protocol_airtunes_count() == 0) restart_player();
      close_with(5, 0, true);
      break;
    case k_srv_wrong_answers:
      // A code shown for one sender is made anew (fixed codes stay).
      change_password();
      break;
    case k_srv_close_all:
      if (window_->show_render(false, k_close_all)) window_closed(0);
      break;
    case k_srv_new_connection:
      // 1 and 2: a device started an AirTunes session (2: in place of another device's, which
      // the server has ended itself, keeping the new one's connection); the shared screen of the
      // link gives way to it. 3: the link's share starts and the senders give way.
      if (type == 1 || type == 2) {
        close_rodozev_connections(1);
      } else if (type == 3) {
        close_connections();
        servers_->protocol_destroy(false);
        servers_->protocol_init(window_->get_main_render(), init_.cache_folder);
      }
      break;
    case k_srv_song_info:
      if (data) {
        const auto* texts = static_cast<const char* const*>(data);
        song_info s{texts[0], texts[1], texts[2]};
        window_->set_song_info(&s);
      }
      break;
    case k_srv_show_text:
      if (data) {
        const char* text = static_cast<const char*>(data);
        const std::u16string wide =
            bd_app::utf8_to_utf16(std::string(text, strnlen(text, k_show_text_size)));
        window_->show_message(wide.c_str(), type);
      }
      break;
    case k_srv_challenge:
      if (data && length >= 0) {
        const char* text = static_cast<const char*>(data);
        if (pass_type_.load() == 2) {
          if (suppress_passcode_window_.load() && sink_.load())
            send_sink(k_sink_passcode_text, 0, text, static_cast<uint32_t>(length) + 1);
          else
            window_->show_passcode(text, length);
        }
        window_->set_passcode(text, length);
      }
      break;
    case k_srv_password_mode:
      if (data) {
        const int32_t mode = pass_type_.load();
        std::memcpy(data, &mode, sizeof mode);
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::string make_link_password() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1 && ::getrandom(raw, sizeof raw, 0) != sizeof raw) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void make_passcode(char out[5]) {
  // 60000 is the largest multiple of 10000 below 65536: values above it are drawn again.
  uint16_t v = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1 &&
        ::getrandom(&v, sizeof v, 0) != sizeof v)
      v = 0xFFFF;
  } while (v >= 60000);
  v %= 10000;
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out[4] = 0;
}

if_beamdock* create_beamdock_object(std::unique_ptr<bd_app_servers> servers,
                                    if_main_window* window) {
  auto* impl = new if_beamdock_impl(std::move(servers), window);
  void* face = nullptr;
  if (impl->query_interface(k_iid_beamdock, &face) != 0) {
    impl->add_ref();
    impl->release();
    return nullptr;
  }
  return static_cast<if_beamdock*>(face);
}

if_beamdock* create_beamdock_object() {
  return create_beamdock_object(make_air_servers(), main_window());
}
