// What the link's command listener lets in, decided as each connection is accepted and before
// it costs more than its descriptor: per user, how many connections it holds at any stage (from
// the accept to the descriptor's close, handshake or not), and how fast its connections are
// admitted. A "user" is the owner of the process at the other end; peers whose owner is unknown
// (gone before their accept) share one record as if they were one other user. The receiver's own
// user (the meeting client's) is bounded apart and never by rate, so other users together cannot
// keep it out or slow it down.
//
// Refusals do not stop the listener: a paused listener leaves the kernel's queue to fill with a
// flood's connections, and the kernel then drops the meeting client's connect until its retry a
// second or more later. So every connection is taken at once and a refused one costs an accept,
// a look at its state (and, while its peer is open, one lookup of its owner) and a reset; the
// connecting process pays more for each than the receiver does. Only a flood past the listener's
// CPU budget for refusals pauses it (net/async_acceptor.h).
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
  };
  static constexpr limits defaults{48, 256, 512, 20, 64};

  // The connection's fate: admitted with a ticket to keep until its descriptor closes, or
  // refused.
  struct decision {
    bool admit = false;
    wdn::ref_ptr_t<wdn::ref_count_it> ticket;
  };

  explicit link_admission(limits l = defaults);
  ~link_admission();
  link_admission(const link_admission&) = delete;
  link_admission& operator=(const link_admission&) = delete;

  // A connection of `source` (its user, or a name for a peer whose owner is unknown) accepted
  // at now_ms (a wrapping millisecond clock). `refused`: another bound already refuses it; it
  // is counted with the refusals all the same.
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
