/*
 * Drives an open TCP or UDP handle from an event loop and passes what it reads up to a sink as
 * message chains. Small sends made on the loop's own thread are copied into m_out and leave
 * together in a message posted to that thread. When the kernel takes no more, a TCP send returns
 * 11 and on_send later tells the sender to go on; a UDP send reports no such wait. The sink, the
 * pause flag and the wait for room to write decide together what the handle is registered for, so
 * a change to one of them must be followed by update_interest.
 */
#include "net/socket_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#include "net/async_acceptor.h"
#include "net/net_log.h"
#include "net/net_msg.h"

namespace wdn {
namespace {

// Bits that combine: a handle that is read and also waits for room to write is registered with 1 |
// 2 | 4 = 7.
constexpr uint32_t mask_read = 1, mask_write = 2, mask_close = 4;
constexpr int max_iov = 16;

// Up to 16 unread block views of a chain, starting at *cursor.
int gather(msg_db_t*& cursor, iovec* iov, size_t* total) {
  // Empty blocks use no slot. The cursor is left at the first block not looked at, so calling
  // again goes on from there: 20 filled blocks give 16 entries, then 4, then 0.
  int n = 0;
  *total = 0;
  for (; cursor && n < max_iov; cursor = cursor->next()) {
    uint32_t len = cursor->block_length();
    if (!len) continue;
    iov[n].iov_base = cursor->rd_ptr();
    iov[n].iov_len = len;
    *total += len;
    ++n;
  }
  return n;
}

// Stream reads land in 64 KiB blocks that travel to the owner thread and are freed there.
// Reusing them spares the heap from handing fresh pages (and their faults) to every read.
class read_block_allocator_t : public i8_allocator_it {
 public:
  // Never destroyed: blocks may be freed by static destructors after main returns.
  static read_block_allocator_t* instance() {
    // The language runs this initialisation once, even when several threads arrive here first.
    static auto* a = new read_block_allocator_t;
    return a;
  }
  char* alloc(size_t size) override {
    // The pool holds blocks of exactly this size, so whatever it hands out fits. free picks the
    // way back by size too, which means a block must be freed with the size it was allocated with.
    if (size != tcp_read_size) return wdn_allocator_t::instance()->alloc(size);
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_free.empty()) {
        // The block freed last is reused first, as its memory is the most likely to be in the
        // processor's cache.
        char* p = m_free.back();
        m_free.pop_back();
        return p;
      }
    }
    // Reached with the pool empty and the lock released. Failure gives null, not an exception, and
    // the reader checks for it.
    return static_cast<char*>(::operator new(size, std::nothrow));
  }
  void free(void* p, size_t size) override {
    if (size != tcp_read_size) return wdn_allocator_t::instance()->free(p, size);
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_free.size() < max_cached) {
        m_free.push_back(static_cast<char*>(p));
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  // Bounds the memory kept idle: 64 blocks of 64 KiB are 4 MiB. Blocks freed beyond that go back
  // to the heap.
  static constexpr size_t max_cached = 64;
  // Needed because a block may be taken on the reading thread and freed on another.
  std::mutex m_lock;
  std::vector<char*> m_free;
};

}  // namespace

// Does not join the loop; the TCP and UDP constructors do so through update_interest. With
// borrowed set, the handle belongs to someone else and close merely lets go of it.
socket_io_t::socket_io_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                         socket_ctx_t* local, socket_ctx_t* remote, bool borrowed, bool datagram)
    : m_loop(loop),
      m_socket(base),
      m_local(local),
      m_remote(remote),
      m_borrowed(borrowed),
      m_datagram(datagram) {
  m_sink = sink;
}

socket_io_t::~socket_io_t() {
  // The loop was given a plain this, so it must not keep the registration past this point. After a
  // close the flag is already false and nothing happens here.
  if (m_registered && m_loop && m_socket) m_loop->remove(m_socket->handle());
}

