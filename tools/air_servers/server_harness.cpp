/*
 * Runs three servers inside the calling process on one worker thread and records what they report.
 * start() brings up the runtime, the worker and the player factory, then creates and starts the
 * servers on the worker through run(), which posts a closure and blocks until it has run. Reports
 * come back through on_server_message(), which stores them under lock_ and wakes wait_for().
 * stop() undoes these steps on the way down. The player pointer, the log file and the factory are
 * process-wide, so two harnesses must not run at the same time.
 */
#include "tools/air_servers/server_harness.h"
#include "airplay/pairing/passcode_guard.h"

#include "net/net_msg.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/init.h"

#include "airplay/log/air_log.h"
#include "player/h/player_log.h"

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

namespace bd_air::test {

namespace {

ns_liveplay::liveplay_it* g_player = nullptr;

// Hands out the same harness-owned object on every call, so opens and pushes from successive
// sessions collect in one place.
int create_player(ns_liveplay::liveplay_it** out) {
  *out = g_player;
  return g_player ? 0 : ns_liveplay::k_err_no_memory;
}

// Nothing to free: the player is a member of the harness, not a heap object.
void destroy_player(ns_liveplay::liveplay_it*) {}

// The log file of options::log_path; lines come from the servers' and the players' threads.
std::mutex g_log_lock;
std::FILE* g_log = nullptr;
std::chrono::steady_clock::time_point g_log_start;

void log_to_file(const char* line) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (!g_log) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - g_log_start)
                      .count();
  size_t n = std::strlen(line);
  while (n > 0 && line[n - 1] == '\n') --n;
  // Seconds are padded to eight columns: 12345 ms prints as "      12.345".
  std::fprintf(g_log, "%8lld.%03lld %.*s\n", static_cast<long long>(ms / 1000),
               static_cast<long long>(ms % 1000), static_cast<int>(n), line);
  std::fflush(g_log);
}

void open_log(const std::string& path) {
  {
    std::lock_guard<std::mutex> hold(g_log_lock);
    // "a" keeps the lines of earlier runs; "e" closes the descriptor on exec, so child processes
    // do not inherit the file.
    g_log = std::fopen(path.c_str(), "ae");
    g_log_start = std::chrono::steady_clock::now();
    if (!g_log) return;
  }
  bd_air::set_air_log_sink([](bd_air::log_level, const char* line, void*) { log_to_file(line); },
                           nullptr);
  ns_liveplay::set_player_log_sink(&log_to_file);
}

// The sinks are detached before the file is closed. A line already on its way either gets the lock
// first and is written, or finds g_log null and is dropped. With no file open, the sinks stay as
// they are.
void close_log() {
  {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (!g_log) return;
  }
  bd_air::set_air_log_sink(nullptr, nullptr);
  ns_liveplay::set_player_log_sink(nullptr);
  std::lock_guard<std::mutex> hold(g_log_lock);
  std::fclose(g_log);
  g_log = nullptr;
}

}  // namespace

server_harness::server_harness() = default;

server_harness::~server_harness() { stop(); }

