// Passcode answers on a test clock: guessers (from a few addresses, moving to new ones, polling
// or waiting as told, or a host with new addresses every second) and one person, against one
// passcode_guard, with what the docs bound recorded as the scene plays.
#pragma once

#include "airplay/pairing/passcode_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace bd_air::test {

using outcome = passcode_guard::outcome;

inline constexpr int64_t k_day_ms = 24LL * 3600 * 1000;

inline passcode_guard::verdict answer(passcode_guard& g, const std::string& address,
                                      const std::string& given, int64_t now,
                                      const std::string& code = "4821") {
  return g.check(address, code, now, [&](const std::string& c) { return c == given; });
}

inline passcode_guard::verdict wrong(passcode_guard& g, const std::string& address, int64_t now) {
  return answer(g, address, "----", now);
}

// What a sender told to wait does: it comes back after the whole seconds of Retry-After.
inline int64_t told(int64_t ms) { return bd_air::retry_after_seconds(ms) * 1000; }

// Guessers and one person against one guard, on a test clock. Guessers answer wrongly again the
// moment they may (after Retry-After when told to wait, or poll_ms after it when they poll);
// with fresh_addresses each moves to an address never seen after every tried answer. Beside
// them a host may answer from new addresses, fresh_per_s a second at random moments, each once
// (what it is told it ignores). The person is challenged at person_at (and reads the code in
// force), answers type_ms later with what it read, comes back after Retry-After, and reads the
// code again and answers anew after a wrong answer. One-time codes are made anew whenever the
// guard says so. At equal times the guessers go first.
struct scene {
  int guessers = 0;
  bool fresh_addresses = false;
  int64_t poll_ms = 0;  // 0: as told
  double fresh_per_s = 0;
  int64_t person_at = 0;
  int64_t type_ms = 10'000;
  bool one_time = false;
  int64_t until = k_day_ms;
  // The person's first answer is a slip (a wrong code), the second the code it read.
  bool person_slips = false;
  uint32_t seed = 1;
  bool stop_once_in = false;  // the scene ends when the person is in
};

struct outcome_of_scene {
  int64_t person_in_ms = -1;  // from its challenge to its right answer; -1: never
  int64_t tried = 0;          // wrong answers tried, everyone's
  int codes = 1;              // codes in force, one-time
  int64_t codes_tried = 0;    // codes wrong answers were tried against, everyone's
  // The most codes tried beyond both bursts and one a step of the pace, at any moment.
  int64_t most_past_pace = INT64_MIN;
  int early_tried = 0;  // answers checked before the time their address was told
  // Checked wrong answers of an address with three or more on record that came sooner after
  // its last than the doubling wait allows.
  int too_soon = 0;
};

// Codes tried over `ms` at most: both bursts, then one per step of the pace.
inline int64_t pace_bound(int64_t ms) {
  return passcode_guard::k_burst + passcode_guard::k_fresh_burst + ms / passcode_guard::k_pace_ms;
}

inline outcome_of_scene play(const scene& sc) {
  passcode_guard g;
  outcome_of_scene out;
  std::mt19937 random(sc.seed);
  std::string code = "4821";
  int next_code = 0;
  constexpr int k_person = -1, k_fresh = -2;
  struct actor {
    int64_t at;
    int id;
  };
  auto later = [](const actor& a, const actor& b) {
    return a.at != b.at ? a.at > b.at : a.id < b.id;
  };
  std::priority_queue<actor, std::vector<actor>, decltype(later)> due(later);
  std::vector<int> address_of(sc.guessers);
  int next_address = 0;
  for (int i = 0; i < sc.guessers; ++i) {
    address_of[i] = next_address++;
    due.push({0, i});
  }
  std::exponential_distribution<double> gap(sc.fresh_per_s > 0 ? sc.fresh_per_s / 1000 : 1);
  if (sc.fresh_per_s > 0) due.push({static_cast<int64_t>(gap(random)), k_fresh});
  std::string read = code;
  bool slip = sc.person_slips;
  due.push({sc.person_at + sc.type_ms, k_person});
  bool person_read = false;
  // What the harness saw of each address: when it was told it may answer, its wrong answers and
  // the last of them.
  struct seen {
    int64_t told_due = 0;
    uint32_t wrong = 0;
    int64_t last_wrong = 0;
  };
  std::map<std::string, seen> addresses;
  // Answers from new addresses are not remembered: each address answers once.
  seen once;
  auto ask = [&](const std::string& address, const std::string& given, int64_t at,
                 bool remember = true) {
    once = seen{};
    seen& a = remember ? addresses[address] : once;
    int64_t codes = 0;
    const passcode_guard::verdict v = g.check(address, code, at, [&](const std::string& c) {
      ++codes;
      return c == given;
    });
    // Guessing is what the pace bounds: the codes a wrong answer was tried against.
    if (v.what == outcome::wrong) out.codes_tried += codes;
    if (v.what != outcome::later && at < a.told_due) ++out.early_tried;
    if (v.what == outcome::later) a.told_due = at + told(v.retry_after_ms);
    if (v.what == outcome::wrong) {
      if (a.wrong > passcode_guard::k_free_wrong &&
          at - a.last_wrong < std::min(passcode_guard::k_first_wait_ms << std::min(
                                           a.wrong - passcode_guard::k_free_wrong - 1, 20u),
                                       passcode_guard::k_max_wait_ms))
        ++out.too_soon;
      ++a.wrong;
      a.last_wrong = at;
      ++out.tried;
    }
    if (v.what == outcome::right) a.wrong = 0;
    out.most_past_pace = std::max(out.most_past_pace, out.codes_tried - pace_bound(at));
    return v;
  };
  while (!due.empty() && due.top().at < sc.until) {
    actor a = due.top();
    due.pop();
    if (!person_read && a.at >= sc.person_at) {
      read = code;  // the person's challenge shows the code in force
      person_read = true;
    }
    if (a.id == k_person) {
      const auto v = ask("192.168.1.50", slip ? "slip" : read, a.at);
      if (v.what == outcome::right) {
        out.person_in_ms = a.at - sc.person_at;
        if (sc.stop_once_in) break;
      } else if (v.what == outcome::later) {
        due.push({a.at + told(v.retry_after_ms), k_person});
      } else {
        slip = false;
        read = code;  // challenged again: reads the code now shown, types it
        due.push({a.at + std::max(told(v.retry_after_ms), sc.type_ms), k_person});
      }
    } else if (a.id == k_fresh) {
      ask("10.9." + std::to_string(next_address++), "----", a.at, false);
      due.push({a.at + 1 + static_cast<int64_t>(gap(random)), k_fresh});
    } else {
      const auto v = ask("10.1." + std::to_string(address_of[a.id]), "----", a.at);
      EXPECT_LE(g.addresses(), passcode_guard::k_max_addresses);
      if (v.what == outcome::wrong) {
        if (sc.fresh_addresses) address_of[a.id] = next_address++;
        due.push({a.at + std::max<int64_t>(v.retry_after_ms, 1), a.id});
      } else {
        EXPECT_GT(v.retry_after_ms, 0);
        due.push({a.at + (sc.poll_ms ? std::min(sc.poll_ms, told(v.retry_after_ms))
                                     : told(v.retry_after_ms)),
                  a.id});
      }
    }
    if (g.take_rotation_due() && sc.one_time) {
      code = std::to_string(1000 + next_code++ % 9000);
      ++out.codes;
    }
  }
  return out;
}

}  // namespace bd_air::test
