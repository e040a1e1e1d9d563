// Slows down and then refuses password guesses, per source and for all sources together. The
// link's sources are the users of the processes at the other end (every local client connects
// from 127.0.0.1), other than the receiver's own; a peer elsewhere is known by its address. A
// source may fail a few times freely; after that each failure closes it for a time that doubles
// with every further failure, up to a ceiling, and a success clears it. While a source is closed
// its guesses are refused without being compared. The same holds for all sources together with a
// larger allowance; while that is closed, only a source with no failure on record is still
// heard, so the client that knows the password gets in during an attack from other sources, and
// every new source the attacker uses costs it its only guess.
//
// Threads: one, the link server's worker.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace bd_rodozev {

class password_guard {
 public:
  struct limits {
    uint32_t free_failures;
    uint32_t first_delay_ms;
    uint32_t max_delay_ms;
  };
  static constexpr limits per_source{5, 1000, 60000};
  static constexpr limits in_total{20, 1000, 30000};
  // Sources on record at most; a full record forgets the quietest, and sources it does not
  // know count as failed before while all sources are closed.
  static constexpr size_t max_sources = 1024;
  // A source with no failure for this long is forgotten.
  static constexpr uint32_t forget_ms = 10 * 60 * 1000;

  enum class verdict { check, refused_source, refused_total };

  // Whether a guess from the source may be compared now (times in ms on a wrapping clock).
  verdict admit(const std::string& source, uint32_t now);
  // The guess was wrong. True when this failure closed the source or all sources where they
  // were open after the last success (the one line a burst logs).
  bool failed(const std::string& source, uint32_t now);
  // The guess was right: the source's record goes.
  void succeeded(const std::string& source);

  uint32_t failures(const std::string& source) const;
  uint32_t total_failures() const { return total_.failures; }

 private:
  struct record {
    uint32_t failures = 0;
    uint32_t closed_until = 0;
    uint32_t last = 0;
    bool told = false;  // closed once since it was clear: the burst was logged
  };
  static bool closed(const record& r, uint32_t now) {
    return r.told && static_cast<int32_t>(r.closed_until - now) > 0;
  }
  // Counts a failure into r; true when it is the first one that closes it since it was clear.
  static bool count_failure(record& r, const limits& l, uint32_t now);
  void forget_quiet(uint32_t now);

  std::unordered_map<std::string, record> sources_;
  record total_;
};

}  // namespace bd_rodozev
