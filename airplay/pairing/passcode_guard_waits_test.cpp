// What is left to the passcode guard, measured on a test clock: how long a person waits beside
// a host with new addresses (docs/sessions.md gives these figures).
#include "airplay/testing/passcode_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace bd_air::test;

// What is left, measured: a person beside a host with new addresses: one that answers from new
// addresses, so many a second, each once (each clean: tried at once while a step is free,
// otherwise told to wait, which the host ignores), or one with four addresses that moves one to
// a new address after each tried answer (about three a minute), polling every 10 ms or waiting
// as told. The person, challenged ten minutes in, types the code in 10 s and answers again when
// told; with a slip its first answer is wrong. How long from its challenge, within an hour, over
// scenes of 40 seeds (10 for those with a slip; docs/sessions.md gives these figures).
TEST(PasscodeGuard, APersonsWaitBesideNewAddressesAsMeasured) {
  struct wait_case {
    const char* name;
    int guessers;
    int64_t poll_ms;
    double per_s;
    bool slips;
    int at_least_in;  // within the hour
    double median_s;  // at most, of those in
    uint32_t people = 40;
  };
  const wait_case cases[] = {
      {"1 new address a second", 0, 0, 1, false, 40, 30},
      {"5 new addresses a second", 0, 0, 5, false, 39, 120},
      {"20 new addresses a second", 0, 0, 20, false, 6, 900},
      {"1 new address a second, a slip first", 0, 0, 1, true, 0, 0, 10},
      {"5 new addresses a second, a slip first", 0, 0, 5, true, 0, 0, 10},
      {"20 new addresses a second, a slip first", 0, 0, 20, true, 0, 0, 10},
      // Polling loses its place: the person is in with its first answer.
      {"4 addresses polling every 10 ms, a new one after each tried", 4, 10, 0, false, 40, 10},
      // Told their wait the moment a step was taken, they come back at the start of the next;
      // the person, told at its own moment, up to a second later.
      {"4 addresses waiting as told, a new one after each tried", 4, 0, 0, false, 0, 0},
  };
  for (const wait_case& c : cases) {
    std::vector<double> waits;
    for (uint32_t seed = 1; seed <= c.people; ++seed) {
      scene sc;
      sc.guessers = c.guessers;
      sc.fresh_addresses = c.guessers > 0;
      sc.poll_ms = c.poll_ms;
      sc.fresh_per_s = c.per_s;
      sc.person_at = 600'000 + seed * 1'000;
      sc.person_slips = c.slips;
      sc.until = sc.person_at + 3'600'000;
      sc.seed = seed;
      sc.stop_once_in = true;
      const outcome_of_scene o = play(sc);
      if (o.person_in_ms >= 0) waits.push_back(o.person_in_ms / 1000.0);
    }
    std::sort(waits.begin(), waits.end());
    const auto within = [&](double limit) {
      return std::count_if(waits.begin(), waits.end(), [&](double w) { return w <= limit; });
    };
    std::printf(
        "%s: of %u people, in within 1 min %zd, 10 min %zd, 1 h %zu; median of those in %.0f s, "
        "slowest %.0f s\n",
        c.name, c.people, within(60), within(600), waits.size(),
        waits.empty() ? 0.0 : waits[waits.size() / 2], waits.empty() ? 0.0 : waits.back());
    EXPECT_GE(static_cast<int>(waits.size()), c.at_least_in) << c.name;
    if (!waits.empty() && c.median_s > 0) {
      EXPECT_LE(waits[waits.size() / 2], c.median_s) << c.name;
    }
  }
}
