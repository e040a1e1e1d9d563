// Audio packets dropped on their way to the device, counted by cause. The counts go to the log
// at the first drop and then at most once a second while packets are dropped, so a session
// that loses its sound says where and why without a line per packet. One owner thread per
// instance; the clock is the caller's (the device's for the playout channel).
#pragma once
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace ns_liveplay {

enum class audio_drop : int {
  not_ready,    // before the session's audio key, format or clock is in place
  overflow,     // a queue or the jitter buffer had no room
  duplicate,    // a sequence number already buffered or played
  oversized,    // larger than a packet may be
  late,         // behind the sequence number that plays next
  no_decoder,   // no decoder for the packet's payload type
  undecodable,  // the decoder or the decryption made nothing of it
  flushed,      // buffered when the sender flushed the stream
  no_player,    // no player, or the player is not open for audio
  ended,        // held when its stream ended or changed (TEARDOWN, the player closed or opened
                // anew, another decoder)
};
constexpr int k_audio_drop_causes = 10;

class audio_drops_t {
 public:
  using write_fn = void (*)(const char* line);
  static constexpr uint64_t k_interval_ms = 1000;

  audio_drops_t(const char* where, write_fn write) : where_(where), write_(write) {}
  // The clock of counters that have no device's: the steady clock.
  static uint64_t steady_now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
  }
  ~audio_drops_t() { flush(); }
  audio_drops_t(const audio_drops_t&) = delete;
  audio_drops_t& operator=(const audio_drops_t&) = delete;

  void count(audio_drop cause, uint32_t n, uint64_t now_ms) {
    if (n == 0) return;
    if (pending_all_ == 0) first_pending_ms_ = now_ms;
    pending_[int(cause)] += n;
    total_[int(cause)] += n;
    pending_all_ += n;
    last_drop_ms_ = now_ms;
    tick(now_ms);
  }
  // Writes what was counted since the last line once a second has passed since that line.
  void tick(uint64_t now_ms) {
    if (pending_all_ == 0) return;
    if (written_ && now_ms >= last_line_ms_ && now_ms - last_line_ms_ < k_interval_ms) return;
    write_line(now_ms);
  }
  // Writes what is still counted (the owner ends).
  void flush() {
    if (pending_all_ > 0) write_line(last_drop_ms_);
  }
  uint64_t total(audio_drop cause) const { return total_[int(cause)]; }
  uint64_t total() const {
    uint64_t all = 0;
    for (uint64_t n : total_) all += n;
    return all;
  }

 private:
  void write_line(uint64_t now_ms) {
    static constexpr const char* k_names[k_audio_drop_causes] = {
        "not ready",  "overflow",    "duplicate", "oversized", "late",
        "no decoder", "undecodable", "flushed",   "no player", "ended"};
    char line[400];
    int at = std::snprintf(
        line, sizeof line, "%s: %" PRIu64 " audio packets dropped in %" PRIu64 " ms (", where_,
        pending_all_, now_ms >= first_pending_ms_ ? now_ms - first_pending_ms_ : 0);
    bool first = true;
    for (int c = 0; c < k_audio_drop_causes && at > 0 && at < int(sizeof line); ++c) {
      if (pending_[c] == 0) continue;
      at += std::snprintf(line + at, sizeof line - size_t(at), "%s%s %" PRIu64, first ? "" : ", ",
                          k_names[c], pending_[c]);
      first = false;
    }
    if (at > 0 && at < int(sizeof line))
      std::snprintf(line + at, sizeof line - size_t(at), "); %" PRIu64 " in all", total());
    for (uint64_t& n : pending_) n = 0;
    pending_all_ = 0;
    written_ = true;
    last_line_ms_ = now_ms;
    if (write_) write_(line);
  }

  const char* where_;
  write_fn write_;
  uint64_t pending_[k_audio_drop_causes] = {};
  uint64_t total_[k_audio_drop_causes] = {};
  uint64_t pending_all_ = 0;
  uint64_t first_pending_ms_ = 0;
  uint64_t last_drop_ms_ = 0;
  uint64_t last_line_ms_ = 0;
  bool written_ = false;
};

}  // namespace ns_liveplay
