// Cursor packets through reassembly, then every message and the raw input through both shape
// caches.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/channels/ds/cursor_packet_list.h"
#include "engine/channels/ds/cursor_shape_cache.h"

using namespace Morvia;

namespace {

// Undecodable Huffman messages are kept as dumps: keep them out of the user's state folder.
std::string g_state_dir;

void RemoveStateDir() { std::system(("rm -rf " + g_state_dir).c_str()); }

void UsePrivateStateDir() {
  char templ[] = "/tmp/cursor_fuzz_XXXXXX";
  if (!mkdtemp(templ)) std::abort();
  g_state_dir = templ;
  setenv("XDG_STATE_HOME", templ, 1);
  std::atexit(RemoveStateDir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool state_dir = (UsePrivateStateDir(), true);
  (void)state_dir;
  static PoolHolder pool(16);
  CCursorShapeCache2 scaled;
  CCursorShapeCache plain;
  scaled.SetDefault();
  plain.SetDefault();
  auto decode = [&](const uint8_t* d, uint32_t n) {
    uint32_t id;
    CursorShapeInfo info;
    ASSize display;
    CursorPosition position;
    if (scaled.Decode(d, n, &id, &info, &display, &position) && info.colourLength)
      (void)info.colourBits[info.colourLength - 1];
    if (plain.Decode(d, n, &id, &info, &position) && info.maskLength)
      (void)info.maskBits[info.maskLength - 1];
  };
  decode(data, uint32_t(size));

  // The input as a run of packets, each preceded by a 16-bit length.
  PacketGroupList list;
  std::vector<CursorMessage> out;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>((data[at] << 8 | data[at + 1]) % 2049, size - at - 2);
    at += 2;
    CSimpleBuffer* b = pool->GetBuffer(n ? n : 1);
    if (n) std::memcpy(b->Data(), data + at, n);
    b->SetUsedLength(uint32_t(n));
    list.AddCursorPacket(b);
    b->ReleaseBuffer();
    at += n;
    out.clear();
    list.DrainCursorMessages(pool.Get(), &out);
    for (CursorMessage& m : out) {
      if (m.buffer) {
        decode(m.buffer->Data(), m.buffer->UsedLength());
        m.buffer->ReleaseBuffer();
      }
    }
  }
  return 0;
}
