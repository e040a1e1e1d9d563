// Answers to the passcode challenge, paced so that a four-digit code cannot be found by trying:
// wrong answers are slowed per peer address and for all addresses together, while a person who
// mistypes waits seconds and is never shut out.
//
// - Per address: the first k_free_wrong wrong answers cost nothing (a person's slips); each
//   further one makes the address wait before its next answer is checked, k_first_wait_ms and
//   doubling with every further wrong answer, at most k_max_wait_ms. A right answer clears the
//   address; one that gave no answer for k_forget_ms is forgotten.
// - In total: k_burst wrong answers at once, then one every k_pace_ms, from all addresses
//   together (so at most 4,330 a day: trying codes from 0000 finds a fixed code after 27 hours
//   on average, a one-time code after 55, whatever the number of addresses). An address that
//   finds the pace spent is given a turn on it; turns come in the order they were given, so a
//   person waits behind the addresses already waiting, never behind one that asks faster. A
//   turn not taken within k_turn_grace_ms lapses.
// - One-time codes: after k_rotate_after wrong answers against the same code the owner is told
//   (take_rotation_due) and makes a new code.
// - Memory: at most k_max_addresses addresses; when full, the one heard from least recently
//   without a turn goes (the pace in total still holds for it); while every one holds a turn,
//   a new address is told to come back when the first turn is due.
// An answer that comes before its address's wait or turn has passed is not checked at all: it
// is refused at once with the time to wait (the servers answer 503 with Retry-After) and costs
// nothing more. Nothing is queued or answered later, so no thread waits and nothing piles up.
// Thread-safe; the servers call it from their worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace bd_air {

class passcode_guard {
 public:
  static constexpr uint32_t k_free_wrong = 3;
  static constexpr int64_t k_first_wait_ms = 2'000;
  static constexpr int64_t k_max_wait_ms = 5 * 60'000;
  static constexpr uint32_t k_burst = 10;
  static constexpr int64_t k_pace_ms = 20'000;
  static constexpr int64_t k_turn_grace_ms = 60'000;
  static constexpr int64_t k_forget_ms = 60 * 60'000;
  static constexpr size_t k_max_addresses = 256;
  static constexpr uint32_t k_rotate_after = 5;

  enum class outcome { right, wrong, later };
  struct verdict {
    outcome what;
    // later: how long until it may answer; wrong: how long before its next answer is checked.
    int64_t retry_after_ms;
  };

  static passcode_guard& instance();
  // Milliseconds of the steady clock, as instance() users pass them.
  static int64_t clock_ms();

  // An answer from `address` to a challenge for `code` at `now`: checked by `is_right` when the
  // address's wait and the shared pace allow, else refused for the time given.
  verdict check(const std::string& address, const std::string& code, int64_t now,
                const std::function<bool()>& is_right);
  // True once after k_rotate_after wrong answers against one code.
  bool take_rotation_due();

  size_t addresses() const;
  void reset();

 private:
  struct address_state {
    uint32_t wrong = 0;
    int64_t wait_until = 0;
    int64_t turn_at = 0;  // 0: none
    int64_t last = 0;
  };

  // The address's state, made when needed; null when the table is full of turns.
  address_state* find_or_make(const std::string& address, int64_t now);
  bool turn_live(const address_state& s, int64_t now) const {
    return s.turn_at != 0 && now <= s.turn_at + k_turn_grace_ms;
  }

  mutable std::mutex lock_;
  std::map<std::string, address_state> addresses_;
  // The shared pace: wrong answers are allowed while this stays within k_burst paces of now.
  int64_t pace_at_ = 0;
  std::string code_;
  uint32_t wrong_for_code_ = 0;
  bool rotation_due_ = false;
};

enum class answer_kind { right, wrong, later, none };
struct answer_result {
  answer_kind kind;
  int64_t retry_after_ms;
};

// A Digest answer from `address`, paced by passcode_guard::instance(): `none` when the
// Authorization value does not answer the challenge `nonce` (no answer, or one to another
// challenge: nothing to try, nothing counted).
answer_result check_passcode_answer(const std::string& address, std::string_view authorization,
                                    std::string_view method, std::string_view path,
                                    const std::string& password, const std::string& nonce);

// Whole seconds to tell a sender to wait, at least 1.
int64_t retry_after_seconds(int64_t ms);

}  // namespace bd_air