bool server_harness::start(const options& o) {
  options_ = o;
  // Wrong passcode answers of an earlier receiver in this process do not pace this one.
  bd_air::passcode_guard::instance().reset();
  if (!o.log_path.empty())
    open_log(o.log_path);
  else if (std::getenv("BEAMDOCK_SERVERS_LOG"))
    bd_air::set_air_log_sink(
        [](bd_air::log_level, const char* line, void*) { std::fprintf(stderr, "%s\n", line); },
        nullptr);
  if (wdn::init() != 0) return false;
  // Set as soon as the runtime is up, so that stop() also calls uninit() when creating the worker
  // fails.
  started_ = true;
  worker_ = wdn::thread_mgr_t::instance()->create_thread(1024, 0x1000002, 8192, true, nullptr,
                                                         wdn::all_channels);
  if (!worker_) return false;
  g_player = &player_;
  if (o.real_player)
    bd_server_protocol::set_player_factory(ns_liveplay::create_liveplay,
                                           ns_liveplay::destroy_liveplay);
  else
    bd_server_protocol::set_player_factory(create_player, destroy_player);
  bool ok = true;
  // Capturing by reference works because run() does not return before the closure has finished.
  run([&] {
    bd_server_protocol::instance().init(o.video_input, o.cache_folder);
    airtunes_ = new bd_airtune_server(worker_, o.raop_port);
    airplay_ = new bd_airplay_server(worker_, o.airplay_port);
    mirror_ = new bd_airplay_mirror_server(worker_, o.mirror_port);
    bd_server_init init;
    init.sink = this;
    init.flags = o.publish ? 0u : uint32_t{bd_server_init::k_no_publish};
    const char* password = o.password.empty() ? nullptr : o.password.c_str();
    airtunes_->set_screen_res(1920, 1080, 1280, 720);
    // The chain stops at the first server that fails to start; those after it are not started.
    ok = airtunes_->start(password, o.name.c_str(), init) &&
         airplay_->start(password, o.name.c_str(), init) && mirror_->start(init);
  });
  // The start orders run after this; wait until the listeners have settled.
  int states[3];
  // At most 200 rounds of 10 ms, about two seconds plus the queue time. A server still pending
  // after that is not reported.
  for (int i = 0; i < 200; ++i) {
    listen_states(states);
    if (states[0] != k_listen_pending && states[1] != k_listen_pending &&
        states[2] != k_listen_pending)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A test whose senders reach another program on the port would fail for reasons not its own:
  // its output says what happened first.
  const uint16_t ports[3] = {o.raop_port, o.airplay_port, o.mirror_port};
  for (int i = 0; i < 3; ++i) {
    // Only a hint on stderr: the return value still tells just whether the start calls succeeded.
    if (states[i] == k_listen_failed)
      std::fprintf(stderr,
                   "server_harness: cannot listen on TCP port %u (held by another program?)\n",
                   ports[i]);
  }
  return ok;
}

void server_harness::stop() {
  if (!started_) {
    close_log();
    return;
  }
  if (worker_) {
    run([&] {
      if (airtunes_) airtunes_->stop();
      if (airplay_) airplay_->stop();
      if (mirror_) mirror_->stop();
    });
    // The stop orders were posted behind; this runs after them.
    run([&] {
      bd_server_protocol::instance().destroy(true);
      airtunes_ = nullptr;
      airplay_ = nullptr;
      mirror_ = nullptr;
    });
    // Only now may the worker end: both closures above needed it, and the server references had to
    // be dropped on it.
    worker_->stop();
    worker_ = nullptr;
  }
  bd_server_protocol::set_player_factory(nullptr, nullptr);
  g_player = nullptr;
  wdn::uninit();
  close_log();
  started_ = false;
}

size_t server_harness::airtunes_connections() {
  size_t n = 0;
  run([&] { n = airtunes_->transport_count(); });
  return n;
}

// Must not be called from the worker itself, which would wait for its own queue, nor without a
// worker. If the message cannot be made or posted, f does not run and callers keep their initial
// result, such as 0 connections.
void server_harness::run(std::function<void()> f) {
  std::promise<void> done;
  auto* m = wdn::make_msg(0, [&] {
    f();
    done.set_value();
  });
  if (!m) return;
  if (worker_->post_to_queue(m) != 0) {
    m->release();
    return;
  }
  done.get_future().wait();
}

bool server_harness::change_password(const std::string& text) {
  bool ok = false;
  run([&] { ok = airtunes_->change_password(text.c_str()); });
  return ok;
}

void server_harness::listen_states(int out[3]) {
  run([&] {
    // A server that does not exist counts as failed rather than pending, so the wait in start()
    // does not hang on it.
    out[0] = airtunes_ ? airtunes_->listen_state() : k_listen_failed;
    out[1] = airplay_ ? airplay_->listen_state() : k_listen_failed;
    out[2] = mirror_ ? mirror_->listen_state() : k_listen_failed;
  });
}

void server_harness::on_server_message(unsigned code, int value, void* data, int length) {
  message m{code, value, {}};
  if (code == k_srv_password_mode && data && length == 4) {
    // This message is a question: the answer goes back through the caller's buffer, which must
    // hold exactly four bytes.
    std::memcpy(data, &options_.password_mode, 4);
  } else if (code == k_srv_song_info && data) {
    const auto* texts = static_cast<const char* const*>(data);
    m.text = std::string(texts[0]) + " / " + texts[1] + " / " + texts[2];
  } else if (code == k_srv_show_text && data) {
    m.text = static_cast<const char*>(data);
  } else if (code == k_srv_challenge) {
    m.text = "(password not shown)";
  }
  printer p;
  {
    std::lock_guard<std::mutex> hold(lock_);
    messages_.push_back(m);
    // The printer is copied under the lock but called after its release, so it may itself call
    // messages() or count().
    p = printer_;
  }
  changed_.notify_all();
  if (p) p(m);
}

std::vector<bd_air::test::recording_player::pushed> server_harness::pushes() {
  std::lock_guard<std::mutex> hold(player_.lock);
  return player_.pushes;
}

std::vector<ns_liveplay::open_config_t> server_harness::opens() {
  std::lock_guard<std::mutex> hold(player_.lock);
  return player_.opens;
}

std::vector<server_harness::message> server_harness::messages() {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

int server_harness::count(unsigned code) {
  std::lock_guard<std::mutex> hold(lock_);
  int n = 0;
  for (const auto& m : messages_) n += m.code == code;
  return n;
}

// n is a total since construction, not a number of new messages. The condition is checked before
// sleeping, so a report that came earlier satisfies it at once; false means the time ran out.
bool server_harness::wait_for(unsigned code, int n, int ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
    int c = 0;
    for (const auto& m : messages_) c += m.code == code;
    return c >= n;
  });
}

}  // namespace bd_air::test
