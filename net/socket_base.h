#pragma once
// Owns one operating-system socket: opens, binds, marks QoS, sends and receives.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <utility>

#include "net/net_base.h"
#include "net/socket_ctx.h"

namespace wdn {

// DSCP of a QoS traffic type (1 background; 2, 3 excellent effort and audio/video;
// 4, 5 voice and control) and the matching Linux socket priority.
uint8_t dscp_of_traffic_type(uint32_t traffic_type);
int priority_of_traffic_type(uint32_t traffic_type);

class socket_base_t : public ref_count_t<null_lock> {
 public:
  // Opens a socket for local (when given) and applies the stream settings and TTL floor.
  socket_base_t(socket_ctx_t* local, socket_ctx_t* remote);
  // Adopts an existing handle (an accepted connection, or a UDP acceptor's shared handle).
  socket_base_t(socket_ctx_t* local, int handle, socket_ctx_t* remote, bool borrowed);
  ~socket_base_t() override;

  int open(socket_ctx_t* local, socket_ctx_t* remote);
  int bind();
  int listen(int backlog);
  int set_opt(int level, int name, const void* value, socklen_t len);
  int get_opt(int level, int name, void* value, socklen_t* len);
  int set_nonblocking();
  // Marks the socket's traffic with the local context's QoS traffic type (IP_TOS or
  // IPV6_TCLASS plus SO_PRIORITY). 0 when there is none.
  int apply_qos();
  int set_keepalive(uint32_t seconds);
  int set_buffer(int name, int size);

  // Bytes, 0 at an orderly shutdown, -1 with errno.
  ssize_t recv(void* buf, size_t size);
  // Datagram receive; *truncated is set when the datagram was longer than size.
  ssize_t recvfrom(void* buf, size_t size, sock_addr_t* from, socklen_t* from_len, bool* truncated);
  // One gathering send (MSG_NOSIGNAL); on a datagram socket with a remote context, to it.
  ssize_t send_gather(const iovec* iov, int count);
  ssize_t sendto_gather(const iovec* iov, int count);
  // Datagrams, one per iovec, with as few system calls as the kernel allows, each going where
  // sendto_gather would send it; returns how many the kernel took (one it refuses is dropped,
  // as any refused datagram is).
  int sendto_each(iovec* each, int count);

  int set_remote(socket_ctx_t* remote);
  bool is_open() const { return m_handle >= 0; }
  int handle() const { return m_handle; }
  void forget() { m_handle = -1; }
  // Closes the descriptor and lets go of the ticket kept with it.
  int close();
  // Kept until the descriptor closes (socket_ctx_t::accept_verdict).
  void keep_ticket(ref_ptr_t<ref_count_it> ticket) { m_ticket = std::move(ticket); }

  socket_ctx_t* local_ctx() const { return m_local.get(); }
  socket_ctx_t* remote_ctx() const { return m_remote.get(); }

 private:
  void stream_settings();
  int ttl_floor();

  ref_ptr_t<socket_ctx_t> m_local;
  ref_ptr_t<socket_ctx_t> m_remote;
  int m_handle = -1;
  bool m_borrowed = false;
  ref_ptr_t<ref_count_it> m_ticket;
};

// Reads waiting datagrams with one system call, each into a chain of its own. Chains that a
// read did not fill stay for the next one, and the number offered follows what arrives, so a
// trickle costs one chain and a burst one call per up to max_slots datagrams.
class dgram_reader_t : public no_copy {
 public:
  static constexpr int max_slots = 64;
  dgram_reader_t() = default;
  ~dgram_reader_t();
  // Datagrams read, 0 when none waits, -1 with errno on a failure.
  int read(socket_base_t* s, uint32_t size, bool want_from);
  // Datagram i of the last read: its chain (now the caller's), its length as sent (longer than
  // the chain when it was truncated), and its sender.
  msg_db_t* take(int i);
  size_t sent_length(int i) const { return m_msgs[i].msg_len; }
  bool truncated(int i) const { return (m_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  const sock_addr_t& from(int i) const { return m_from[i]; }
  socklen_t from_length(int i) const { return m_msgs[i].msg_hdr.msg_namelen; }
  // The last read found fewer datagrams than it offered room for: nothing more waited.
  bool emptied() const { return m_emptied; }

 private:
  msg_db_t* m_chains[max_slots] = {};
  mmsghdr m_msgs[max_slots];
  iovec m_iov[max_slots];
  sock_addr_t m_from[max_slots];
  int m_offer = 4;
  bool m_emptied = false;
};

}  // namespace wdn
