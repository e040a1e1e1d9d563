// Plays the application's part for the AirPlay servers: starts the base runtime, a worker
// thread, the AirTunes, AirPlay and mirroring servers with a recording player, publishes them,
// sets the password and keeps the server messages.
#pragma once

#include "airplay/testing/recording_player.h"

#include "airplay/server/airplay_server.h"
#include "airplay/server/airtune_server.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace bd_air::test {

class server_harness : public bd_server_sink {
 public:
  struct options {
    uint16_t raop_port = 50000;
    uint16_t airplay_port = 7000;
    uint16_t mirror_port = 7100;
    std::string name = "BeamDock";
    std::string password;  // empty: none
    bool publish = true;
    int password_mode = 0;  // the answer to query 119
    // The real media player in place of the recording one, with its video output and cache.
    bool real_player = false;
    Morvia::IVideoInput* video_input = nullptr;
    std::u16string cache_folder;
    // The receiver's log lines (the servers' and the player's), appended to this file.
    std::string log_path;
  };
  struct message {
    unsigned code;
    int value;
    std::string text;
  };
  using printer = std::function<void(const message&)>;

  server_harness();
  ~server_harness() override;

  bool start(const options& o);
  void stop();
  void set_printer(printer p) { printer_ = std::move(p); }

  // Runs f on the servers' worker thread and waits for it.
  void run(std::function<void()> f);
  bool change_password(const std::string& text);

  void on_server_message(unsigned code, int value, void* data, int length) override;
  std::vector<message> messages();
  int count(unsigned code);
  // Waits (bounded) until code was reported `n` times.
  bool wait_for(unsigned code, int n = 1, int ms = 5000);

  bd_air::test::recording_player& player() { return player_; }
  // Copies taken under the player's lock.
  std::vector<bd_air::test::recording_player::pushed> pushes();
  std::vector<ns_liveplay::open_config_t> opens();
  bd_airtune_server* airtunes() { return airtunes_.get(); }
  // Connections open on the AirTunes port, counted on the worker thread.
  size_t airtunes_connections();
  bd_airplay_server* airplay() { return airplay_.get(); }
  bd_airplay_mirror_server* mirror() { return mirror_.get(); }
  // Listen outcome of the three servers (pending, ok, failed), read on the worker thread.
  void listen_states(int out[3]);

 private:
  options options_;
  bd_air::test::recording_player player_;
  wdn::thread_wrapper_t* worker_ = nullptr;
  wdn::ref_ptr_t<bd_airtune_server> airtunes_;
  wdn::ref_ptr_t<bd_airplay_server> airplay_;
  wdn::ref_ptr_t<bd_airplay_mirror_server> mirror_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<message> messages_;
  printer printer_;
  bool started_ = false;
};

}  // namespace bd_air::test
