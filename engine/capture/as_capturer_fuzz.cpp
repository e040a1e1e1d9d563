#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/capture/as_capturer.h"
#include "engine/core/asdata_converter.h"
#include "engine/core/engine_iids.h"

namespace {

struct FuzzDataSource final : Morvia::snx::data_source {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t, Morvia::snx::object**) override { return -1; }
  // Keeps the capturer's sink, which is the fuzzer's way in: packets are delivered by calling it
  // directly.
  int32_t SetSink(Morvia::snx::captured_data_sink* s) override {
    sink = s;
    return 0;
  }
  Morvia::snx::captured_data_sink* sink = nullptr;
};

struct FuzzCapturer final : Morvia::snx::capturer {
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 0; }
  int32_t GetObject(uint32_t id, Morvia::snx::object** out) override {
    // The capturer asks for its data source by this number; other numbers fail, as for an object
    // the library doesn't offer.
    if (id != 0x30000000) return -1;
    *out = &source;
    return 0;
  }
  int32_t Initialise(const Morvia::snx::InitRecord*) override { return 0; }
  int32_t Uninitialise() override { return 0; }
  int32_t Start(const Morvia::snx::StartRecord*) override { return 0; }
  int32_t Stop() override { return 0; }
  int32_t SetOption(uint32_t, uintptr_t) override { return 0; }
  bool SelectByTitle(const Morvia::snx::TitleRecord*) override { return true; }
  bool SelectByValue(uint32_t) override { return true; }
  bool SelectRectangle(const Morvia::snx::Rect*) override { return true; }
  bool SelectByPair(uint32_t, uint32_t) override { return true; }
  bool CreateExternalSource(Morvia::snx::external_source**) override { return false; }
  bool SelectMirror(Morvia::snx::object*) override { return true; }
  bool Op14() override { return true; }
  bool Op15(uint32_t) override { return true; }
  int32_t Op16() override { return 0; }
  int32_t Op17() override { return 0; }
  int32_t Op18() override { return 0; }
  int32_t CreateAnnotationObject(Morvia::snx::annotation**, uint32_t*) override { return -1; }
  int32_t CreateControlPlayer(Morvia::snx::control_player**) override { return -1; }
  int32_t CreateMirrorServer(Morvia::snx::mirror_server**) override { return -1; }
  FuzzDataSource source;
};

// One static object serves the whole process, so its AddRef and Release count nothing and it is
// never freed.
FuzzCapturer g_fuzz_library;
int32_t CreateFuzzCapturer(Morvia::snx::capturer** out) {
  *out = &g_fuzz_library;
  return 0;
}

}  // namespace

// Cursor and area packets as the library hands them over, one after another: each packet's
// length field is the fuzzer's, the bytes behind it are what was really given (padded to the
// claimed length). The capturer's output goes to the share-data converter, whose cursor decoder
// turns every shape the capturer delivers into a picture.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Morvia::IWdNUnknown* node = [] {
    Morvia::IWdNUnknown* n = nullptr;
    Morvia::CreateASCapturerWith(&CreateFuzzCapturer, false, nullptr, &n);
    Morvia::IVideoFrameAllocator* allocator = nullptr;
    Morvia::IWdNUnknown* converter = nullptr;
    Morvia::IASOutput* output = nullptr;
    Morvia::IASInput* input = nullptr;
    if (n && Morvia::CreateVideoFrameAllocator(&allocator) == Morvia::kOk &&
        Morvia::CreateASData2VideoFrameConverter(nullptr, allocator, &converter) == Morvia::kOk &&
        n->QueryInterface(&Morvia::IID_IASOutput, reinterpret_cast<void**>(&output)) ==
            Morvia::kOk &&
        converter->QueryInterface(&Morvia::IID_IASInput, reinterpret_cast<void**>(&input)) ==
            Morvia::kOk) {
      output->Connect(input);  // both live as long as the process
    }
    // Returned even when the converter could not be connected; the packet parsing is then still
    // exercised, just without the decoder behind it.
    return n;
  }();
  if (!node || !g_fuzz_library.source.sink) return 0;
  // Six bytes are the least a packet needs here: four for the length field, and byte 5 for the
  // kind. The cap of 8 bounds the work for one input.
  for (size_t at = 0, packets = 0; at + 6 <= size && packets < 8; ++packets) {
    uint32_t claim;
    std::memcpy(&claim, data + at, 4);
    const size_t given = size - at;
    // Also limits the padding below to 1 MiB, so a tiny input can't demand gigabytes.
    if (claim > (1u << 20) && claim > given) return 0;  // the library never claims more than it holds
    // A claim of 3 still takes 6 bytes. A claim of 100 with 20 bytes left copies 20 and then pads
    // with zeros to 100.
    std::vector<uint8_t> packet(data + at, data + at + std::min<size_t>(given, std::max(claim, 6u)));
    if (claim > packet.size()) packet.resize(claim, 0);
    g_fuzz_library.source.sink->OnCursor(packet.data(), packet[5] & 7, 0);
    g_fuzz_library.source.sink->OnArea(packet.data());
    // Moves by at least 6, so a claim of 0 can't stall the loop.
    at += std::max(claim, 6u);
  }
  return 0;
}
