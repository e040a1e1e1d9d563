#pragma once
// The senders a datagram acceptor serves, by address. Peers the layer above has accepted are
// "kept"; the others (anyone who sent a datagram) may take only part of the table, so a flood
// of new senders can never crowd out the kept ones, and a new sender that finds that part full
// takes the place of the oldest of them.
//
// Threads: one, the acceptor's I/O thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace wdn {

template <class V>
class peer_table_t {
 public:
  // capacity entries in all; reserve of them only for kept peers (less than capacity).
  peer_table_t(size_t capacity, size_t reserve)
      : m_capacity(capacity), m_unkept_max(capacity > reserve ? capacity - reserve : 1) {}

  size_t size() const { return m_entries.size(); }
  size_t kept() const { return m_entries.size() - m_unkept.size(); }
  size_t unkept() const { return m_unkept.size(); }
  size_t capacity() const { return m_capacity; }
  size_t unkept_max() const { return m_unkept_max; }

  V* find(const std::string& key) {
    auto it = m_entries.find(key);
    return it == m_entries.end() ? nullptr : &it->second.value;
  }
  bool is_kept(const std::string& key) const {
    auto it = m_entries.find(key);
    return it != m_entries.end() && it->second.kept;
  }
  // Whether a new sender needs a place made first (see oldest_unkept).
  bool full_for_new() const {
    return m_unkept.size() >= m_unkept_max || m_entries.size() >= m_capacity;
  }
  // The key of the unkept peer that came first, or null when there is none.
  const std::string* oldest_unkept() const {
    return m_unkept.empty() ? nullptr : &m_unkept.begin()->second;
  }
  // False when the key is there already or the table is full for a new sender.
  bool add(const std::string& key, V value) {
    if (full_for_new() || m_entries.count(key)) return false;
    const uint64_t order = m_next_order++;
    m_entries.emplace(key, entry_t{value, order, false});
    m_unkept.emplace(order, key);
    return true;
  }
  // The peer is kept from now on; false when it is not in the table.
  bool keep(const std::string& key) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return false;
    if (!it->second.kept) {
      m_unkept.erase(it->second.order);
      it->second.kept = true;
    }
    return true;
  }
  // Removes the entry when it holds value (a newer peer of the same address stays).
  bool erase(const std::string& key, const V& value) {
    auto it = m_entries.find(key);
    if (it == m_entries.end() || !(it->second.value == value)) return false;
    if (!it->second.kept) m_unkept.erase(it->second.order);
    m_entries.erase(it);
    return true;
  }
  template <class F>
  void for_each(F f) const {
    for (const auto& kv : m_entries) f(kv.first, kv.second.value);
  }

 private:
  struct entry_t {
    V value;
    uint64_t order;
    bool kept;
  };
  const size_t m_capacity;
  const size_t m_unkept_max;
  uint64_t m_next_order = 0;
  std::unordered_map<std::string, entry_t> m_entries;
  std::map<uint64_t, std::string> m_unkept;  // arrival order of the unkept entries
};

}  // namespace wdn
