// Fuzzed pictures fed to a view unit's feeder: sides, sizes and pictures the host gives. The
// picture is exactly as long as the size given, so any read past it shows; every refused feed
// answers 0x80000003.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/veneer/as_engine.h"
#include "engine/veneer/as_units.h"
#include "engine/veneer/testing/veneer_test_content.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t U32() {
    uint32_t v = 0;
    const size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

struct Rig {
  Rig() {
    Veneer::CreateASEngineOn(&content, nullptr, &engine);
    unit = new Veneer::CVeneer_ASView_Unit(static_cast<Veneer::CVeneer_ASEngine*>(engine));
    content.Op34(unit->feeder.Receive());
  }
  Veneer::test::TestContent content;
  Veneer::ASEngine* engine = nullptr;
  Veneer::CVeneer_ASView_Unit* unit = nullptr;  // lives as long as the process
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  Reader r{data, size};
  // Sides mostly small, sometimes anything.
  uint32_t w = r.U32(), h = r.U32();
  const uint32_t mode = r.U32();
  if (!(mode & 1)) {
    w %= 64;
    h %= 64;
  }
  // The size given: near the 4:2:0 length, or the rest of the input.
  const uint64_t need = uint64_t(w) * h * 3 / 2;
  uint64_t given = (mode & 2) ? r.n : need + int32_t(mode >> 24) % 4;
  if (given > (1u << 20)) given = r.n;
  std::vector<uint8_t> picture(static_cast<size_t>(given));
  if (!picture.empty() && r.n)
    std::memcpy(picture.data(), r.p, std::min<size_t>(picture.size(), r.n));
  const int32_t result = rig.engine->GetASView()->Feed(
      rig.unit, Veneer::PtrValue(picture.empty() ? nullptr : picture.data()), given, w, h);
  const bool fits = !picture.empty() && w && h && w <= 16384 && h <= 16384 && given >= need;
  if (!fits && result != Veneer::kErrInvalidArg) __builtin_trap();
  return 0;
}
