/*
 * Hands out raw storage from the heap or, from 256 KiB up, from a mapping of its own; the byte
 * count alone picks the matching release.
 */
#include "net/request_buffer.h"

#include <sys/mman.h>

#include <new>

namespace wdn {

void* request_buffer_allocate(size_t bytes) {
  if (bytes < k_mapped_request_bytes) return ::operator new(bytes);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void request_buffer_free(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < k_mapped_request_bytes)
    ::operator delete(p);
  else
    munmap(p, bytes);
}

}  // namespace wdn
