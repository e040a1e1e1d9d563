// Arrivals, keeps, evictions and closes in the order a flood chooses, against a small table:
// the counts stay within the table's parts, a new sender always finds room unless every place
// is kept, and an eviction always takes the oldest peer not kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <string>

#include "net/peer_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wdn;
  if (size < 1) return 0;
  const size_t capacity = 1 + data[0] % 32;
  const size_t reserve = data[0] / 32 % capacity;
  peer_table_t<int> t(capacity, reserve);
  // The model: unkept keys in arrival order, kept keys as a set.
  std::deque<std::string> unkept;
  std::set<std::string> kept;
  int next_value = 1;
  for (size_t i = 1; i + 1 < size; i += 2) {
    const std::string key(1, static_cast<char>(data[i + 1] % 48));
    const bool known = t.find(key) != nullptr;
    switch (data[i] % 4) {
      case 0:  // a datagram from key: known peers pass, a new one may evict
        if (known) break;
        if (t.full_for_new()) {
          const std::string* oldest = t.oldest_unkept();
          if (!oldest) {
            if (kept.size() < t.capacity() && !unkept.empty()) std::abort();
            break;
          }
          if (unkept.empty() || *oldest != unkept.front()) std::abort();
          const std::string gone = *oldest;
          if (!t.erase(gone, *t.find(gone))) std::abort();
          unkept.pop_front();
        }
        if (t.full_for_new()) break;  // every place is kept
        if (!t.add(key, next_value++)) std::abort();
        unkept.push_back(key);
        break;
      case 1:  // the layer above keeps key
        if (t.keep(key) != known) std::abort();
        if (known && !kept.count(key)) {
          for (auto it = unkept.begin(); it != unkept.end(); ++it)
            if (*it == key) {
              unkept.erase(it);
              break;
            }
          kept.insert(key);
        }
        break;
      case 2:  // key closes
        if (known) {
          if (t.erase(key, *t.find(key) + 1)) std::abort();  // a newer peer's close: no effect
          if (!t.erase(key, *t.find(key))) std::abort();
          kept.erase(key);
          for (auto it = unkept.begin(); it != unkept.end(); ++it)
            if (*it == key) {
              unkept.erase(it);
              break;
            }
        }
        break;
      case 3:
        if (t.add(key, 0) && known) std::abort();
        if (!known && t.find(key)) unkept.push_back(key);
        break;
    }
    if (t.size() > t.capacity() || t.unkept() > t.unkept_max() || t.kept() != kept.size() ||
        t.unkept() != unkept.size())
      std::abort();
  }
  return 0;
}
