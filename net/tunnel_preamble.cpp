/*
 * Builds, reads and installs the preamble sent ahead of a tunnelled connection's own data. The
 * builder writes the fields in the order the reader takes them, so a change to one needs the same
 * change in the other. The set-up function puts the built chain before the old connect data in a
 * cloned context, leaving the caller's context as it was.
 */
#include "net/tunnel_preamble.h"

#include <algorithm>

namespace wdn {

msg_db_t* make_tunnel_preamble(const socket_ctx_t* local, const socket_ctx_t* next) {
  if (!next) return nullptr;
  const std::string& url = next->m_url;
  // Sized to fit: a long URL must not leave the peer a cut-off preamble.
  const uint32_t need =
      1 + 4 + 4 + static_cast<uint32_t>(url.size()) + 4 + 4 * tunnel_preamble_t::value_count;
  // A 20-byte URL needs 97 bytes and gets 1024; a 2008-byte one needs 2085 and gets just that.
  msg_db_t* c = msg_db_t::create(std::max<uint32_t>(1024, need));
  if (!c) return nullptr;
  msg_db_writer_t w(c);
  w.write_u8(tunnel_preamble_t::command_connect);
  w.write_u32(0);
  w.write_string(url);
  w.write_u32(tunnel_preamble_t::value_count);
  w.write_u32(local ? local->m_retries : 0xFFFFFFFFu);
  for (uint32_t i = 1; i < tunnel_preamble_t::value_count; ++i) w.write_u32(0);
  if (!w.ok()) {
    c->release();
    return nullptr;
  }
  return c;
}

int read_tunnel_preamble(const msg_db_t* chain, tunnel_preamble_t& out, uint32_t* used) {
  if (!chain || chain->length() == 0) return 2;
  // Reading uses up the chain, so it is done on a duplicate, whose shrinking length also yields
  // the bytes used.
  msg_db_t* copy = chain->duplicate();
  if (!copy) return 1;
  const uint32_t total = copy->length();
  msg_db_reader_t r(copy);
  tunnel_preamble_t p;
  r.read_u8(p.command);
  r.read_u32(p.reserved);
  r.read_string(p.url);
  uint32_t count = 0;
  r.read_u32(count);
  // A wrong count becomes 0, which skips the loop and fails the check below, so values is not
  // overrun.
  if (r.ok() && count != tunnel_preamble_t::value_count) count = 0;
  for (uint32_t i = 0; r.ok() && i < count; ++i) r.read_u32(p.values[i]);
  const bool good = r.ok() && count == tunnel_preamble_t::value_count;
  const uint32_t left = copy->length();
  copy->release();
  if (!good) return 507;
  if (used) *used = total - left;
  // Assigned only on success: after a 507 the caller's out and used are unchanged.
  out = std::move(p);
  return 0;
}

int make_tunnel_local_ctx(const socket_ctx_t* local, const socket_ctx_t* remote,
                          ref_ptr_t<socket_ctx_t>& out) {
  const socket_ctx_t* next = remote ? remote->next_peer() : nullptr;
  if (!local || !next) return 2;
  msg_db_t* pre = make_tunnel_preamble(local, next);
  if (!pre) return 1;
  if (local->m_connect_data) {
    msg_db_t* old = local->m_connect_data->duplicate();
    if (!old) {
      pre->release();
      return 1;
    }
    pre->append(old);
  }
  socket_ctx_t* copy = local->clone_chain();
  if (!copy) {
    pre->release();
    return 1;
  }
  copy->set_connect_data(pre);
  pre->release();
  out = copy;
  copy->release();
  return 0;
}

}  // namespace wdn
