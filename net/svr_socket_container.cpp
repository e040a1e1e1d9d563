/*
 * Spreads sockets over 256 maps by a hash of their id, with both variants built on the same
 * unlocked helpers. The per-thread variant also counts successful adds and removes, while the
 * process-wide one holds its mutex around each helper call. Add and remove return 0 on success, 10
 * for an id already present and 5 for an unknown one.
 */
#include "net/svr_socket_container.h"

namespace wdn {
namespace {

thread_local svr_socket_container_st* t_container = nullptr;

}  // namespace

int svr_socket_container_t::add_unlocked(uint32_t id, async_socket_it* socket) {
  auto& b = m_buckets[bucket_of(id)];
  // Without this check, operator[] below would replace the socket already registered under a
  // duplicate id.
  if (b.count(id)) return 10;
  b[id] = socket;
  return 0;
}

int svr_socket_container_t::remove_unlocked(uint32_t id) {
  return m_buckets[bucket_of(id)].erase(id) ? 0 : 5;
}

bool svr_socket_container_t::find_unlocked(uint32_t id, socket_ptr_t& out) {
  auto& b = m_buckets[bucket_of(id)];
  auto it = b.find(id);
  // On a miss, out keeps whatever it held before.
  if (it == b.end()) return false;
  out = it->second.get();
  return true;
}

void svr_socket_container_t::clear_unlocked() {
  for (auto& b : m_buckets) b.clear();
}

int svr_socket_container_st::add(uint32_t id, async_socket_it* socket) {
  int rc = add_unlocked(id, socket);
  if (rc == 0) ++m_count;
  return rc;
}

int svr_socket_container_st::remove(uint32_t id) {
  int rc = remove_unlocked(id);
  if (rc == 0) --m_count;
  return rc;
}

bool svr_socket_container_st::find(uint32_t id, socket_ptr_t& out) {
  return find_unlocked(id, out);
}

void svr_socket_container_st::clear() { clear_unlocked(); }

svr_socket_container_st* svr_socket_container_st::for_this_thread() {
  if (!t_container) t_container = new svr_socket_container_st;
  return t_container;
}

// Thread exit does not delete what a raw thread_local pointer refers to, so the owning thread must
// call this itself.
void svr_socket_container_st::destroy_for_this_thread() {
  if (!t_container) return;
  t_container->clear();
  delete t_container;
  t_container = nullptr;
}

int svr_socket_container_mt::add(uint32_t id, async_socket_it* socket) {
  std::lock_guard<std::mutex> g(m_lock);
  return add_unlocked(id, socket);
}

int svr_socket_container_mt::remove(uint32_t id) {
  std::lock_guard<std::mutex> g(m_lock);
  return remove_unlocked(id);
}

bool svr_socket_container_mt::find(uint32_t id, socket_ptr_t& out) {
  // Held until out is assigned, so a concurrent remove cannot erase the entry between lookup and
  // copy.
  std::lock_guard<std::mutex> g(m_lock);
  return find_unlocked(id, out);
}

void svr_socket_container_mt::clear() {
  std::lock_guard<std::mutex> g(m_lock);
  clear_unlocked();
}

svr_socket_container_mt* svr_socket_container_mt::instance() {
  static svr_socket_container_mt container;
  return &container;
}

}  // namespace wdn
