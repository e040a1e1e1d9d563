// The pace of passcode answers: a person's slips cost seconds, a guesser's cost doubles, many
// addresses share one pace, turns are kept in order, and one-time codes are made anew.
#include "airplay/pairing/passcode_guard.h"

#include "airplay/pairing/air_crypto.h"

#include <gtest/gtest.h>

#include <queue>
#include <string>
#include <vector>

using bd_air::passcode_guard;
using outcome = passcode_guard::outcome;

namespace {

constexpr int64_t k_day_ms = 24LL * 3600 * 1000;

passcode_guard::verdict wrong(passcode_guard& g, const std::string& address, int64_t now) {
  return g.check(address, "4821", now, [] { return false; });
}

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

// Guessers that each answer again the moment they are told, for `ms`: how many answers were
// checked. With fresh addresses each guesser moves to a new address after each checked answer.
int64_t checked_in(int guessers, bool fresh_addresses, int64_t ms) {
  passcode_guard g;
  struct guesser {
    int64_t at;
    int id;
    int address;
  };
  auto later = [](const guesser& a, const guesser& b) { return a.at > b.at; };
  std::priority_queue<guesser, std::vector<guesser>, decltype(later)> due(later);
  for (int i = 0; i < guessers; ++i) due.push({0, i, i});
  int next_address = guessers;
  int64_t checked = 0;
  while (!due.empty() && due.top().at < ms) {
    guesser q = due.top();
    due.pop();
    const auto v = wrong(g, "10.1." + std::to_string(q.address), q.at);
    EXPECT_LE(g.addresses(), passcode_guard::k_max_addresses);
    if (v.what == outcome::wrong) {
      ++checked;
      if (fresh_addresses) q.address = next_address++;
      q.at += 1;  // the next guess follows at once
    } else {
      EXPECT_GT(v.retry_after_ms, 0);
      q.at += v.retry_after_ms;
    }
    due.push(q);
  }
  return checked;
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
  // Never shut out: once the wait has passed the right code is taken.
  EXPECT_EQ(g.check("10.0.0.2", "4821", 60'000, [] { return true; }).what, outcome::right);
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
      {"three hundred addresses, more than are remembered", 300, false},
      {"a fresh address for every answer", 64, true},
  };
  for (const pace_case& c : cases) {
    const int64_t day = checked_in(c.guessers, c.fresh, k_day_ms);
    // Trying codes in turn needs 5,000 answers on average: over a day whatever the addresses.
    EXPECT_LE(day, 86'400'000 / passcode_guard::k_pace_ms + passcode_guard::k_burst) << c.name;
    EXPECT_LT(day, 5'000) << c.name;
  }
  // Ten minutes of a many-address guesser: the burst and one answer per pace step.
  EXPECT_LE(checked_in(1000, false, 600'000), 10 + 30 + 1);
}

TEST(PasscodeGuard, TurnsOnTheSharedPaceComeInTheOrderTheyWereGiven) {
  passcode_guard g;
  for (uint32_t i = 0; i < passcode_guard::k_burst; ++i)
    EXPECT_EQ(wrong(g, "10.2." + std::to_string(i), 0).what, outcome::wrong);
  const auto first = wrong(g, "10.3.1", 0);
  const auto person = g.check("10.3.2", "4821", 1'000, [] { return true; });
  ASSERT_EQ(first.what, outcome::later);
  ASSERT_EQ(person.what, outcome::later);
  EXPECT_EQ(first.retry_after_ms, passcode_guard::k_pace_ms);
  EXPECT_EQ(1'000 + person.retry_after_ms, 2 * passcode_guard::k_pace_ms);
  // A guesser that asks again and again gets no earlier step than the person's.
  for (int64_t t = 2'000; t < 2 * passcode_guard::k_pace_ms; t += 1'000)
    EXPECT_EQ(wrong(g, "10.3.3", t).what, outcome::later) << t;
  EXPECT_EQ(wrong(g, "10.3.1", passcode_guard::k_pace_ms).what, outcome::wrong);
  EXPECT_EQ(g.check("10.3.2", "4821", 2 * passcode_guard::k_pace_ms, [] { return true; }).what,
            outcome::right);
  // A turn not taken lapses.
  const auto lapsing = wrong(g, "10.3.4", 2 * passcode_guard::k_pace_ms);
  ASSERT_EQ(lapsing.what, outcome::later);
  const int64_t late =
      2 * passcode_guard::k_pace_ms + lapsing.retry_after_ms + passcode_guard::k_turn_grace_ms + 1;
  EXPECT_EQ(wrong(g, "10.3.4", late).what, outcome::wrong) << "the pace has recovered by then";
}

TEST(PasscodeGuard, OneTimeCodeIsDueAfterAFewWrongAnswersAgainstIt) {
  passcode_guard g;
  for (uint32_t i = 0; i + 1 < passcode_guard::k_rotate_after; ++i) {
    wrong(g, "10.4." + std::to_string(i), 0);
    EXPECT_FALSE(g.take_rotation_due());
  }
  wrong(g, "10.4.9", 0);
  EXPECT_TRUE(g.take_rotation_due());
  EXPECT_FALSE(g.take_rotation_due()) << "told once";
  // A new code starts its own count.
  for (uint32_t i = 0; i + 1 < passcode_guard::k_rotate_after; ++i)
    g.check("10.5." + std::to_string(i), "0007", 1, [] { return false; });
  EXPECT_FALSE(g.take_rotation_due());
}

TEST(PasscodeGuard, OnlyAnAnswerToTheChallengeGivenIsTriedOrCounted) {
  passcode_guard::instance().reset();
  const std::string nonce = "0123456789ABCDEF0123456789ABCDEF";
  auto answer = [&](const std::string& given_nonce, const std::string& code) {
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
  EXPECT_EQ(check(answer("FEDCBA9876543210FEDCBA9876543210", "4821")), answer_kind::none);
  EXPECT_EQ(passcode_guard::instance().addresses(), 0u) << "nothing counted";
  for (uint32_t i = 0; i < passcode_guard::k_free_wrong; ++i)
    EXPECT_EQ(check(answer(nonce, "0000")), answer_kind::wrong);
  EXPECT_EQ(check(answer(nonce, "0001")), answer_kind::wrong);
  const bd_air::answer_result held = bd_air::check_passcode_answer(
      "10.6.0.1", answer(nonce, "4821"), "ANNOUNCE", "rtsp://x/1", "4821", nonce);
  EXPECT_EQ(held.kind, answer_kind::later) << "not tried while the address waits";
  EXPECT_EQ(bd_air::retry_after_seconds(held.retry_after_ms), 2);
  passcode_guard::instance().reset();
  EXPECT_EQ(check(answer(nonce, "4821")), answer_kind::right);
}