// Brings the loop's registration in line with the current state. A sink that is not paused gives 1
// | 4 = 5, a paused one with a write waiting gives 2 | 4 = 6, and a paused one with nothing to
// write gives 0. A borrowed datagram handle is not registered here at all.
void socket_io_t::update_interest() {
  if (!m_loop || !m_socket || !m_socket->is_open() || (m_borrowed && m_datagram)) return;
  uint32_t mask = 0;
  if (m_sink && !m_paused) mask |= mask_read | mask_close;
  if (m_want_write) mask |= mask_write | mask_close;
  int fd = m_socket->handle();
  // A handle nobody reads leaves the loop entirely, so a pending hang-up cannot spin it
  // and unread data is still there when reading resumes.
  if (mask == 0) {
    if (m_registered) m_loop->remove(fd);
    m_registered = false;
  } else if (!m_registered) {
    // When add fails the flag stays false, so the next call tries to add the handle again.
    m_registered = m_loop->add(fd, mask, this) == 0;
  } else {
    m_loop->modify(fd, mask);
  }
}

void socket_io_t::set_sink(async_socket_sink_it* sink) {
  // A null sink also ends reading, since update_interest then no longer asks for it.
  m_sink = sink;
  update_interest();
}

// True means a flush is already on its way, so bytes may be left in the buffer; false means the
// caller has to send now. Batching is limited to the running thread that owns the loop, the same
// one the flush will run on.
bool socket_io_t::schedule_flush() {
  if (m_flush_posted) return true;
  thread_wrapper_t* t = thread_wrapper_t::current();
  if (!t || !m_loop || t != m_loop->owner() || !t->is_running()) return false;
  // The queued message holds this reference, so the socket outlives its users until the flush has
  // run.
  ref_ptr_t<socket_io_t> self(this);
  msg_it* m = make_msg(0, [self] {
    // Cleared before the flush, so that a send made from then on can post a new one.
    self->m_flush_posted = false;
    self->flush_deferred();
  });
  if (!m) return false;
  if (t->post_to_queue(m) != 0) {
    // The queue did not take the message, so it is still ours to release, and with it the
    // reference it holds.
    m->release();
    return false;
  }
  m_flush_posted = true;
  return true;
}

int socket_io_t::on_write(int) {
  // Cleared before on_send and not after: the sink may send from inside that call and fill the
  // kernel again, and the new wait must not be wiped out.
  m_want_write = false;
  update_interest();
  if (!m_sink) return 999;
  m_sink->on_send(0, this);
  return 0;
}

int socket_io_t::on_close(int handle, uint32_t mask) {
  NET_LOG(log_info) << "socket_io_t::on_close fd = " << handle
                    << ", hold_fd = " << (m_socket ? m_socket->handle() : -1)
                    << ", close_mask = " << to_binary_text(mask) << ", get_last_errno() = " << errno
                    << ", this = " << static_cast<const void*>(this);
  // The socket is closed before the sink hears of it, so the sink finds it closed. The mask goes
  // to the log alone; the sink gets 502 whatever the cause. The two local references keep this
  // object and the sink alive if the callback drops them.
  if (!m_socket || !m_loop) return 9;
  ref_ptr_t<async_socket_it> hold(this);
  sink_ptr_t sink = m_sink;
  close(502);
  if (sink) sink->on_close(502, this);
  return 0;
}

int socket_io_t::close(int) {
  if (!m_socket || !m_loop) return 9;
  // Closing again is harmless and returns 0; 9 means there is no socket or loop.
  if (!m_socket->is_open()) return 0;
  // The handle leaves the loop before it is closed, because the system may give its number to a
  // new file right afterwards.
  if (m_registered) m_loop->remove(m_socket->handle());
  m_registered = false;
  if (m_borrowed)
    m_socket->forget();
  else
    m_socket->close();
  return 0;
}

// How value is read depends on the option: a context pointer for opt_set_remote, a pointer to a
// 32-bit number for keepalive, and for the buffer sizes the number itself stored in the pointer.
int socket_io_t::set_option(int type, void* value) {
  switch (type) {
    case opt_lower:
      return 12;
    case opt_set_remote:
      if (!m_socket) return 999;
      m_remote = static_cast<socket_ctx_t*>(value);
      return m_socket->set_remote(static_cast<socket_ctx_t*>(value));
    case opt_tcp_keepalive:
      if (!m_socket) return 15;
      if (m_datagram) return 12;
      return value ? m_socket->set_keepalive(*static_cast<uint32_t*>(value)) : 2;
    case opt_send_buffer:
    case opt_recv_buffer:
      if (!m_socket) return 999;
      return m_socket->set_buffer(type == opt_send_buffer ? SO_SNDBUF : SO_RCVBUF,
                                  static_cast<int>(reinterpret_cast<intptr_t>(value)));
    case opt_pause_read:
      // Null resumes reading; every other value pauses it.
      m_paused = value != nullptr;
      update_interest();
      return 0;
    default:
      return 999;
  }
}

