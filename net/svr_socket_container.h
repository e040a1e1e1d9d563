#pragma once
// Registries from channel id to a counted socket: one per thread (no lock) and one for
// the process (under a mutex).
#include <map>
#include <mutex>

#include "net/async_socket.h"

namespace wdn {

class svr_socket_container_t {
 public:
  virtual ~svr_socket_container_t() = default;
  virtual int add(uint32_t id, async_socket_it* socket) = 0;
  virtual int remove(uint32_t id) = 0;
  virtual bool find(uint32_t id, socket_ptr_t& out) = 0;
  virtual bool is_empty() = 0;
  virtual void clear() = 0;
  virtual void inc_count() {}
  virtual void dec_count() {}

  // Bucket of an id: the low byte mixed with the three higher ones, kept to 8 bits.
  static uint32_t bucket_of(uint32_t x) {
    return ((x & 0xFF) | ((x >> 8) ^ (x >> 16) ^ (x >> 24))) & 0xFF;
  }

 protected:
  int add_unlocked(uint32_t id, async_socket_it* socket);
  int remove_unlocked(uint32_t id);
  bool find_unlocked(uint32_t id, socket_ptr_t& out);
  void clear_unlocked();

  std::map<uint32_t, socket_ptr_t> m_buckets[256];
};

class svr_socket_container_st : public svr_socket_container_t {
 public:
  int add(uint32_t id, async_socket_it* socket) override;
  int remove(uint32_t id) override;
  bool find(uint32_t id, socket_ptr_t& out) override;
  bool is_empty() override { return m_count == 0; }
  void clear() override;
  void inc_count() override { ++m_count; }
  void dec_count() override { --m_count; }

  // The calling thread's container (made when missing), and its destruction.
  static svr_socket_container_st* for_this_thread();
  static void destroy_for_this_thread();

 private:
  int32_t m_count = 0;
};

class svr_socket_container_mt : public svr_socket_container_t {
 public:
  int add(uint32_t id, async_socket_it* socket) override;
  int remove(uint32_t id) override;
  bool find(uint32_t id, socket_ptr_t& out) override;
  bool is_empty() override { return false; }
  void clear() override;

  static svr_socket_container_mt* instance();

 private:
  std::mutex m_lock;
};

}  // namespace wdn
