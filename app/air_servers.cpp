// The application's servers: the AirPlay room's three servers and the rodozev link server.
#include "app/app_log.h"
#include "app/app_servers.h"

#include "airplay/server/airplay_server.h"
#include "airplay/server/airtune_server.h"
#include "airplay/server/bonjour.h"
#include "airplay/server/server_protocol.h"
#include "app/rodozev/rodozev_receive_graph.h"
#include "app/rodozev/rodozev_server.h"

#include <mutex>
#include <string>

using namespace bd_air;

namespace {

// Passes the application's calls on to four servers chosen by index, and to the shared Bonjour and
// protocol objects. The servers exist only between create() and release(); outside that, calls
// meant for them do nothing or return false, while calls to the shared objects still go through.
class air_servers : public bd_app_servers {
 public:
  void create(wdn::thread_wrapper_t* worker) override {
    airtunes_ = new bd_airtune_server(worker);
    airplay_ = new bd_airplay_server(worker);
    mirror_ = new bd_airplay_mirror_server(worker);
    // A bound data connection gets the engine's receive graph.
    bd_rodozev::install_engine_receive_graph();
    // Made after the graph is installed, so no connection of this server can come before it.
    rodozev_ = std::make_unique<bd_rodozev::rodozev_server>(worker);
  }
  // Drops the references to three servers, which live on if someone else holds one, and destroys
  // the link server outright. stop() and close_connections() find nothing to act on afterwards, so
  // they have to come first.
  void release() override {
    airtunes_ = nullptr;
    airplay_ = nullptr;
    mirror_ = nullptr;
    rodozev_.reset();
  }
  bool has(int index) const override {
    switch (index) {
      case k_airtunes:
        return airtunes_.get() != nullptr;
      case k_airplay:
        return airplay_.get() != nullptr;
      case k_mirror:
        return mirror_.get() != nullptr;
      case k_rodozev:
        return rodozev_ != nullptr;
    }
    return false;
  }
  // Not every argument reaches every server: the mirror server gets neither password nor name, and
  // the link server gets no password here but through set_rodozev_password(). An unknown index
  // gives false.
  bool start(int index, const char* password, const char* name,
             const bd_server_init& init) override {
    switch (index) {
      case k_airtunes:
        return airtunes_ && airtunes_->start(password, name, init);
      case k_airplay:
        return airplay_ && airplay_->start(password, name, init);
      case k_mirror:
        return mirror_ && mirror_->start(init);
      case k_rodozev:
        return rodozev_ && rodozev_->start(name, init);
    }
    return false;
  }
  // False means either that the server does not exist or that its own stop() returned false.
  bool stop(int index) override {
    switch (index) {
      case k_airtunes:
        return airtunes_ && airtunes_->stop();
      case k_airplay:
        return airplay_ && airplay_->stop();
      case k_mirror:
        return mirror_ && mirror_->stop();
      case k_rodozev:
        return rodozev_ && rodozev_->stop();
    }
    return false;
  }
  bool change_password(const char* text) override {
    return airtunes_ && airtunes_->change_password(text);
  }
  void set_screen_res(int a, int b, int c, int d) override {
    if (airtunes_) airtunes_->set_screen_res(a, b, c, d);
  }
  void clear_airtunes_first_flag() override {
    if (airtunes_) airtunes_->clear_first_flag();
  }
  // Only the AirTunes and AirPlay servers have an entry to update; other indexes give false.
  bool update_bonjour(int index, const char* name) override {
    if (index == k_airtunes) return airtunes_ && airtunes_->update_bonjour(name);
    if (index == k_airplay) return airplay_ && airplay_->update_bonjour(name);
    return false;
  }
  bool wait_published(int timeout_ms) override {
    // Only a positive outcome counts as published; zero and negative ones both give false.
    return bd_air::bonjour_t::instance().wait_outcome(timeout_ms) > 0;
  }
  std::string published_name(int index) override {
    bonjour_t& bonjour = bonjour_t::instance();
    if (index == k_airtunes) return bonjour.raop_published_name();
    if (index == k_airplay) return bonjour.airplay_published_name();
    return {};
  }
  // Keeps at most one listener: the old one is removed before the new one is added, and an empty
  // function only removes.
  void set_published_listener(std::function<void()> listener) override {
    bonjour_t& bonjour = bonjour_t::instance();
    if (listener_ != 0) bonjour.remove_published_listener(listener_);
    listener_ = listener ? bonjour.add_published_listener(std::move(listener)) : 0;
  }
  // The Bonjour object is shared and does not belong to this one, so a listener left there could
  // be called with captured state that is gone.
  ~air_servers() override { set_published_listener(nullptr); }
  bool unregister_bonjour(int index) override {
    if (index == k_airtunes) return airtunes_ && airtunes_->unregister_bonjour();
    if (index == k_airplay) return airplay_ && airplay_->unregister_bonjour();
    return false;
  }
  void close_connections() override {
    // A server without transports is left alone.
    if (airtunes_ && airtunes_->transport_count()) airtunes_->close();
    if (airplay_ && airplay_->transport_count()) airplay_->close();
    // The mirror server is also closed when it has no transports itself but the AirTunes server
    // still has media transports. That count is read after the AirTunes close above.
    if (mirror_ &&
        (mirror_->transport_count() || (airtunes_ && airtunes_->media_transport_count())))
      mirror_->close();
  }
  void close_rodozev(int kind) override {
    if (rodozev_) rodozev_->close_all_auth(kind);
  }
  void attach_rodozev_render(Morvia::IVideoInput* input, bool attach) override {
    // Without a link server the input is not remembered, so attaching has to follow create().
    if (!rodozev_) return;
    if (attach)
      rodozev_->attach_render(input);
    else
      rodozev_->detach_render(input);
  }
  void set_rodozev_password(const char* text) override {
    if (rodozev_) rodozev_->set_password(text);
  }
  void set_rodozev_screen(int width, int height) override {
    if (rodozev_) rodozev_->set_screen_size(width, height);
  }
  bool protocol_init(Morvia::IVideoInput* input, const char16_t* cache) override {
    // A null cache path becomes an empty string, so init() is not handed a null;
    // protocol_create_player() does the same.
    return bd_server_protocol::instance().init(input, cache ? cache : u"");
  }
  void protocol_destroy(bool destroy_player) override {
    bd_server_protocol::instance().destroy(destroy_player);
  }
  void protocol_stop_player() override { bd_server_protocol::instance().stop_player(); }
  size_t protocol_airtunes_count() override {
    // Counted by the protocol object, so it does not depend on airtunes_ being set.
    return bd_server_protocol::instance().airtunes_count();
  }
  bool protocol_create_player(Morvia::IVideoInput* input, const char16_t* cache) override {
    return bd_server_protocol::instance().create_air_player(input, cache ? cache : u"");
  }

 private:
  wdn::ref_ptr_t<bd_airtune_server> airtunes_;
  wdn::ref_ptr_t<bd_airplay_server> airplay_;
  wdn::ref_ptr_t<bd_airplay_mirror_server> mirror_;
  std::unique_ptr<bd_rodozev::rodozev_server> rodozev_;
  int listener_ = 0;  // the publication listener's id, 0 when none
};

}  // namespace

// The result holds no servers yet: until create() is called with a worker, has() is false for each
// index.
std::unique_ptr<bd_app_servers> make_air_servers() { return std::make_unique<air_servers>(); }