// The contexts are handed out without an added reference. An unknown type returns 0 and leaves
// *out alone, so a caller should set it beforehand.
int socket_io_t::get_option(int type, void** out) {
  if (!out) return 2;
  switch (type) {
    case opt_local_ctx:
      *out = m_local.get();
      break;
    case opt_remote_ctx:
      *out = m_remote.get();
      break;
    // Writes one byte, not a whole pointer: out is taken as the address of a uint8_t here.
    case opt_copy_before_send:
      *reinterpret_cast<uint8_t*>(out) = 0;
      break;
    default:
      break;
  }
  return 0;
}

// Takes over the caller's reference to data and releases it on both paths. A sink that wants the
// chain after the call needs a reference of its own.
int socket_io_t::on_data_indicate(msg_db_t* data, async_socket_it*, socket_ctx_t* from) {
  if (!m_sink) {
    data->release();
    return 9;
  }
  // Keep the sink (and this) alive: the sink may close and drop us while handling data.
  sink_ptr_t sink = m_sink;
  ref_ptr_t<async_socket_it> hold(this);
  int rc = sink->on_data_indicate(data, this, from);
  data->release();
  return rc;
}

socket_io_tcp_t::socket_io_tcp_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                                 socket_ctx_t* local, socket_ctx_t* remote, bool borrowed)
    : socket_io_t(base, sink, loop, local, remote, borrowed, false) {
  update_interest();
}

int socket_io_tcp_t::on_read(int handle) {
  // A full block means more is waiting: take a few before going back to the loop.
  ref_ptr_t<async_socket_it> hold(this);
  int rc = 0;
  // Four reads of 64 KiB limit one report to 256 KiB, so a busy connection leaves the loop time
  // for others. It also stops when the sink has closed the socket meanwhile.
  for (int i = 0; i < 4; ++i) {
    bool full = false;
    rc = read_once(handle, full);
    if (!full || !m_socket || !m_socket->is_open()) break;
  }
  return rc;
}

int socket_io_tcp_t::read_once(int handle, bool& full) {
  full = false;
  // Checked on each pass, since the sink may have paused or left while handling the block before.
  // Unread bytes stay in the kernel.
  if (!m_sink || m_paused) {
    update_interest();
    return 0;
  }
  msg_db_t* chain =
      msg_db_t::create_with(tcp_read_size, nullptr, 0, 0, read_block_allocator_t::instance());
  // A chain without room means its block could not be allocated.
  if (!chain || chain->block_space() == 0) {
    if (chain) chain->release();
    return 1;
  }
  ssize_t n = m_socket->recv(chain->wr_ptr(), chain->block_space());
  if (n > 0) {
    // Compared before commit, because block_space counts the room still free and the commit uses
    // it up.
    full = static_cast<uint32_t>(n) == chain->block_space();
    chain->commit(static_cast<uint32_t>(n));
    socket_ctx_t* from = (m_local->m_flags & ctx_peer_addr) ? m_remote.get() : nullptr;
    return on_data_indicate(chain, this, from);
  }
  // Nothing to read right now, or a signal came in between: the connection is fine and the next
  // report tries again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    chain->release();
    return 0;
  }
  // The mask tells the two endings apart in the log: 4 for a failed read, 0 when the peer ended
  // the stream.
  uint32_t mask;
  if (n < 0) {
    NET_LOG(log_error) << "socket_io_t::on_read fd = " << handle << ", errno = " << errno
                       << ", this = " << static_cast<const void*>(this);
    mask = 4;
  } else {
    NET_LOG(log_warning) << "socket_io_t::on_read has been close normally, fd = " << handle
                         << ", errno = " << errno << ", this = " << static_cast<const void*>(this);
    mask = 0;
  }
  chain->release();
  ref_ptr_t<async_socket_it> hold(this);
  socket_io_t::on_close(handle, mask);
  return static_cast<int>(n);
}

