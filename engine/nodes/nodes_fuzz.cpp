// Frames with fuzzed formats, sizes, rectangles, flags and lengths into the processing nodes'
// inputs, share-data blocks and cursors into the AS nodes, and picture files into the login
// source's reader. Every call must give a status and touch only what it was given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/nodes/login_source.h"
#include "engine/nodes/video_mixer.h"

using namespace Morvia;

namespace {

// Hands out the input piece by piece and never reads past its end: with fewer than four bytes left
// the missing ones count as zero, and an empty input gives 0 for good. U8 also uses up four bytes
// and keeps the low eight bits of the value.
struct FuzzReader {
  const uint8_t* p;
  size_t n;
  uint32_t U32() {
    uint32_t v = 0;
    size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
  uint8_t U8() { return uint8_t(U32()); }
};

// Builds the nodes once and keeps the interfaces that frames and share data go into. The reference
// from creation is released after each query, so the queried input is what keeps its node alive.
struct FuzzNodes {
  FuzzNodes() {
    CreateVideoFrameAllocator(&allocator);
    IWdNUnknown* unknown = nullptr;
    CreateVideoCoordinator(allocator, &unknown);
    unknown->QueryInterface(&IID_IVideoInput, reinterpret_cast<void**>(&video_inputs[0]));
    unknown->Release();
    IVideoReshaper* reshaper = nullptr;
    CreateVideoReshaper(allocator, &reshaper);
    reshaper->SetSizeWindow(320, 180, 64, 64);
    reshaper->QueryInterface(&IID_IVideoInput, reinterpret_cast<void**>(&video_inputs[1]));
    reshaper->Release();
    IVideoEffector* effector = nullptr;
    CreateVideoEffector(allocator, &effector);
    overlay.assign(16 * 16 * 5 / 2, 128);
    // The record carries a bare pointer, so the overlay is a member, filled before its address is
    // taken and not resized afterwards.
    EffectRecord e{overlay.data(), 16, 16, 0.1f, 0.2f, 0.6f, 0.9f};
    effector->SetEffect(1, &e);
    effector->QueryInterface(&IID_IVideoInput, reinterpret_cast<void**>(&video_inputs[2]));
    effector->Release();
    IVideoBackgroundExtractor* extractor = nullptr;
    CreateVideoBackgroundExtractor(allocator, &extractor);
    KeyColour key{0x000A0A0C, {0, 177, 64}, 255};
    extractor->SetKey(&key);
    extractor->QueryInterface(&IID_IVideoInput, reinterpret_cast<void**>(&video_inputs[3]));
    extractor->Release();
    CreateDirectionalCubic();
    CreateVideoMixer(allocator, &mixer);
    canvas.assign(320 * 240 * 3 / 2, 16);
    mixer->SetCanvas(canvas.data(), 320, 240);
    mixer->CreateInputPort(&port);
    video_inputs[5] = port;
    // The port is held twice, as port for its layout and in slot 5 as an input, so the second
    // pointer gets a reference of its own.
    port->AddRef();
    CreateASCoordinator(&unknown);
    unknown->QueryInterface(&IID_IASInput, reinterpret_cast<void**>(&as_inputs[0]));
    unknown->Release();
    CreateASTee(&unknown);
    unknown->QueryInterface(&IID_IASInput, reinterpret_cast<void**>(&as_inputs[1]));
    unknown->Release();
  }
  void CreateDirectionalCubic() {
    IWdNUnknown* unknown = nullptr;
    CreateVideoDirectionalCubicConverter(allocator, &unknown);
    unknown->QueryInterface(&IID_IVideoInput, reinterpret_cast<void**>(&video_inputs[4]));
    unknown->Release();
  }
  IVideoFrameAllocator* allocator = nullptr;
  IVideoInput* video_inputs[6] = {};
  IASInput* as_inputs[2] = {};
  IVideoMixer* mixer = nullptr;
  IVideoMixerInputPort* port = nullptr;
  std::vector<uint8_t> overlay, canvas;
};

void FuzzFrame(FuzzNodes& nodes, FuzzReader& r) {
  // Codes run from 0 to 13, one beyond each end of what FrameBytes knows, and sides from 0 to 399.
  // Braces fix the order of the reads from left to right.
  const VideoFormat fmt{r.U8() % 14u, r.U32() % 400u, r.U32() % 400u};
  VideoRect rect{r.U32(), r.U32(), r.U32(), r.U32()};
  // Half the rectangles are brought down to the range of the picture sizes so that some pass the
  // checks; the others keep full 32-bit values, whose sums would wrap in 32 bits.
  if (r.U8() & 1) {
    rect = VideoRect{rect.left % 400u, rect.top % 400u, rect.width % 400u, rect.height % 400u};
  }
  const uint32_t flags = (r.U8() & 3) * 90;
  // Chosen without regard to format or size, so many frames are shorter than the picture they
  // claim.
  const uint32_t length = r.U32() % (400u * 400u * 4u + 1u);
  IVideoFrame* frame = nullptr;
  // A length of 0 still allocates one byte, and the frame is then told that it holds none.
  if (nodes.allocator->AllocFrame(length ? length : 1, &frame) != kOk) return;
  uint8_t* p = nullptr;
  frame->GetDataPointer(&p);
  for (uint32_t i = 0; i < length; ++i) p[i] = uint8_t(i * 13);
  frame->SetDataLength(length);
  frame->SetFormat(&fmt);
  frame->SetRect(&rect);
  frame->SetFlags(flags);
  const DeliveryRecord extra{30.0f, r.U8() & 0xBu};
  nodes.video_inputs[r.U8() % 6]->Deliver(frame, 0, (r.U8() & 1) ? &extra : nullptr);
  frame->Release();
  if (r.U8() % 4 == 0) {
    MixerPortLayout layout{1, int32_t(r.U32() % 400), int32_t(r.U32() % 300),
                           int32_t(r.U32() % 400), int32_t(r.U32() % 300)};
    nodes.port->SetLayout(&layout);
    // The mixer is not started here, so Compose is called directly to run the mixing on this
    // thread with the new layout.
    IVideoFrame* composed = static_cast<CVideoMixer*>(nodes.mixer)->Compose();
    if (composed) composed->Release();
  }
}

void FuzzAS(FuzzNodes& nodes, FuzzReader& r) {
  IASInput* input = nodes.as_inputs[r.U8() % 2];
  if (r.U8() & 1) {
    const VideoFormat fmt{r.U8() % 7u, r.U32() % 300u, r.U32() % 300u};
    const VideoRect rect{r.U32() % 300u, r.U32() % 300u, r.U32() % 300u, r.U32() % 300u};
    const ASSize screen{int32_t(r.U32() % 400), int32_t(r.U32() % 400)};
    const uint32_t length = r.U32() % (300u * 300u * 4u + 1u);
    std::vector<uint8_t> pixels(length, 7);
    VideoRect changed[2]{};
    input->SetPicture(r.U8(), pixels.empty() ? nullptr : pixels.data(), length, &fmt, &rect,
                      changed, r.U8() % 3, &screen, 0);
  } else {
    ASCursorRecord c;
    c.bits_per_pixel = uint8_t(r.U8() % 40);
    c.width = int32_t(r.U32() % 300);
    c.height = int32_t(r.U32() % 300);
    c.stride = int32_t(r.U32() % 1300);
    std::vector<uint8_t> planes(size_t(r.U32() % 4096), 1);
    // Both planes share one buffer of at most 4095 bytes and give its true length, while the
    // width, height and stride above are drawn separately and may claim far more.
    c.plane0 = c.plane1 = planes.empty() ? nullptr : planes.data();
    c.plane0_length = c.plane1_length = uint32_t(planes.size());
    const ASSize display{int32_t(r.U32() % 300), int32_t(r.U32() % 300)};
    const ASPoint at{int32_t(r.U32() % 600), int32_t(r.U32() % 600)};
    input->SetCursor(r.U8(), &c, &display, &at, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept from one input to the next, which saves building the nodes each time but lets settings
  // such as the port's layout carry over.
  static FuzzNodes* nodes = new FuzzNodes();
  FuzzReader r{data, size};
  const uint8_t kind = r.U8() % 3;
  if (kind == 0) {
    LoginPicture picture;
    ParseLoginPicture(r.p, r.n, &picture);
    return 0;
  }
  // Up to three frames or share-data calls go to the same nodes, so a later one meets the state
  // left by an earlier one. A step that runs out of input midway finishes on zeros.
  for (int step = 0; step < 3 && r.n > 0; ++step) {
    if (kind == 1) {
      FuzzFrame(*nodes, r);
    } else {
      FuzzAS(*nodes, r);
    }
  }
  return 0;
}
