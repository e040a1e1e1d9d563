#include "app/rodozev/password_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace bd_rodozev {
namespace {

using verdict = password_guard::verdict;

// Fails the source's guesses as fast as they are admitted for the span; the guesses compared.
int hammer(password_guard& g, const std::string& source, uint32_t& now, uint32_t span) {
  int compared = 0;
  for (const uint32_t end = now + span; static_cast<int32_t>(end - now) > 0; now += 10) {
    if (g.admit(source, now) != verdict::check) continue;
    ++compared;
    g.failed(source, now);
  }
  return compared;
}

TEST(PasswordGuard, FiveFreeThenADoublingDelayResetBySuccess) {
  password_guard g;
  uint32_t now = 0xFFFFF000u;  // the clock wraps on the way
  int told = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(g.admit("a", now), verdict::check) << i;
    told += g.failed("a", now);
  }
  EXPECT_EQ(told, 1);  // one line for the burst
  EXPECT_EQ(g.admit("a", now), verdict::refused_source);
  EXPECT_EQ(g.admit("a", now + 999), verdict::refused_source);
  ASSERT_EQ(g.admit("a", now + 1000), verdict::check);
  now += 1000;
  EXPECT_FALSE(g.failed("a", now));  // the same burst: not told again
  EXPECT_EQ(g.admit("a", now + 1999), verdict::refused_source);
  EXPECT_EQ(g.admit("a", now + 2000), verdict::check);
  // Another source is not touched by a's failures.
  EXPECT_EQ(g.admit("b", now), verdict::check);
  // A success clears the source.
  g.succeeded("a");
  EXPECT_EQ(g.failures("a"), 0u);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(g.admit("a", now), verdict::check);
    g.failed("a", now);
  }
  EXPECT_EQ(g.admit("a", now), verdict::check);
}

TEST(PasswordGuard, GuessesPerSourceAndInTotalAreFewOverMinutes) {
  password_guard g;
  uint32_t now = 1000;
  // One source hammering for ten minutes: 5 free, then 1, 2, 4 ... 60 s apart.
  const int one = hammer(g, "10.0.0.1", now, 10 * 60 * 1000);
  EXPECT_LE(one, 5 + 7 + 10);
  // Many sources: each gets its free guesses only until all together are closed; then a new
  // source is heard once and a known one not at all.
  password_guard t;
  now = 1000;
  int compared = 0;
  for (int s = 0; s < 50; ++s) compared += hammer(t, "10.0.1." + std::to_string(s), now, 100);
  EXPECT_LE(compared, 20 + 50);
  EXPECT_EQ(t.admit("10.0.1.3", now), verdict::refused_total);
  // The client that knows the password, from a source without failures, is heard.
  EXPECT_EQ(t.admit("127.0.0.1", now), verdict::check);
  t.succeeded("127.0.0.1");
  // Sources beyond the record's size do not buy fresh guesses while all are closed.
  int fresh = 0;
  for (size_t s = 0; s < password_guard::max_sources + 200; ++s) {
    const std::string src = "10.1." + std::to_string(s / 256) + "." + std::to_string(s % 256);
    if (t.admit(src, now) == verdict::check) {
      ++fresh;
      t.failed(src, now);
    }
  }
  EXPECT_LE(fresh, static_cast<int>(password_guard::max_sources));
  // Quiet for long enough, everything is forgotten.
  now += password_guard::forget_ms + 60000;
  EXPECT_EQ(t.admit("10.0.1.3", now), verdict::check);
}

}  // namespace
}  // namespace bd_rodozev
