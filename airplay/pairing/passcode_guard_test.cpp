// The pace of passcode answers, driven on a test clock: a person's slips cost seconds, a
// guesser's cost doubles, all addresses together share one pace, a person with the right code
// goes ahead of addresses that have answered wrongly, and one-time codes are made anew no
// faster than a person reads and types them.
#include "airplay/pairing/passcode_guard.h"

#include "airplay/pairing/air_crypto.h"
#include "airplay/testing/passcode_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using bd_air::passcode_guard;
using namespace bd_air::test;

namespace {

// One address answering wrongly as soon as it may, from t = 0: the waits it is given.
std::vector<int64_t> waits_of_one_guesser(int answers) {
  passcode_guard g;
  std::vector<int64_t> waits;
  int64_t now = 0;
  for (int i = 0; i < answers; ++i) {
    const passcode_guard::verdict v = wrong(g, "10.0.0.1", now);
    EXPECT_EQ(v.what, outcome::wrong) << "answer " << i;
    waits.push_back(v.retry_after_ms);
    now += v.retry_after_ms;
  }
  return waits;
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
    int64_t poll_ms;
    double fresh_per_s;
    bool one_time;
    int64_t until = k_day_ms;
  };
  const pace_case cases[] = {
      {"one address", 1, false, 0, 0, false},
      {"ten addresses", 10, false, 0, 0, false},
      {"three hundred addresses", 300, false, 0, 0, false},
      {"more addresses than are remembered", 1500, false, 0, 0, false},
      {"a fresh address for every answer", 64, true, 0, 0, false},
      {"a fresh address for every answer, one-time codes", 64, true, 0, 0, true},
      // Shorter: each is millions of answers a day.
      {"four addresses polling every 10 ms", 4, true, 10, 0, false, 1'200'000},
      {"twenty new addresses a second", 0, false, 0, 20, false, 2 * 3'600'000},
  };
  for (const pace_case& c : cases) {
    scene sc;
    sc.guessers = c.guessers;
    sc.fresh_addresses = c.fresh;
    sc.poll_ms = c.poll_ms;
    sc.fresh_per_s = c.fresh_per_s;
    sc.one_time = c.one_time;
    sc.person_at = k_day_ms;  // no person
    sc.until = c.until;
    const outcome_of_scene day = play(sc);
    // At no moment more codes tried than both bursts and one a step: trying codes in turn needs
    // 5,000 on average, over a day whatever the addresses.
    EXPECT_LE(day.most_past_pace, 0) << c.name;
    EXPECT_LT(day.codes_tried, 5'000) << c.name;
    EXPECT_EQ(day.early_tried, 0) << c.name;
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

// Two codes tried for one answer (a clean address, while the code replaced a moment ago still
// counts) are two answers: guessing a one-time code from a new address for every answer takes
// as long as the pace says, 10,000 codes tried on average at one a step.
TEST(PasscodeGuard, AOneTimeCodeTakesAsLongToGuessAsDocumented) {
  passcode_guard g;
  for (int i = 0; i < 10; ++i) wrong(g, "10.5." + std::to_string(i), 0);
  wrong(g, "10.5.20", passcode_guard::k_min_code_ms);
  ASSERT_TRUE(g.take_rotation_due());
  auto codes_tried = [&](const std::string& address, int64_t at) {
    int tried = 0;
    g.check(address, "0007", at, [&](const std::string&) { return ++tried, false; });
    return tried;
  };
  const int64_t t = passcode_guard::k_min_code_ms + passcode_guard::k_pace_ms;
  EXPECT_EQ(codes_tried("10.5.30", t), 2) << "a clean address: the code and the one replaced";
  EXPECT_EQ(codes_tried("10.5.1", t + 2 * passcode_guard::k_pace_ms), 1)
      << "one with wrong answers";

  scene sc;
  sc.guessers = 64;
  sc.fresh_addresses = true;
  sc.one_time = true;
  sc.person_at = 3 * k_day_ms;  // no person
  sc.until = 2 * k_day_ms;
  const outcome_of_scene o = play(sc);
  const double hours = 10'000.0 / (static_cast<double>(o.codes_tried) / 48);
  std::printf(
      "one-time codes, a new address for every answer: %lld codes tried in 48 h over %d "
      "codes shown: one found after %.1f h on average\n",
      static_cast<long long>(o.codes_tried), o.codes, hours);
  EXPECT_GT(o.codes, 100);
  EXPECT_GE(hours, 55.0);
  EXPECT_LT(hours, 57.0);
}

// An answer that comes back before the time it was told (Retry-After) is not tried, and is told
// to wait as long again: asking over and over never comes before waiting as told.
TEST(PasscodeGuard, AnAnswerBeforeItsRetryAfterLosesItsPlace) {
  struct place_case {
    const char* name;
    bool clean;  // told to wait for a step of the pace, not for its own wrong answers
  };
  for (const place_case c : {place_case{"an address with wrong answers", false},
                             place_case{"a clean address waiting for a step", true}}) {
    SCOPED_TRACE(c.name);
    passcode_guard g;
    int64_t now = 0;
    if (c.clean) {
      // Both bursts spent by others.
      for (uint32_t i = 0; i < passcode_guard::k_burst + passcode_guard::k_fresh_burst; ++i)
        ASSERT_EQ(wrong(g, "10.3." + std::to_string(i), now).what, outcome::wrong);
    } else {
      for (uint32_t i = 0; i <= passcode_guard::k_free_wrong; ++i) wrong(g, "10.2.0.1", now);
    }
    const std::string poller = c.clean ? "10.2.0.2" : "10.2.0.1";
    const passcode_guard::verdict first = answer(g, poller, "4821", ++now);
    ASSERT_EQ(first.what, outcome::later);
    // Beside a clean poller, one told the same at the same moment waits as told: it is tried.
    int64_t obeyer_due = 0;
    if (c.clean) {
      const passcode_guard::verdict o = answer(g, "10.2.0.3", "4821", now);
      ASSERT_EQ(o.what, outcome::later);
      obeyer_due = now + told(o.retry_after_ms);
    }
    // The same answer every 10 ms, for a minute: never tried.
    int tried = 0;
    for (int i = 1; i <= 6'000; ++i) {
      if (obeyer_due && now + 10 * i >= obeyer_due) {
        EXPECT_EQ(answer(g, "10.2.0.3", "4821", obeyer_due).what, outcome::right);
        obeyer_due = 0;
      }
      const auto v =
          g.check(poller, "4821", now + 10 * i, [&](const std::string&) { return ++tried, true; });
      ASSERT_EQ(v.what, outcome::later) << "poll " << i;
      EXPECT_EQ(v.retry_after_ms, told(first.retry_after_ms));
    }
    EXPECT_EQ(tried, 0);
    EXPECT_EQ(obeyer_due, 0);
    now += 60'000;
    // The poller stops polling and waits as told: then it is tried.
    now += told(first.retry_after_ms);
    passcode_guard::verdict v = answer(g, poller, "4821", now);
    while (v.what == outcome::later) {
      now += told(v.retry_after_ms);
      v = answer(g, poller, "4821", now);
    }
    EXPECT_EQ(v.what, outcome::right);
  }
}

// Answers refused before their Retry-After are answers heard: an address that keeps coming back
// early for hours keeps its wrong answers (and its wait to come), and is never taken for a clean
// one, which would also be tried against a one-time code replaced a moment ago. One quiet for
// an hour is forgotten.
TEST(PasscodeGuard, AnAddressHeardWithinTheHourKeepsItsWrongAnswers) {
  struct memory_case {
    const char* name;
    int64_t poll_ms;  // 0: quiet after its last tried answer
    int64_t quiet_ms;
    bool remembered;
  };
  const memory_case cases[] = {
      {"polling twice a second for two hours", 500, 0, true},
      {"polling twice a second for two hours, then quiet 59 minutes", 500, 59 * 60'000, true},
      {"quiet for an hour", 0, passcode_guard::k_forget_ms, false},
  };
  for (const memory_case& c : cases) {
    SCOPED_TRACE(c.name);
    passcode_guard g;
    int64_t now = 0;
    const std::string guesser = "10.11.0.1";
    for (uint32_t i = 0; i <= passcode_guard::k_free_wrong; ++i)
      ASSERT_EQ(wrong(g, guesser, now).what, outcome::wrong);
    if (c.poll_ms > 0) {
      for (const int64_t until = now + 2 * 3'600'000; now < until;) {
        now += c.poll_ms;
        ASSERT_EQ(wrong(g, guesser, now).what, outcome::later) << "at " << now;
      }
      now += told(passcode_guard::k_first_wait_ms);
    }
    now += c.quiet_ms;
    // Others' wrong answers make a new one-time code; the one replaced still counts a minute
    // for clean addresses.
    for (int i = 0; i < 5; ++i) wrong(g, "10.12.0." + std::to_string(i), now);
    ASSERT_TRUE(g.take_rotation_due());
    int codes_tried = 0;
    const passcode_guard::verdict v = g.check(guesser, "0007", now + 1, [&](const std::string&) {
      ++codes_tried;
      return false;
    });
    ASSERT_EQ(v.what, outcome::wrong);
    EXPECT_EQ(codes_tried, c.remembered ? 1 : 2);
    // Its fifth wrong answer waits 4 s; a forgotten address's first is a free slip.
    EXPECT_EQ(v.retry_after_ms, c.remembered ? 2 * passcode_guard::k_first_wait_ms : 0);
  }
}

// The bounds that docs/bounds.md gives, in random scenes: guessers from a few to hundreds of
// addresses, moving to new ones or not, polling or waiting as told, new addresses a second,
// one-time or fixed codes, a person who slips or not.
TEST(PasscodeGuard, RandomScenesKeepTheDocumentedBounds) {
  std::mt19937 random(20240617);
  for (int n = 0; n < 16; ++n) {
    scene sc;
    sc.seed = random();
    sc.guessers = static_cast<int>(random() % 301);
    sc.fresh_addresses = random() % 2;
    const int64_t polls[] = {0, 10, 500, 3'000};
    sc.poll_ms = polls[random() % 4];
    if (sc.poll_ms == 10) sc.guessers = std::min(sc.guessers, 8);  // the test's own time
    const double rates[] = {0, 0, 1, 5, 20};
    sc.fresh_per_s = rates[random() % 5];
    sc.one_time = random() % 2;
    sc.person_at = static_cast<int64_t>(random() % 450'000);
    sc.person_slips = random() % 2;
    sc.until = 900'000;
    const outcome_of_scene o = play(sc);
    SCOPED_TRACE("scene " + std::to_string(n) + ": " + std::to_string(sc.guessers) +
                 " guessers, polling " + std::to_string(sc.poll_ms) + " ms, " +
                 std::to_string(sc.fresh_per_s) + " new addresses a second");
    EXPECT_LE(o.most_past_pace, 0) << "at most both bursts and one code a step, at any moment";
    EXPECT_EQ(o.early_tried, 0) << "no answer tried before the time it was told";
    EXPECT_EQ(o.too_soon, 0) << "three slips free, then 2 s doubling to 5 minutes";
  }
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