// Returns 0 when the whole chain was sent or copied, and 11 when m_send_len bytes were taken and
// the sender must offer the rest after on_send. 999 means the connection failed, 9 that it is
// closed, and 2 that data or param is missing.
int socket_io_tcp_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (!data || !param) return 2;
  if (!m_socket || !m_socket->is_open()) return 9;
  postpone_it::call_and_dispose(hook, data);
  const uint32_t len = data->length();
  // Once bytes wait in m_out, later data has to queue behind them or pass through after a flush;
  // sending it directly would break the order of the stream.
  if (buffered()) {
    if (m_want_write) {
      // The kernel is full and the buffer waits for it: nothing more is taken until it drains.
      param->m_send_len = 0;
      return 11;
    }
  } else if (len >= batch_below || m_want_write || !schedule_flush()) {
    // Nothing is buffered here, so the chain may overtake nothing. It goes out directly when it is
    // large, when the kernel was already full, or when no flush could be posted.
    return send_direct(data, param);
  }
  if (len >= batch_below) {
    // Too big to copy: what waits goes first, then this one.
    int rc = flush_out();
    if (rc == 999) return 999;
    if (rc != 0) {
      // The older bytes still block the way, so none of this chain has been taken.
      param->m_send_len = 0;
      return 11;
    }
    return send_direct(data, param);
  }
  const size_t at = m_out.size();
  m_out.resize(at + len);
  data->peek(0, m_out.data() + at, len);
  param->m_send_len = len;
  // A result of 11 is not passed on: these bytes are already copied and count as sent. The full
  // kernel shows in m_want_write and holds back the next send.
  if (buffered() >= batch_bytes && flush_out() == 999) return 999;
  return 0;
}

// Sends up to 16 blocks per call until the chain ends. With 20 blocks of 1000 bytes, the first
// call asks for 16000 and the second for 4000; if that one takes 1500, m_send_len is 17500 and the
// result 11.
int socket_io_tcp_t::send_direct(msg_db_t* data, async_socket_param_t* param) {
  msg_db_t* cursor = data;
  uint32_t total = 0;
  iovec iov[max_iov];
  for (;;) {
    size_t asked = 0;
    int n = gather(cursor, iov, &asked);
    if (n == 0 || asked == 0) return 0;
    ssize_t w = m_socket->send_gather(iov, n);
    if (w == static_cast<ssize_t>(asked)) {
      total += static_cast<uint32_t>(w);
      continue;
    }
    // A short write means the same as EAGAIN: the kernel is full, so the wait for room begins.
    if (w >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (w > 0) total += static_cast<uint32_t>(w);
      param->m_send_len = total;
      if (m_socket->is_open()) {
        m_want_write = true;
        update_interest();
      }
      return 11;
    }
    NET_LOG(log_error) << "socket_io_tcp_t::send closed , all_req = " << data->length()
                       << ", write_bytes = " << w << ", total_sent_bytes = " << total
                       << ", param->m_send_len = " << param->m_send_len << ", errno = " << errno
                       << ", this = " << static_cast<const void*>(this);
    // The sender learns of the failure from the result; the sink's on_close is not called on this
    // path.
    close(999);
    return 999;
  }
}

// Returns 0 when the buffer is empty, 11 when a rest waits for room, and 999 on failure. Sent
// bytes stay at the front and are skipped by m_out_off: with 5000 waiting and 3000 taken, the
// offset is 3000 and 2000 remain.
int socket_io_tcp_t::flush_out() {
  while (buffered()) {
    if (!m_socket || !m_socket->is_open()) return 999;
    iovec iov{m_out.data() + m_out_off, buffered()};
    ssize_t w = m_socket->send_gather(&iov, 1);
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      NET_LOG(log_error) << "socket_io_tcp_t::flush_out failed, buffered = " << buffered()
                         << ", errno = " << errno << ", this = " << static_cast<const void*>(this);
      // Emptied so that the close that follows does not try to send the same bytes again.
      m_out.clear();
      m_out_off = 0;
      return 999;
    }
    if (w > 0) m_out_off += static_cast<size_t>(w);
    if (w <= 0 || buffered()) {
      m_want_write = true;
      update_interest();
      return 11;
    }
  }
  m_out.clear();
  m_out_off = 0;
  return 0;
}

