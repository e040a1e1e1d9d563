// Fuzz target: the public encoder object's configuration input. Random sequence and layer
// records, other SetParameter records, options, input geometries and change rectangles go in;
// every refusal must come back as a status (sanitizers watch the rest). Records always describe
// memory they own, as the interface requires; their values are arbitrary.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/entry/qrt_codec.h"

namespace {

// Turns the fuzzer's byte string into a short run of calls on one encoder. Reader hands out the
// bytes in order, and Sequence and Picture draw from it to fill a record together with the buffers
// that the record points into. LLVMFuzzerTestOneInput creates and initialises the encoder, lets
// the bytes choose up to six steps, each sending parameter records or a picture, and then releases
// it. Draws are sequential, so adding, removing or reordering one changes what the later bytes of
// a saved input mean.
class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  template <typename T>
  T Get() {
    T v{};
    // A read past the end is padded with zeros: with one byte left, a 4-byte value gets just its
    // first byte. i_ never passes n_, which keeps the unsigned n_ - i_ from wrapping.
    const size_t k = sizeof(T) < n_ - i_ ? sizeof(T) : n_ - i_;
    std::memcpy(&v, d_ + i_, k);
    i_ += k;
    return v;
  }
  // Uses one byte per draw, so a span above 256 would leave values unreachable. Range(-1, 4) with
  // byte 200 gives -1 + 200 % 6 = 1; exhausted input gives lo.
  int Range(int lo, int hi) { return lo + static_cast<int>(Get<uint8_t>() % (hi - lo + 1)); }
  bool Empty() const { return i_ >= n_; }

 private:
  const uint8_t* d_;
  size_t n_, i_ = 0;
};

// Small sizes, mostly valid, sometimes odd, zero or negative.
int32_t Dimension(Reader& r) {
  const int k = r.Range(0, 15);
  if (k == 0) return -r.Range(0, 64);
  if (k == 1) return r.Range(1, 127);
  return 2 * r.Range(8, 64);
}

float Rate(Reader& r) {
  static const float kRates[] = {30, 15, 7.5f, 0.1f, 0, -1, 60, 29.97f};
  return kRates[r.Range(0, 7)];
}

struct Sequence {
  void Build(Reader& r) {
    const int n = r.Range(-1, 5);
    // At least one layer exists even when n is -1 or 0, so pLayers stays valid while the record
    // still reports the odd count.
    layers.assign(static_cast<size_t>(n > 0 ? n : 1), {});
    rates.assign(layers.size(), {});
    for (size_t i = 0; i < layers.size(); ++i) {
      ns_avc::qrtEncLayerParam& l = layers[i];
      l.stSize = {Dimension(r), Dimension(r)};
      l.nFrameRate = Rate(r);
      l.nProfileIdx = static_cast<int8_t>(r.Range(-1, 3));
      l.nLevelIdx = static_cast<int8_t>(r.Range(-2, 17));
      l.nCodedMbRate = r.Get<uint8_t>() < 32 ? r.Get<uint32_t>() : 0;
      l.nStaticMbRate = r.Get<uint8_t>() < 32 ? r.Get<uint32_t>() : 0;
      l.nTemporalLayerNum = static_cast<int8_t>(r.Range(-1, 6));
      // The array holds as many floats as the record claims, or one for a count of -1 or 0. The
      // outer vector already has its final size, so the pointer taken below stays valid until the
      // next Build.
      rates[i].resize(static_cast<size_t>(l.nTemporalLayerNum > 0 ? l.nTemporalLayerNum : 1));
      for (float& f : rates[i]) f = Rate(r);
      l.nTemporalFrameRate = rates[i].data();
      const bool qp = r.Get<uint8_t>() & 1;
      l.nBitrate = qp ? 0 : r.Range(-1, 100) * 20000;
      l.nFixQp = qp ? r.Range(-2, 53) : -1;
      l.stRandomAccessCtrl = {r.Range(-1, 3), static_cast<uint8_t>(r.Range(0, 2)), r.Range(-2, 52)};
      l.stReferenceFrameCtrl = {static_cast<uint8_t>(r.Range(0, 17)), r.Range(0, 2),
                                r.Range(-1, 2)};
      l.nLayerQosLevel = static_cast<uint32_t>(r.Range(0, 3));
      l.nLayerComplexityLevel = static_cast<uint32_t>(r.Range(0, 2));
      l.nSliceBytes = r.Get<uint8_t>() < 32 ? r.Range(0, 255) * 16 : 0;
    }
    seq.nInputFrameRate = Rate(r);
    seq.nActualFrameRate = Rate(r);
    // The mode sits in the low byte with two bits above it: 3 with 2 gives 3 | 512 = 515. A mode
    // of -1 sets every bit, whatever the second draw.
    seq.nConnectMode = r.Range(-1, 4) | (r.Range(0, 3) << 8);
    seq.nSourceLevel = static_cast<uint32_t>(r.Range(0, 2));
    seq.nSeqQosLevel = static_cast<uint32_t>(r.Range(0, 3));
    seq.nSpatialLayerNum = n;
    seq.pLayers = layers.data();
  }
  ns_avc::qrtEncSeqParam seq{};
  std::vector<ns_avc::qrtEncLayerParam> layers;
  std::vector<std::vector<float>> rates;
};

