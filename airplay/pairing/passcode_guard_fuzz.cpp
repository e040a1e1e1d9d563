// The passcode guard's answers to any sequence of answers, against what it promises: nothing is
// tried before the time its address was told or while its own wait runs, an address heard from
// within the hour (any answer, refused ones too) keeps its wrong answers and is tried against
// one code only, its waits double as documented, and all addresses together never have more
// codes tried than both bursts and one a step of the pace.
//
// Three bytes an answer: the address (one of 64), what it answers and when, the step of time.
#include "airplay/pairing/passcode_guard.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using bd_air::passcode_guard;

constexpr int64_t k_steps[16] = {0,      1,      499,    500,    999,     1'000,   1'001,     1'999,
                                 2'000,  10'000, 20'000, 60'000, 300'000, 600'000, 3'599'999, 3'600'000};

// What the harness knows of an address from the verdicts it was given.
struct seen {
  uint32_t wrong = 0;      // wrong answers on record (since its last right one)
  int64_t heard = 0;       // its last answer of any kind
  int64_t wait_until = 0;  // its own wait after a wrong answer
  int64_t told_due = 0;    // when it may come again after a refusal
  int64_t told_length = 0;
};

int64_t told(int64_t ms) { return bd_air::retry_after_seconds(ms) * 1000; }

// The wait after an address's `wrong`th wrong answer.
int64_t wait_after(uint32_t wrong) {
  if (wrong <= passcode_guard::k_free_wrong) return 0;
  const uint32_t doublings = std::min<uint32_t>(wrong - passcode_guard::k_free_wrong - 1, 20);
  return std::min(passcode_guard::k_first_wait_ms << doublings, passcode_guard::k_max_wait_ms);
}

[[noreturn]] void broken(const char* what, int64_t now, int address) {
  std::fprintf(stderr, "passcode guard: %s (address %d at %lld ms)\n", what, address,
               static_cast<long long>(now));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  passcode_guard g;
  seen addresses[64];
  int64_t now = 0;
  int64_t codes_tried = 0;
  int next_code = 0;
  std::string code = "4821", previous;
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const int a = data[at] & 63;
    const uint8_t what = data[at + 1];
    seen& s = addresses[a];
    // When: a step of time, or just at (or just before) the moment the address may come again.
    const int64_t step = k_steps[data[at + 2] & 15];
    const int64_t due = std::max(s.told_due, s.wait_until);
    switch ((what >> 2) & 3) {
      case 1:
        now = std::max(now, due);
        break;
      case 2:
        now = std::max(now, due - 1);
        break;
      default:
        now += step;
        break;
    }
    // The code in force: a new one-time code when the guard asked for one, or a new session's.
    if (((what >> 4) & 3) == 2 && g.take_rotation_due()) {
      previous = code;
      code = std::to_string(1000 + next_code++ % 9000);
    } else if (((what >> 4) & 3) == 3) {
      previous = code;
      code = std::to_string(1000 + next_code++ % 9000);
    }
    const std::string given = (what & 3) == 1 ? code : (what & 3) == 2 ? previous : "----";

    const bool early = now < s.told_due;
    // Forgotten only when quiet for the hour with its wait over.
    if (!early && s.wrong > 0 && now >= s.wait_until &&
        now - s.heard >= passcode_guard::k_forget_ms)
      s.wrong = 0;
    const bool remembered = s.wrong > 0;
    s.heard = now;
    int tried = 0;
    const passcode_guard::verdict v =
        g.check("10.20.0." + std::to_string(a), code, now, [&](const std::string& c) {
          ++tried;
          return c == given;
        });
    if (v.what == passcode_guard::outcome::later) {
      if (tried != 0) broken("a refused answer was tried", now, a);
      if (v.retry_after_ms <= 0) broken("refused without a wait", now, a);
      if (early && v.retry_after_ms != s.told_length)
        broken("an early answer was told another wait", now, a);
      s.told_due = now + told(v.retry_after_ms);
      s.told_length = told(v.retry_after_ms);
      continue;
    }
    if (early) broken("an answer was tried before the time it was told", now, a);
    if (remembered && now < s.wait_until) broken("an answer was tried within its wait", now, a);
    if (tried < 1 || tried > 2) broken("an answer tried against no code or more than two", now, a);
    if (remembered && tried != 1)
      broken("an address with wrong answers was tried against two codes", now, a);
    if (v.what == passcode_guard::outcome::right) {
      s = seen{};
      s.heard = now;
      continue;
    }
    ++s.wrong;
    codes_tried += tried;
    if (v.retry_after_ms != wait_after(s.wrong))
      broken("a wrong answer was given a wait other than its count's", now, a);
    s.wait_until = now + v.retry_after_ms;
    const int64_t bound = passcode_guard::k_burst + passcode_guard::k_fresh_burst +
                          now / passcode_guard::k_pace_ms;
    if (codes_tried > bound) broken("more codes tried than the pace allows", now, a);
  }
  return 0;
}