void socket_io_tcp_t::flush_deferred() {
  // While a wait for room is on, on_write carries on with the buffer, so there is nothing to do
  // here.
  if (!buffered() || m_want_write) return;
  if (flush_out() != 999) return;
  // The sender heard success when its bytes were taken: the failure reaches it as a close.
  ref_ptr_t<async_socket_it> hold(this);
  socket_io_t::on_close(handle(), 4);
}

int socket_io_tcp_t::on_write(int handle) {
  if (buffered()) {
    // Cleared first; flush_out sets it again if the kernel fills up once more.
    m_want_write = false;
    int rc = flush_out();
    // The sink is not told yet. A sender that got 11 hears on_send once the buffer is empty, when
    // its data can be taken.
    if (rc == 11) return 0;
    if (rc == 999) {
      ref_ptr_t<async_socket_it> hold(this);
      return socket_io_t::on_close(handle, 4);
    }
  }
  return socket_io_t::on_write(handle);
}

int socket_io_tcp_t::close(int reason) {
  // What was taken still leaves, as far as the kernel takes it now.
  if (buffered() && m_socket && m_socket->is_open()) flush_out();
  // Bytes the kernel refused in that one attempt are dropped, and the buffer's memory is returned,
  // as a closed socket may still be referenced for some time.
  m_out.clear();
  m_out.shrink_to_fit();
  m_out_off = 0;
  return socket_io_t::close(reason);
}

socket_io_udp_t::socket_io_udp_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                                 socket_ctx_t* local, socket_ctx_t* remote, bool borrowed,
                                 async_acceptor_t* acceptor)
    : socket_io_t(base, sink, loop, local, remote, borrowed, true), m_acceptor(acceptor) {
  // This reference is given back once, by close or else by the destructor.
  if (m_acceptor) m_acceptor->add_ref();
  update_interest();
}

socket_io_udp_t::~socket_io_udp_t() {
  close(0);
  // close releases the acceptor when a remote is known and then nulls the pointer; this covers a
  // socket that had no remote.
  if (m_acceptor) m_acceptor->release();
}

int socket_io_udp_t::on_read(int handle) {
  // Several datagrams per readiness report: one trip through the loop each would cost a wait.
  ref_ptr_t<async_socket_it> hold(this);
  // Made at the first read, so a socket that just sends does without it.
  if (!m_reader) m_reader.reset(new (std::nothrow) dgram_reader_t);
  if (!m_reader) return 1;
  const bool peer_addr = m_local->m_flags & ctx_peer_addr;
  // total counts datagrams, not bytes, and is compared after whole batches, so the last batch may
  // carry it past read_batch.
  for (int total = 0; total < read_batch;) {
    if (!m_sink || m_paused) {
      update_interest();
      return 0;
    }
    if (!m_socket || !m_socket->is_open()) return 0;
    const int k = m_reader->read(m_socket.get(), udp_read_size, peer_addr);
    if (k == 0) return 0;
    if (k < 0) {
      // ECONNREFUSED reports that an earlier datagram found no listener. A datagram socket stays
      // usable after that, so it is not closed.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED)
        return 0;
      NET_LOG(log_warning) << "socket_io_udp_t::on_read fd = " << handle << ", errno = " << errno
                           << ", this = " << static_cast<const void*>(this);
      socket_io_t::on_close(handle, 4);
      return -1;
    }
    int rc = 0;
    for (int i = 0; i < k; ++i) {
      // From here on the chain is ours: it is released below or handed to deliver, which passes it
      // on to be released.
      msg_db_t* chain = m_reader->take(i);
      if (m_reader->truncated(i)) {
        NET_LOG(log_warning) << "socket_io_udp_t::on_read datagram longer than " << udp_read_size
                             << " bytes dropped, fd = " << handle
                             << ", this = " << static_cast<const void*>(this);
        chain->release();
        continue;
      }
      // Read already: each goes up even when the sink paused reading on the way.
      if (rc == 0 && chain->length() && m_sink) {
        rc = deliver(chain, peer_addr ? &m_reader->from(i) : nullptr);
        // A result of 17 from the sink does not stop the batch. After other non-zero results, the
        // remaining datagrams are released without being delivered.
        if (rc == 17) rc = 0;
      } else {
        chain->release();
      }
    }
    if (rc != 0) return rc;
    total += k;
    // Spares a further read that would find nothing.
    if (m_reader->emptied()) break;
  }
  return 0;
}