struct Picture {
  void Build(Reader& r) {
    const int w = Dimension(r), h = Dimension(r);
    // Buffers and strides need positive sizes, so 2 stands in for a zero or negative side while
    // pic keeps the drawn value.
    const int bw = w > 0 ? w : 2, bh = h > 0 ? h : 2;
    const bool rgb = r.Range(0, 7) == 0;
    // Four bytes per pixel cover both formats: 64x48 gets 12288 bytes, all used by BGRX, while
    // I420 places its planes at 0, 3072 and 4608 and ends at 6144.
    mem.assign(static_cast<size_t>(bw) * bh * 4, 90);
    pic = qrtPicture{};
    pic.width = w;
    pic.height = h;
    pic.crop_x = r.Range(0, 3) == 0 ? r.Range(-2, 9) : 0;
    pic.crop_y = r.Range(0, 3) == 0 ? r.Range(-2, 9) : 0;
    pic.crop_width = r.Range(0, 3) == 0 ? Dimension(r) : w;
    pic.crop_height = r.Range(0, 3) == 0 ? Dimension(r) : h;
    pic.format = rgb ? kQrtBgrx32 : kQrtI420;
    pic.plane[0] = mem.data();
    pic.stride[0] = rgb ? 4 * bw : bw;
    pic.size[0] = rgb ? 4 * bw * bh : bw * bh;
    if (!rgb) {
      pic.plane[1] = mem.data() + bw * bh;
      pic.plane[2] = pic.plane[1] + bw * bh / 2;
      pic.stride[1] = pic.stride[2] = (bw + 1) / 2;
      pic.size[1] = pic.size[2] = bw * bh / 2;
    }
    const int n = r.Range(-1, 6);
    rects.assign(static_cast<size_t>(n > 0 ? n : 0), {});
    for (auto& rc : rects) rc = {r.Range(-4, 100), r.Range(-4, 100), Dimension(r), Dimension(r)};
    // A positive n equals rects.size(); n of 0 or -1 goes with a null pointer.
    change = {rects.empty() ? nullptr : rects.data(), n, r.Range(-1, 4)};
    pic.aux = r.Range(0, 15) == 0 ? nullptr : &change;
  }
  std::vector<uint8_t> mem;
  std::vector<ns_avc::qrtEncRect> rects;
  ns_avc::qrtEncChangeInfo change{};
  qrtPicture pic;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r(data, size);
  qrtIReleasable* obj = nullptr;
  if (qrtCreateEncoder(&obj, r.Range(0, 6)) != 0) return 0;
  auto* enc = static_cast<qrtIEncoder*>(obj);
  qrtInitParam param;
  if (enc->Init(&param, 0) == 0) {
    // Pacing by frames instead of real time keeps a saved input repeatable.
    int32_t clock = 1;
    enc->Option(3, &clock, nullptr);
    Sequence seq;
    Picture in;
    for (int step = 0; step < 6 && !r.Empty(); ++step) {
      switch (r.Range(0, 7)) {
        case 0:
        case 1:
          seq.Build(r);
          enc->SetParameter(1, &seq.seq);
          break;
        case 2: {
          const ns_avc::qrtEncReceivedFeedback f{r.Range(-1, 4), r.Range(-1, 4), r.Get<uint16_t>()};
          enc->SetParameter(2, &f);
          const ns_avc::qrtEncKeyRequest k{r.Range(-1, 4), r.Range(-1, 5)};
          enc->SetParameter(8, &k);
          break;
        }
        case 3: {
          const int32_t layer = r.Range(-1, 4);
          enc->SetParameter(16, &layer);
          const ns_avc::qrtEncUsedIPicFeedback u{r.Range(-1, 4), r.Get<uint16_t>()};
          enc->SetParameter(4, &u);
          break;
        }
        case 4: {
          float rates[6];
          for (float& f : rates) f = Rate(r);
          enc->SetParameter(32, rates);
          ns_avc::qrtEncLayerSizeParam s{};
          s.nWidth = Dimension(r);
          s.nHeight = Dimension(r);
          s.nRefFrameNum = static_cast<uint8_t>(r.Range(0, 17));
          enc->SetParameter(1024, &s);
          break;
        }
        default: {
          in.Build(r);
          ns_avc::qrtEncOutput out{};
          if (enc->Encode(&in.pic, &out) == 0) {
            // What an encoder hands out must be readable.
            volatile uint32_t sum = 0;
            // A skipped layer has nBytes 0, so its pBytes is not read. The stride samples each
            // buffer: 150 bytes are read at 0, 61 and 122.
            for (uint32_t i = 0; i < out.nCapacity && out.pLayers; ++i)
              for (uint32_t k = 0; k < out.pLayers[i].nBytes; k += 61)
                sum = sum + out.pLayers[i].pBytes[k];
          }
          break;
        }
      }
    }
  }
  // Also reached when Init refuses, so the object is released on that path too.
  qrtReleaseObject(enc);
  return 0;
}
