// The still-image renderer called again from inside its own observer, on the same thread: a
// picture or pointer shape handed in there does not disturb the images the outer call is still
// handing out, which equal what a renderer gives for that call alone.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/render/still_image_renderer.h"

namespace Morvia {
namespace {

using StillBytes = std::vector<uint8_t>;

// Keeps each image's bytes, read once the call made from inside (if any) has returned.
class StillReader final : public IStillImageObserver {
 public:
  void OnPictureImage(const StillImageRecord& r, uint32_t, uint32_t, uint32_t) override {
    Inside();
    images.emplace_back(r.data, r.data + r.length);
  }
  void OnPointerImage(const uint8_t* png, uint32_t length, int32_t, int32_t,
                      const StillPointerPosition&) override {
    Inside();
    pngs.emplace_back(png, png + length);
  }
  void OnPointerMoved(const StillPointerPosition&) override {}

  std::function<void()> inside;  // once, inside the first call
  std::vector<StillBytes> images, pngs;

 private:
  void Inside() {
    if (inside) std::exchange(inside, nullptr)();
  }
};

struct StillRenderer {
  explicit StillRenderer(StillReader* reader) {
    IWdNUnknown* u = nullptr;
    EXPECT_EQ(CreateASWebClientLiteRender(reader, &u), kOk);
    if (u) {
      EXPECT_EQ(QueryAs(u, IID_IASInput, input), kOk);
      u->Release();
    }
  }
  ComPtr<IASInput> input;
};

// A planar 4:2:0 picture whose bytes vary with the seed.
struct StillPicture {
  uint32_t width, height;
  StillBytes data;
  StillPicture(uint32_t w, uint32_t h, int seed) : width(w), height(h), data(w * h * 3 / 2) {
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 7 / 5 + size_t(seed)) & 255);
  }
  int32_t Send(IASInput* input, uint32_t identity) const {
    const VideoFormat f{1, width, height};
    const VideoRect rect{0, 0, width, height};
    const ASSize screen{int32_t(width), int32_t(height)};
    return input->SetPicture(identity, data.data(), uint32_t(data.size()), &f, &rect, &rect, 1,
                             &screen, 0);
  }
};

struct StillShape {
  int32_t side;
  StillBytes colour;
  ASCursorRecord record;
  StillShape(int32_t s, int seed) : side(s), colour(size_t(s) * s * 4) {
    for (size_t i = 0; i < colour.size(); ++i) colour[i] = uint8_t(i * 13 + size_t(seed));
    record.width = record.height = s;
    record.stride = s * 4;
    record.bits_per_pixel = 32;
    record.plane1 = colour.data();
    record.plane1_length = uint32_t(colour.size());
  }
  int32_t Send(IASInput* input, uint32_t identity) const {
    const ASSize display{side, side};
    const ASPoint at{40, 40};
    return input->SetCursor(identity, &record, &display, &at, 0);
  }
};

// What a renderer hands out for two calls one after the other, in the order the nested calls
// read them: the second call's images, then the first's.
template <class Call>
std::vector<StillBytes> InTurn(const Call& first, const Call& second,
                               std::vector<StillBytes> StillReader::*seen) {
  StillReader reader;
  StillRenderer renderer(&reader);
  EXPECT_EQ(first.Send(renderer.input.Get(), 1), kOk);
  const size_t n = (reader.*seen).size();
  EXPECT_EQ(second.Send(renderer.input.Get(), 2), kOk);
  std::vector<StillBytes> out((reader.*seen).begin() + long(n), (reader.*seen).end());
  out.insert(out.end(), (reader.*seen).begin(), (reader.*seen).begin() + long(n));
  return out;
}

TEST(StillImageCallbacks, CallsFromInsideTheObserverLeaveTheOuterImagesWhole) {
  StillReader reader;
  StillRenderer renderer(&reader);
  // A picture: the first image's call hands in a larger one (images of its own).
  const StillPicture outer(64, 64, 1), inner(200, 136, 90);
  reader.inside = [&] { EXPECT_EQ(inner.Send(renderer.input.Get(), 2), kOk); };
  EXPECT_EQ(outer.Send(renderer.input.Get(), 1), kOk);
  EXPECT_EQ(reader.images, InTurn(outer, inner, &StillReader::images));

  // A pointer shape: its image's call hands in a larger shape.
  const StillShape small(8, 3), large(32, 170);
  reader.inside = [&] { EXPECT_EQ(large.Send(renderer.input.Get(), 2), kOk); };
  EXPECT_EQ(small.Send(renderer.input.Get(), 1), kOk);
  EXPECT_EQ(reader.pngs, InTurn(small, large, &StillReader::pngs));
}

}  // namespace
}  // namespace Morvia
