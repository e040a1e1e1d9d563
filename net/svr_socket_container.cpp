#include "svr_socket_container.h"

namespace wdn {
namespace {

thread_local svr_socket_container_st* t_container = nullptr;

int add_to(std::map<uint32_t, socket_ptr_t>& b, uint32_t id, async_socket_it* s) {
  if (b.count(id)) return 10;
  b[id] = s;
  return 0;
}

}  // namespace

int svr_socket_container_st::add(uint32_t id, async_socket_it* socket) {
  int rc = add_to(m_buckets[bucket_of(id)], id, socket);
  if (rc == 0) ++m_count;
  return rc;
}

int svr_socket_container_st::remove(uint32_t id) {
  if (m_buckets[bucket_of(id)].erase(id) == 0) return 5;
  --m_count;
  return 0;
}

bool svr_socket_container_st::find(uint32_t id, socket_ptr_t& out) {
  auto& b = m_buckets[bucket_of(id)];
  auto it = b.find(id);
  if (it == b.end()) return false;
  out = it->second.get();
  return true;
}

void svr_socket_container_st::clear() {
  for (auto& b : m_buckets) b.clear();
}

svr_socket_container_st* svr_socket_container_st::for_this_thread() {
  if (!t_container) t_container = new svr_socket_container_st;
  return t_container;
}

void svr_socket_container_st::destroy_for_this_thread() {
  if (!t_container) return;
  t_container->clear();
  delete t_container;
  t_container = nullptr;
}

int svr_socket_container_mt::add(uint32_t id, async_socket_it* socket) {
  std::lock_guard<std::mutex> g(m_lock);
  return add_to(m_buckets[bucket_of(id)], id, socket);
}

int svr_socket_container_mt::remove(uint32_t id) {
  std::lock_guard<std::mutex> g(m_lock);
  return m_buckets[bucket_of(id)].erase(id) ? 0 : 5;
}

bool svr_socket_container_mt::find(uint32_t id, socket_ptr_t& out) {
  std::lock_guard<std::mutex> g(m_lock);
  auto& b = m_buckets[bucket_of(id)];
  auto it = b.find(id);
  if (it == b.end()) return false;
  out = it->second.get();
  return true;
}

void svr_socket_container_mt::clear() {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& b : m_buckets) b.clear();
}

svr_socket_container_mt* svr_socket_container_mt::instance() {
  static svr_socket_container_mt container;
  return &container;
}

}  // namespace wdn
