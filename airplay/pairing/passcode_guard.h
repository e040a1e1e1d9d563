// Answers to the passcode challenge, paced so that a four-digit code cannot be found by trying,
// while a person who has the code is not held behind addresses that answered wrongly. An
// address's spend is its wrong answers on record; an address with none is clean.
//
// - In total: every code a wrong answer was tried against, from any address, takes a step of
//   one shared pace: k_burst at once, then one every k_pace_ms. Clean addresses have a small
//   allowance of their own besides (k_fresh_burst at once, then one every k_pace_ms) for when
//   the pace is spent; their wrong answers take steps of both. So whatever the number of
//   addresses, at most k_burst + k_fresh_burst codes are tried at once and then one every
//   k_pace_ms (4,362 the first day: trying codes from 0000 finds a fixed code after 27 hours on
//   average, a one-time code after 55).
// - A clean address is tried at once while either allowance has a step free, so a person with
//   the right code goes ahead of any number of addresses that have answered wrongly.
// - An address with wrong answers: the first k_free_wrong cost no waiting (a person's slips);
//   each further one makes it wait before its next answer is tried, k_first_wait_ms doubling up
//   to k_max_wait_ms. It is tried only on the shared pace, and a step that has just come free
//   goes to the least spent: an address may take it k_claim_step_ms per wrong answer (at most
//   k_claim_max_ms) after it came free. A right answer clears the address; one quiet for
//   k_forget_ms is forgotten.
// - One-time codes: after k_rotate_after wrong answers against the code, and not before it has
//   been in force k_min_code_ms (a person reads and types it), the owner is told
//   (take_rotation_due) and makes a new code. The code so replaced still counts for
//   k_previous_code_ms after that, for clean addresses only (a person who read it); such an
//   answer is tried against two codes, so it needs two steps free and takes both.
// - An answer that comes before it may be tried is not checked at all: it is refused at once
//   with the time to wait in whole seconds (the servers answer 503 with Retry-After). One that
//   comes back before that time loses its place: it is told the same wait again from then, so
//   asking over and over never comes ahead of waiting as told. Nothing is queued or answered
//   later, so no thread waits and nothing piles up.
// - Memory: at most k_max_addresses addresses with wrong answers (when full, the one heard from
//   least recently goes: it is clean again) and k_max_told addresses told to wait (when full,
//   the half due soonest go); forgetting only ever lets an address answer sooner.
// What is left: the guard cannot tell a person from a host with an unlimited supply of
// addresses, each new one clean. Such addresses compete with a person for every step, and while
// they keep coming the shared pace never frees, so an address with a wrong answer is not tried
// at all. Measured on a test clock (people challenged ten minutes into the flood, typing for
// 10 s, waiting as told; 40 each), and written in docs/sessions.md: beside a host with 1 new
// address a second all were in within 10 minutes (31 within one); with 5, 39 of 40 within an
// hour (28 within 10 minutes); with 20, 6 of 40 within an hour; a person who slipped once first,
// none of 10 within an hour at any of these rates. A host with a few addresses that waits as
// told and moves each to a new address once its answer was tried is told its waits right after
// each step and comes back at the start of the next, ahead of a person every time.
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
  static constexpr uint32_t k_fresh_burst = 32;
  static constexpr int64_t k_pace_ms = 20'000;
  static constexpr int64_t k_claim_step_ms = 2'000;
  static constexpr int64_t k_claim_max_ms = 10'000;
  static constexpr int64_t k_forget_ms = 60 * 60'000;
  static constexpr size_t k_max_addresses = 1024;
  static constexpr size_t k_max_told = 4096;
  static constexpr uint32_t k_rotate_after = 5;
  static constexpr int64_t k_min_code_ms = 60'000;
  static constexpr int64_t k_previous_code_ms = 60'000;

  enum class outcome { right, wrong, later };
  struct verdict {
    outcome what;
    // later: how long until it may answer; wrong: how long before its next answer is checked.
    int64_t retry_after_ms;
  };

  static passcode_guard& instance();
  // Milliseconds of the steady clock, as instance() users pass them.
  static int64_t clock_ms();

  // An answer from `address` to a challenge for `code` at `now`: checked by `is_right` (asked
  // with the code to try) when the address's wait and the allowances let it, else refused for
  // the time given.
  verdict check(const std::string& address, const std::string& code, int64_t now,
                const std::function<bool(const std::string&)>& is_right);
  // True once after k_rotate_after wrong answers against one code in force long enough.
  bool take_rotation_due();

  size_t addresses() const;
  void reset();

 private:
  struct address_state {
    uint32_t wrong = 0;
    int64_t wait_until = 0;
    int64_t last = 0;
  };
  // An address told to answer again later: when it may, and how long it was told to wait.
  struct told_state {
    int64_t due = 0;
    int64_t length = 0;
  };

  // A code other than the one answers were last tried against is in force from `now`.
  void note_code(const std::string& code, int64_t now);
  // The entry of an address that has just answered wrongly, made room for when needed.
  address_state& entry_for(const std::string& address, int64_t now);
  // Refuses the address's answer for now: it is told to wait wait_ms, in whole seconds, and
  // may answer again once they are over.
  verdict tell(const std::string& address, int64_t wait_ms, int64_t now);

  mutable std::mutex lock_;
  std::map<std::string, address_state> addresses_;
  // Addresses told to wait (at most k_max_told; past that, those due soonest go).
  std::map<std::string, told_state> told_;
  // The allowances: a step is free while its pace stays within its burst of steps of now.
  int64_t pace_at_ = 0;
  int64_t fresh_at_ = 0;
  std::string code_;
  int64_t code_since_ = 0;
  uint32_t wrong_for_code_ = 0;
  bool rotation_due_ = false;
  // The code made anew after wrong answers, and when that was due.
  std::string rotated_code_;
  int64_t rotated_at_ = 0;
  std::string previous_code_;
  int64_t previous_until_ = 0;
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