int socket_io_udp_t::deliver(msg_db_t* chain, const sock_addr_t* from) {
  ref_ptr_t<socket_ctx_t> sender;
  if (from) {
    socket_ctx_t* c = create_socket_ctx(&from->sa, m_local->m_flags, 0);
    sender = c;
    if (c) c->release();
    // Replies go to the latest sender: what waits was meant for the one before.
    if (queued()) flush_out();
    // From now on sends go to this sender, and get_option names it as the remote. Without a sender
    // address the remote is left as it was.
    m_remote = sender.get();
    m_socket->set_remote(sender.get());
  }
  return on_data_indicate(chain, this, sender.get());
}

// The result 0 means the datagram was accepted, not that it left: errors from the socket are not
// reported, as a datagram may be lost on the way in any case.
int socket_io_udp_t::send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) {
  if (!data || !param) return 2;
  postpone_it::call_and_dispose(hook, data);
  if (!m_socket || !m_socket->is_open()) return 9;
  const uint32_t len = data->length();
  if (len <= udp_read_size && (queued() || schedule_flush())) {
    // Sent with the others after this turn: the bytes are copied, the chain stays the caller's.
    const size_t at = m_out.size();
    // Datagrams lie end to end in m_out, with their lengths kept apart. After sends of 100 and 40
    // bytes, m_out holds 140 bytes and m_out_len holds 100 and 40, from which flush_out finds the
    // borders again.
    m_out.resize(at + len);
    data->peek(0, m_out.data() + at, len);
    m_out_len.push_back(len);
    if (queued() >= static_cast<size_t>(send_batch)) flush_out();
    return 0;
  }
  // Sent first, so that datagrams leave in the order they were handed in.
  if (queued()) flush_out();
  // The whole chain leaves as one datagram; more than 16 blocks are flattened first.
  iovec iov[max_iov];
  msg_db_t* cursor = data;
  size_t total = 0;
  int n = gather(cursor, iov, &total);
  msg_db_t* flat = nullptr;
  // The cursor stopped with bytes left over, so the chain needs more than one gather. Two calls
  // would make two datagrams, hence the flat copy; trailing empty blocks do not need it.
  if (cursor && cursor->length()) {
    flat = data->flatten();
    if (!flat) return 1;
    cursor = flat;
    n = gather(cursor, iov, &total);
  }
  if (n > 0) m_socket->sendto_gather(iov, n);
  if (flat) flat->release();
  return 0;
}

void socket_io_udp_t::flush_out() {
  if (!queued()) return;
  if (m_socket && m_socket->is_open()) {
    // The addresses are worked out here and not when a datagram is queued, because m_out may move
    // its memory each time it grows.
    std::vector<iovec> each(m_out_len.size());
    size_t off = 0;
    for (size_t i = 0; i < m_out_len.size(); ++i) {
      each[i] = iovec{m_out.data() + off, m_out_len[i]};
      off += m_out_len[i];
    }
    m_socket->sendto_each(each.data(), static_cast<int>(each.size()));
  }
  // Cleared whether or not the send worked, and also when the socket is closed: datagrams are not
  // tried twice.
  m_out.clear();
  m_out_len.clear();
}

int socket_io_udp_t::set_option(int type, void* value) {
  // A new peer: what waits still goes to the old one.
  if (type == opt_set_remote) flush_out();
  if (type == opt_keep_peer) {
    // Keeping a peer needs both an acceptor and a known remote; a socket without them answers 12.
    if (!m_acceptor || !m_remote) return 12;
    m_acceptor->keep_peer(m_remote.get(), this);
    return 0;
  }
  return socket_io_t::set_option(type, value);
}

int socket_io_udp_t::close(int reason) {
  // Has to come before the base closes the handle, or the waiting datagrams would be dropped.
  flush_out();
  int rc = socket_io_t::close(reason);
  if (m_acceptor && m_remote) {
    m_acceptor->remove_peer(m_remote.get(), this);
    m_acceptor->release();
    // Nulled so that a second close, or the destructor, neither removes the peer nor releases the
    // acceptor again.
    m_acceptor = nullptr;
  }
  return rc;
}

}  // namespace wdn
