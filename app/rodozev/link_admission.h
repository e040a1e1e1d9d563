// What the link's command listener lets in, decided as each connection is accepted and before
// it costs more than its descriptor: per user, how many connections it holds at any stage (from
// the accept to the descriptor's close, handshake or not), and how fast its connections are
// admitted; for the listener, how fast it refuses connections before it stops accepting for a
// moment. A "user" is the owner of the process at the other end; the receiver's own user (the
// meeting client's) is bounded apart and never by rate, so other users together cannot keep it
// out or slow it down beyond one pause.
//
// A refusal costs the receiver an accept and a close in the kernel plus one lookup of the peer's
// owner; connecting and resetting at full rate would take a core in refusals alone. So once the
// listener's refusal budget is spent it stops accepting until the budget has partly come back:
// meanwhile connections wait in the kernel's queue (the meeting client's among them, taken as
// soon as the accepting resumes) and a flood's connects are held back by the kernel at its own
// cost. The budget's burst covers a full queue, so one resumption reaches every connection
// waiting in it.
//
// Threads: any (the listener's I/O thread asks; tickets go where descriptors close).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/platform/util/ref_count.h"

namespace bd_rodozev {

class link_admission {
 public:
  struct limits {
    size_t held_per_user;          // another user's connections at once, any stage
    size_t held_other_users;       // all other users' together
    size_t held_own_user;          // the receiver's own user's: only a runaway process meets it
    uint32_t rate_per_user;        // another user's connections admitted a second, on average
    uint32_t burst_per_user;       // and at once
    uint32_t refusals_per_second;  // refusals a second, on average, before the listener pauses
    uint32_t refusal_burst;        // and at once (at least the listener's queue)
  };
  static constexpr limits defaults{48, 256, 512, 20, 64, 4096, 2048};

  // The connection's fate: admitted with a ticket to keep until its descriptor closes, or
  // refused; with a pause, the listener stops accepting for that long first.
  struct decision {
    bool admit = false;
    uint32_t pause_ms = 0;
    wdn::ref_ptr_t<wdn::ref_count_it> ticket;
  };

  explicit link_admission(limits l = defaults);
  ~link_admission();
  link_admission(const link_admission&) = delete;
  link_admission& operator=(const link_admission&) = delete;

  // A connection of `source` (its user, or a name for a peer whose owner is unknown) accepted
  // at now_ms (a wrapping millisecond clock). `refused`: another bound already refuses it; it
  // counts against the listener's refusal budget all the same.
  decision on_accept(const std::string& source, bool own_user, uint32_t now_ms,
                     bool refused = false);

  // Connections held now: of the source, of all other users together.
  size_t held(const std::string& source) const;
  size_t held_by_others() const;
  // Connections refused since the last call (for one log line per burst).
  uint64_t take_refused();

  // Shared with the tickets, which may outlive this object.
  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace bd_rodozev
