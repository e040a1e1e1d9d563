/*
 * Takes frames from the player through Deliver, which numbers them, reports size changes on stdout
 * and, for I420 frames when a file was given, hashes the visible pixels into one line of that
 * file. The count, the last size and the file output share one lock, so frames() can be called
 * from another thread while frames arrive.
 */
#include "tools/air_servers/frame_counter.h"

#include <openssl/evp.h>

#include <new>

#include "engine/core/engine_iids.h"

namespace bd_air::test {

frame_counter* frame_counter::create(std::FILE* md5_file) {
  // A failed allocation gives null instead of throwing, so the caller must check the result.
  auto* f = new (std::nothrow) frame_counter(md5_file);
  if (f) f->CWdNUnknown::AddRef();
  return f;
}

int32_t frame_counter::QueryInterface(const Morvia::WdNIID* iid, void** out) {
  if (out && iid && *iid == Morvia::IID_IVideoInput)
    return Morvia::WdNGetInterface(static_cast<Morvia::IVideoInput*>(this), out);
  return CWdNUnknown::QueryInterface(iid, out);
}

uint64_t frame_counter::frames() {
  std::lock_guard<std::mutex> hold(lock_);
  return frames_;
}

int32_t frame_counter::Deliver(Morvia::IVideoFrame* frame, uint32_t,
                               const Morvia::DeliveryRecord*) {
  if (!frame) return Morvia::kErrInvalidArg;
  Morvia::VideoFormat format;
  Morvia::VideoRect rect;
  uint8_t* data = nullptr;
  frame->GetFormat(&format);
  frame->GetRect(&rect);
  frame->GetDataPointer(&data);
  // Held to the end of the call, so that lines reach the file whole and in index order.
  std::lock_guard<std::mutex> hold(lock_);
  // Counted before the checks below, so a frame that gets no md5 line still uses up its index.
  const uint64_t index = frames_++;
  if (rect.width != width_ || rect.height != height_) {
    width_ = rect.width;
    height_ = rect.height;
    std::printf("video: frame %llu is %ux%u\n", static_cast<unsigned long long>(index), width_,
                height_);
    std::fflush(stdout);
  }
  if (!md5_file_ || !data || format.code != Morvia::kFrameI420) return 0;
  // Planes as the player lays them out: Y then U and V, strides width and width / 2.
  const uint32_t stride = format.width, rows = format.height;
  // Offsets use the full format height, not the visible one: at 1920x1088, U starts at 2088960 and
  // V 522240 bytes later, at 2611200.
  const uint8_t* planes[3] = {data, data + size_t(stride) * rows,
                              data + size_t(stride) * rows + size_t(stride / 2) * (rows / 2)};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  for (int p = 0; p < 3; ++p) {
    const uint32_t ps = p ? stride / 2 : stride;
    // Odd visible sizes round up for chroma: 1079 rows of Y go with 540 of U and V.
    const uint32_t h = p ? (rect.height + 1) / 2 : rect.height;
    const uint32_t w = p ? (rect.width + 1) / 2 : rect.width;
    // Hashed row by row, since one run over the plane would take in the padding between w and ps.
    for (uint32_t y = 0; y < h; ++y) EVP_DigestUpdate(md, planes[p] + size_t(y) * ps, w);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, digest, &n);
  EVP_MD_CTX_free(md);
  std::fprintf(md5_file_, "%llu, %ux%u, ", static_cast<unsigned long long>(index), rect.width,
               rect.height);
  for (unsigned i = 0; i < n; ++i) std::fprintf(md5_file_, "%02x", digest[i]);
  std::fprintf(md5_file_, "\n");
  std::fflush(md5_file_);
  return 0;
}

}  // namespace bd_air::test
