// The facade's implementation class, for the player's own tests and tools.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "player/directplay.h"
#include "player/h/audio_drops.h"
#include "player/h/liveplay.h"

namespace ns_liveplay {

// Merges an add or remove (change->adding) into a compacted list; -26 for a count outside
// 1..16, which leaves the list as it was. A seventeenth distinct output is dropped.
int32_t merge_outputs(output_list_t* list, const output_list_t* change);

class liveplay_t final : public liveplay_it {
 public:
  liveplay_t();
  ~liveplay_t() override;
  int open(const open_config_t* config) override;
  int push(const packet_t* packet) override;
  int control(int command, void* value) override;
  int query(int kind, void* out) override;
  int set(int kind, void* value) override;
  int close() override;

  const output_list_t& outputs() const { return outputs_; }
  directplay_t* direct() { return direct_.get(); }
  // Audio refused for want of an open player, and by the open one.
  uint64_t dropped(audio_drop cause) const {
    return drops_.total(cause) + (direct_ ? direct_->dropped(cause) : 0);
  }

 private:
  std::unique_ptr<directplay_t> direct_;
  std::string cache_folder_ = "../cache/";
  output_list_t outputs_{};
  uint32_t current_type_ = 0;  // of the last push; 0 after close
  audio_drops_t drops_;
};

}  // namespace ns_liveplay
