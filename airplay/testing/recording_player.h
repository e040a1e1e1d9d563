// A media player that records what the engine asks of it, for the tests.
#pragma once

#include "player/h/liveplay.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace bd_air::test {

// Each override takes the same mutex, files its arguments away and returns a preset value, so
// calls from several threads are recorded whole and one after the other. The vectors are public
// and read without the lock, so a test that looks while calls may still come has to hold `lock`
// itself.
class recording_player : public ns_liveplay::liveplay_it {
 public:
  // One push() as it looked during the call, with the payload and the attached record copied so
  // that they stay readable after it returns.
  struct pushed {
    ns_liveplay::packet_t packet;
    std::vector<uint8_t> data;
    ns_liveplay::timing_record_t timing{};
    std::string asset_key;
    uint32_t asset_action = 0;
    uint64_t asset_owner = 0;
  };

  int open(const ns_liveplay::open_config_t* config) override {
    std::lock_guard<std::mutex> hold(lock);
    opens.push_back(*config);
    return open_result;
  }
  int push(const ns_liveplay::packet_t* packet) override {
    std::lock_guard<std::mutex> hold(lock);
    pushed p;
    p.packet = *packet;
    if (packet->data) p.data.assign(packet->data, packet->data + packet->length);
    const bool asset = packet->payload_type == ns_liveplay::k_payload_jpeg;
    // The attached record is read only when its size matches exactly; otherwise `timing` stays
    // zeroed. For JPEG payloads the same field carries an asset record instead.
    if (packet->attached && !asset && packet->attached_size == sizeof(ns_liveplay::timing_record_t))
      p.timing = *static_cast<const ns_liveplay::timing_record_t*>(packet->attached);
    if (packet->attached && asset && packet->attached_size == sizeof(ns_liveplay::asset_record_t)) {
      const auto* a = static_cast<const ns_liveplay::asset_record_t*>(packet->attached);
      // The key is taken by its length, so it needs no terminator.
      p.asset_key.assign(a->key ? a->key : "", a->key_length);
      p.asset_action = a->action;
      p.asset_owner = a->owner;
    }
    // The stored packet must not keep pointers into the caller's memory; the bytes are in `data`.
    p.packet.data = nullptr;
    p.packet.attached = nullptr;
    pushes.push_back(std::move(p));
    return push_result;
  }
  int control(int command, void* value) override {
    std::lock_guard<std::mutex> hold(lock);
    controls.push_back({command, value && command == ns_liveplay::k_control_seek
                                     ? *static_cast<double*>(value)
                                     : 0.0});
    return 0;
  }
  int query(int kind, void* out) override {
    std::lock_guard<std::mutex> hold(lock);
    // Refused before it is recorded, so `queries` holds only calls that got an answer.
    if (!out) return ns_liveplay::k_err_null_out;
    queries.push_back(kind);
    // The kind decides the type behind `out`: a double for the position, an int32_t for everything
    // else.
    if (kind == ns_liveplay::k_query_position)
      *static_cast<double*>(out) = position;
    else
      *static_cast<int32_t*>(out) = kind == ns_liveplay::k_query_duration ? duration : 0;
    return 0;
  }
  int set(int kind, void* value) override {
    std::lock_guard<std::mutex> hold(lock);
    sets.push_back(
        {kind, value && kind == ns_liveplay::k_set_volume ? *static_cast<int*>(value) : 0});
    if (value && kind == ns_liveplay::k_set_rtp_position)
      positions.push_back(*static_cast<const ns_liveplay::rtp_position_t*>(value));
    return 0;
  }
  int close() override {
    std::lock_guard<std::mutex> hold(lock);
    ++closes;
    return 0;
  }

  std::mutex lock;
  std::vector<ns_liveplay::open_config_t> opens;
  std::vector<pushed> pushes;
  std::vector<std::pair<int, double>> controls;
  std::vector<int> queries;
  std::vector<std::pair<int, int>> sets;
  std::vector<ns_liveplay::rtp_position_t> positions;  // of the sets of kind 9
  int closes = 0;
  // Returned by open() after the call is recorded, so a failed open still shows up in `opens`;
  // push_result works the same way.
  int open_result = 0;
  int push_result = 0;
  int32_t duration = 0;
  double position = 0;
};

}  // namespace bd_air::test
