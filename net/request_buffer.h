// Storage for requests a connection is still receiving. Large room (a body of megabytes) is
// mapped from the system on its own and unmapped when let go: from the heap, the allocator
// would keep it after the connection is gone (and raise its own threshold for mapping on each
// such release), so a burst of big requests would leave the process that much larger.
#pragma once

#include <cstddef>
#include <string>

namespace wdn {

// Room of at least this many bytes is mapped; smaller room comes from the heap.
constexpr size_t k_mapped_request_bytes = 256 * 1024;

void* request_buffer_allocate(size_t bytes);
void request_buffer_free(void* p, size_t bytes);

template <class T>
struct request_buffer_allocator {
  using value_type = T;
  request_buffer_allocator() = default;
  template <class U>
  request_buffer_allocator(const request_buffer_allocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(request_buffer_allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { request_buffer_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const request_buffer_allocator<U>&) const {
    return true;
  }
};

using request_buffer = std::basic_string<char, std::char_traits<char>, request_buffer_allocator<char>>;

}  // namespace wdn
