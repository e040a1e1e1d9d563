#include "net/request_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Whether some mapping of this process covers [p, p + bytes) exactly from its start.
bool mapped_from(const void* p, size_t bytes) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<uintptr_t>(p);
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2) continue;
    if (from == at && to - from >= bytes) return true;
  }
  return false;
}

}  // namespace

// Big room is a mapping of its own that goes back to the system when released, each time (the
// heap would keep it, and after one such release serve the next from its own pages).
TEST(RequestBuffer, BigRoomIsMappedAndUnmappedEachTime) {
  for (int round = 0; round < 3; ++round) {
    wdn::request_buffer buffer;
    buffer.reserve(4u << 20);
    buffer.append(1000, 'x');
    const void* room = buffer.data();
    EXPECT_TRUE(mapped_from(room, 4u << 20)) << "round " << round;
    wdn::request_buffer().swap(buffer);
    EXPECT_FALSE(mapped_from(room, 4u << 20)) << "round " << round;
  }
  wdn::request_buffer small(100, 'y');
  small.erase(0, 50);
  EXPECT_EQ(small, wdn::request_buffer(50, 'y'));
}
