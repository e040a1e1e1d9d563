// The pace of passcode answers, driven on a test clock: a person's slips cost seconds, a
// guesser's cost doubles, all addresses together share one pace, a person with the right code
// goes ahead of addresses that have answered wrongly, and one-time codes are made anew no
// faster than a person reads and types them.
#include "airplay/pairing/passcode_guard.h"

#include "airplay/pairing/air_crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <queue>
#include <string>
#include <vector>

using bd_air::passcode_guard;
using outcome = passcode_guard::outcome;

namespace {

constexpr int64_t k_day_ms = 24LL * 3600 * 1000;

passcode_guard::verdict answer(passcode_guard& g, const std::string& address,
                               const std::string& given, int64_t now,
                               const std::string& code = "4821") {
  return g.check(address, code, now, [&](const std::string& c) { return c == given; });
}

passcode_guard::verdict wrong(passcode_guard& g, const std::string& address, int64_t now) {
  return answer(g, address, "----", now);
}

// What a sender told to wait does: it comes back after the whole seconds of Retry-After.
int64_t told(int64_t ms) { return bd_air::retry_after_seconds(ms) * 1000; }

// One address answering wrongly as soon as it may, from t = 0: the waits it is given.
std::vector<int64_t> waits_of_one_guesser(int answers) {
  passcode_guard g;
  std::vector<int64_t> waits;
  int64_t now = 0;
  for (int i = 0; i < answers; ++i) {
    const passcode_guard::verdict v = wrong(g, "10.0.0.1", now);
    EXPECT_EQ(v.what, outcome::wrong) << "answer " << i;
    waits.push_back(v.retry_after_ms);
    if (v.retry_after_ms > 0) {
      const passcode_guard::verdict early = wrong(g, "10.0.0.1", now + v.retry_after_ms - 1);
      EXPECT_EQ(early.what, outcome::later) << "answer " << i;
      EXPECT_EQ(early.retry_after_ms, 1);
    }
    now += v.retry_after_ms;
  }
  return waits;
}

// Guessers and one person against one guard, on a test clock. Guessers answer wrongly again the
// moment they may (after Retry-After when told to wait); with fresh_addresses each moves to an
// address never seen after every tried answer. The person is challenged at person_at (and reads
// the code in force), answers type_ms later with what it read, comes back after Retry-After,
// and reads the code again and answers anew after a wrong answer. One-time codes are made anew
// whenever the guard says so. At equal times the guessers go first.
struct scene {
  int guessers = 0;
  bool fresh_addresses = false;
  int64_t person_at = 0;
  int64_t type_ms = 10'000;
  bool one_time = false;
  int64_t until = k_day_ms;
  // The person's first answer is a slip (a wrong code), the second the code it read.
  bool person_slips = false;
};

struct outcome_of_scene {
  int64_t person_in_ms = -1;  // from its challenge to its right answer; -1: never
  int64_t tried = 0;          // wrong answers tried, everyone's
  int codes = 1;              // codes in force, one-time
};

outcome_of_scene play(const scene& sc) {
  passcode_guard g;
  outcome_of_scene out;
  std::string code = "4821";
  int next_code = 0;
  struct actor {
    int64_t at;
    int id;  // -1: the person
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
  std::string read = code;
  bool slip = sc.person_slips;
  due.push({sc.person_at + sc.type_ms, -1});
  bool person_read = false;
  while (!due.empty() && due.top().at < sc.until) {
    actor a = due.top();
    due.pop();
    if (!person_read && a.at >= sc.person_at) {
      read = code;  // the person's challenge shows the code in force
      person_read = true;
    }
    if (a.id < 0) {
      const auto v = answer(g, "192.168.1.50", slip ? "slip" : read, a.at, code);
      if (v.what == outcome::right) {
        out.person_in_ms = a.at - sc.person_at;
      } else if (v.what == outcome::later) {
        due.push({a.at + told(v.retry_after_ms), -1});
      } else {
        ++out.tried;
        slip = false;
        read = code;  // challenged again: reads the code now shown, types it
        due.push({a.at + std::max(told(v.retry_after_ms), sc.type_ms), -1});
      }
    } else {
      const auto v = answer(g, "10.1." + std::to_string(address_of[a.id]), "----", a.at, code);
      EXPECT_LE(g.addresses(), passcode_guard::k_max_addresses);
      if (v.what == outcome::wrong) {
        ++out.tried;
        if (sc.fresh_addresses) address_of[a.id] = next_address++;
        due.push({a.at + std::max<int64_t>(v.retry_after_ms, 1), a.id});
      } else {
        EXPECT_GT(v.retry_after_ms, 0);
        due.push({a.at + told(v.retry_after_ms), a.id});
      }
    }
    if (g.take_rotation_due() && sc.one_time) {
      code = std::to_string(1000 + next_code++ % 9000);
      ++out.codes;
    }
  }
  return out;
}

// Wrong answers tried over `ms` at most: both bursts, then one per step of the pace.
int64_t pace_bound(int64_t ms) {
  return passcode_guard::k_burst + passcode_guard::k_fresh_burst + ms / passcode_guard::k_pace_ms;
}

}  // namespace

TEST(PasscodeGuard, APersonsFewSlipsCostSecondsAndAGuessersCostDoubles) {
  const std::vector<int64_t> waits = waits_of_one_guesser(14);
  // Three slips free, then 2 s doubling, at most 5 minutes.
  const std::vector<int64_t> expected = {0,       0,       0,       2'000,  4'000,
                                         8'000,   16'000,  32'000,  64'000, 128'000,
                                         256'000, 300'000, 300'000, 300'000};
  EXPECT_EQ(waits, expected);
  int64_t five_slips = 0;
  for (int i = 0; i < 5; ++i) five_slips += waits[i];
  EXPECT_LE(five_slips, 10'000) << "a person who mistypes five times waits seconds";
}

TEST(PasscodeGuard, ARightAnswerAfterSlipsIsTakenAndClearsTheAddress) {
  passcode_guard g;
  for (int i = 0; i < 5; ++i) wrong(g, "10.0.0.2", i * 10'000);
  EXPECT_EQ(answer(g, "10.0.0.2", "4821", 60'000).what, outcome::right);
  EXPECT_EQ(g.addresses(), 0u);
  for (uint32_t i = 0; i < passcode_guard::k_free_wrong; ++i)
    EXPECT_EQ(wrong(g, "10.0.0.2", 60'001).what, outcome::wrong) << "slips are free again";
}

TEST(PasscodeGuard, AnswersFromAnyNumberOfAddressesShareOnePace) {
  struct pace_case {
    const char* name;
    int guessers;
    bool fresh;
  };
  const pace_case cases[] = {
      {"one address", 1, false},
      {"ten addresses", 10, false},
      {"three hundred addresses", 300, false},
      {"more addresses than are remembered", 1500, false},
      {"a fresh address for every answer", 64, true},
  };
  for (const pace_case& c : cases) {
    scene sc;
    sc.guessers = c.guessers;
    sc.fresh_addresses = c.fresh;
    sc.person_at = k_day_ms;  // no person
    const int64_t day = play(sc).tried;
    // Trying codes in turn needs 5,000 answers on average: over a day whatever the addresses.
    EXPECT_LE(day, pace_bound(k_day_ms)) << c.name;
    EXPECT_LT(day, 5'000) << c.name;
    sc.until = 600'000;
    EXPECT_LE(play(sc).tried, pace_bound(600'000) + 1) << c.name << ", ten minutes";
  }
}

TEST(PasscodeGuard, APersonWithTheRightCodeGoesAheadOfAddressesThatAnsweredWrongly) {
  struct person_case {
    const char* name;
    int guessers;
    int64_t person_at;
    bool one_time;
    bool fresh;
    bool slips;
    int64_t within_ms;  // from its challenge, its 10 s of typing included
  };
  // Guessers that started before the person have all answered wrongly; ones that start with it
  // have not, and the clean allowance takes them all at once.
  const person_case cases[] = {
      {"4 guessing addresses", 4, 600'000, false, false, false, 10'000},
      {"30 guessing addresses", 30, 600'000, false, false, false, 10'000},
      {"30 addresses starting with the person", 30, 0, false, false, false, 10'000},
      {"one-time code, 12 guessing addresses", 12, 600'000, true, false, false, 10'000},
      {"a person who slips once, 30 guessing addresses", 30, 3'600'000, false, false, true,
       2 * 10'000 + passcode_guard::k_pace_ms + passcode_guard::k_claim_step_ms + 1'000},
  };
  for (const person_case& c : cases) {
    scene sc;
    sc.guessers = c.guessers;
    sc.person_at = c.person_at;
    sc.one_time = c.one_time;
    sc.fresh_addresses = c.fresh;
    sc.person_slips = c.slips;
    sc.until = c.person_at + 3'600'000;
    const outcome_of_scene o = play(sc);
    EXPECT_GE(o.person_in_ms, 0) << c.name;
    EXPECT_LE(o.person_in_ms, c.within_ms) << c.name;
  }
}

TEST(PasscodeGuard, AOneTimeCodeLastsLongEnoughToBeReadAndTyped) {
  // Against 12 guessing addresses, a person challenged at any moment gets in with the code it
  // read, however the codes change meanwhile.
  int64_t slowest = 0;
  int codes = 0;
  for (int64_t at = 0; at < 900'000; at += 7'000) {
    scene sc;
    sc.guessers = 12;
    sc.one_time = true;
    sc.person_at = at;
    sc.until = at + 120'000;
    const outcome_of_scene o = play(sc);
    ASSERT_GE(o.person_in_ms, 0) << "challenged at " << at;
    slowest = std::max(slowest, o.person_in_ms);
    codes = std::max(codes, o.codes);
  }
  EXPECT_LE(slowest, 10'000);
  EXPECT_GT(codes, 2) << "the guessers did make new codes";

  passcode_guard g;
  // Ten wrong answers at once make no new code before it has been in force a minute.
  for (int i = 0; i < 10; ++i) wrong(g, "10.4." + std::to_string(i), 0);
  EXPECT_FALSE(g.take_rotation_due());
  wrong(g, "10.4.20", passcode_guard::k_min_code_ms);
  EXPECT_TRUE(g.take_rotation_due());
  EXPECT_FALSE(g.take_rotation_due()) << "told once";
  const int64_t t = passcode_guard::k_min_code_ms;
  // The new code is in force; the one replaced still counts a while for a clean address, never
  // for one that has answered wrongly.
  EXPECT_EQ(answer(g, "10.4.1", "4821", t + 1'000, "0007").what, outcome::wrong);
  EXPECT_EQ(answer(g, "10.4.30", "4821", t + 30'000, "0007").what, outcome::right);
  EXPECT_EQ(answer(g, "10.4.31", "0007", t + 30'000, "0007").what, outcome::right);
  EXPECT_EQ(answer(g, "10.4.32", "4821", t + passcode_guard::k_previous_code_ms + 1, "0007").what,
            outcome::wrong);
  // A code replaced for another reason (a session began) no longer counts at all.
  EXPECT_EQ(answer(g, "10.4.33", "0007", t + 61'000, "0420").what, outcome::wrong);
}

TEST(PasscodeGuard, ManyAddressesThatNeverAnsweredWronglyShareTheCleanAllowance) {
  // The trade-off left: hundreds of addresses, each with its first try unspent, compete with
  // the person for the clean allowance until each has spent it.
  struct many_case {
    int guessers;
    bool fresh;
  };
  for (const many_case c : {many_case{100, false}, many_case{300, false}}) {
    scene sc;
    sc.guessers = c.guessers;
    sc.fresh_addresses = c.fresh;
    sc.person_at = 0;
    sc.until = 4 * 3'600'000;
    const outcome_of_scene o = play(sc);
    const int64_t others = c.guessers - passcode_guard::k_burst - passcode_guard::k_fresh_burst;
    std::printf("%d addresses starting with the person: in after %.0f s\n", c.guessers,
                o.person_in_ms / 1000.0);
    EXPECT_GE(o.person_in_ms, 0);
    EXPECT_LE(o.person_in_ms, (others + 1) * passcode_guard::k_pace_ms + 10'000 + 1'000);
  }
}

TEST(PasscodeGuard, AFullTableNeverKeepsACleanAddressOut) {
  passcode_guard g;
  int64_t now = 0;
  // Wrong answers from more addresses than are remembered, as the pace lets them in.
  for (size_t i = 0; i < passcode_guard::k_max_addresses + 50; ++i) {
    passcode_guard::verdict v = wrong(g, "10.7." + std::to_string(i), now);
    while (v.what == outcome::later) {
      now += v.retry_after_ms;
      v = wrong(g, "10.7." + std::to_string(i), now);
    }
    ASSERT_LE(g.addresses(), passcode_guard::k_max_addresses);
  }
  // The pace is spent; the clean allowance has steps again by now.
  EXPECT_EQ(wrong(g, "10.7.0", now).what, outcome::later);
  EXPECT_EQ(answer(g, "10.8.1", "4821", now + passcode_guard::k_pace_ms).what, outcome::right);
}

TEST(PasscodeGuard, OnlyAnAnswerToTheChallengeGivenIsTriedOrCounted) {
  passcode_guard::instance().reset();
  const std::string nonce = "0123456789ABCDEF0123456789ABCDEF";
  auto digest = [&](const std::string& given_nonce, const std::string& code) {
    const std::string ha1 = bd_air::hex_md5("u:AirPlay:" + code, false);
    const std::string ha2 = bd_air::hex_md5("ANNOUNCE:rtsp://x/1", false);
    const std::string response = bd_air::hex_md5(ha1 + ":" + given_nonce + ":" + ha2, false);
    return "Digest username=\"u\", realm=\"AirPlay\", nonce=\"" + given_nonce +
           "\", uri=\"rtsp://x/1\", response=\"" + response + "\"";
  };
  using bd_air::answer_kind;
  auto check = [&](const std::string& authorization) {
    return bd_air::check_passcode_answer("10.6.0.1", authorization, "ANNOUNCE", "rtsp://x/1",
                                         "4821", nonce)
        .kind;
  };
  EXPECT_EQ(check(""), answer_kind::none);
  EXPECT_EQ(check(digest("FEDCBA9876543210FEDCBA9876543210", "4821")), answer_kind::none);
  EXPECT_EQ(passcode_guard::instance().addresses(), 0u) << "nothing counted";
  for (uint32_t i = 0; i < passcode_guard::k_free_wrong; ++i)
    EXPECT_EQ(check(digest(nonce, "0000")), answer_kind::wrong);
  EXPECT_EQ(check(digest(nonce, "0001")), answer_kind::wrong);
  const bd_air::answer_result held = bd_air::check_passcode_answer(
      "10.6.0.1", digest(nonce, "4821"), "ANNOUNCE", "rtsp://x/1", "4821", nonce);
  EXPECT_EQ(held.kind, answer_kind::later) << "not tried while the address waits";
  EXPECT_EQ(bd_air::retry_after_seconds(held.retry_after_ms), 2);
  passcode_guard::instance().reset();
  EXPECT_EQ(check(digest(nonce, "4821")), answer_kind::right);
}
