/*
 * Codes a Y4mReader's frames through the public encoder object and writes one stream, and on
 * request one reconstruction, per spatial layer. EncodeThroughObject turns the options into a
 * sequence parameter with one record per layer, then creates, initialises and configures the
 * object, registers the reconstruction planes and opens the files, all before it reads the first
 * frame. Each frame then passes through change detection, range conversion and Encode, and each
 * layer's result is written or treated as dropped. InputEnd decides from the reader's error text
 * and the frame count whether the input ended wrongly.
 */
#include "tools/h264_encode/encode_object.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/entry/qrt_codec.h"
#include "tools/h264_encode/encode_refusal.h"
#include "tools/h264_encode/sample_range.h"

namespace bd_tools {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The smallest rectangle around the samples of the luma plane that differ from the last frame's
// (the whole picture without a last frame); false when nothing changed.
bool ChangedRect(const std::vector<uint8_t>& frame, const std::vector<uint8_t>& last, int w, int h,
                 ns_avc::qrtEncRect* r) {
  // The first input arrives with last empty, so the sizes differ and the whole picture counts as
  // changed.
  if (last.size() != frame.size()) {
    *r = {0, 0, w, h};
    return true;
  }
  // Start values that no sample position can have, so the first differing row replaces them; y1
  // staying at -1 means that no luma row differed.
  int x0 = w, x1 = -1, y0 = h, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* a = frame.data() + static_cast<size_t>(y) * w;
    const uint8_t* b = last.data() + static_cast<size_t>(y) * w;
    int first = 0;
    while (first < w && a[first] == b[first]) ++first;
    if (first == w) continue;
    // Needs no lower bound: the forward scan found a differing sample at first, where this
    // backward scan stops at the latest.
    int end = w - 1;
    while (a[end] == b[end]) --end;
    x0 = std::min(x0, first);
    x1 = std::max(x1, end);
    y0 = std::min(y0, y);
    y1 = y;
  }
  // Chroma changes under unchanged luma count as well (the whole picture then).
  if (y1 < 0 && !std::equal(frame.begin() + static_cast<ptrdiff_t>(w) * h, frame.end(),
                            last.begin() + static_cast<ptrdiff_t>(w) * h)) {
    *r = {0, 0, w, h};
    return true;
  }
  if (y1 < 0) return false;
  // Even edges, as the preprocessing widens them anyway.
  x0 &= ~1;
  y0 &= ~1;
  // Turns the inclusive last column into an exclusive even edge, 5 and 4 both giving 6, and caps
  // it at the width.
  x1 = std::min(w, (x1 + 2) & ~1);
  y1 = std::min(h, (y1 + 2) & ~1);
  *r = {x0, y0, x1 - x0, y1 - y0};
  return true;
}

// Exp-Golomb numbers of a NAL unit's payload, emulation prevention bytes skipped.
class NalBits {
 public:
  NalBits(const uint8_t* p, uint32_t n) : p_(p), n_(n) {}
  // Counts zero bits up to the first 1, then reads as many bits after it: 00110 has two zeros, x
  // goes 1, 3, 6 and the value is 5. Running out of data or meeting 32 zeros returns false, which
  // keeps x within 32 bits; v is left untouched then.
  bool Ue(uint32_t* v) {
    int zeros = 0;
    int bit = 0;
    while ((bit = Bit()) == 0 && zeros < 32) ++zeros;
    if (bit < 0 || zeros >= 32) return false;
    uint32_t x = 1;
    for (int i = 0; i < zeros; ++i) {
      if ((bit = Bit()) < 0) return false;
      x = (x << 1) | static_cast<uint32_t>(bit);
    }
    *v = x - 1;
    return true;
  }

 private:
  int Bit() {
    if (bit_ == 0) {
      if (pos_ >= n_) return -1;
      // In 00 00 03 the 03 was inserted by the encoder and is no payload. The test needs the raw
      // bytes before it, so pos_ must keep indexing the unstripped NAL unit.
      if (pos_ >= 2 && p_[pos_] == 3 && p_[pos_ - 1] == 0 && p_[pos_ - 2] == 0) ++pos_;
      if (pos_ >= n_) return -1;
      byte_ = p_[pos_++];
      bit_ = 8;
    }
    --bit_;
    return (byte_ >> bit_) & 1;
  }
  const uint8_t* p_;
  uint32_t n_, pos_ = 1;  // after the NAL header byte
  int bit_ = 0;
  uint8_t byte_ = 0;
};

// "IDR", "I" or "P" from the picture's first slice; "?" when it has none.
const char* PictureType(const ns_avc::qrtEncLayerOutput& e) {
  if (e.pPicInfo && e.pPicInfo->bIdr) return "IDR";
  for (uint32_t k = 0; k < e.nNalNum; ++k) {
    const ns_avc::qrtEncNalInfo& nal = e.pNals[k];
    // The low five bits of the header byte are nal_unit_type; 1 and 5 are slices of non-IDR and
    // IDR pictures, so parameter sets are passed over. An empty unit counts as type 0 and is
    // passed over too.
    const int type = nal.nLength ? nal.pNal[0] & 0x1f : 0;
    if (type != 1 && type != 5) continue;
    NalBits bits(nal.pNal, nal.nLength);
    uint32_t first_mb = 0, slice_type = 0;
    if (!bits.Ue(&first_mb) || !bits.Ue(&slice_type)) return "?";
    return slice_type % 5 == 2 ? "I" : slice_type % 5 == 0 ? "P" : "?";
  }
  return "?";
}

// "status N", after the refused option and its rule when the configuration is what the object
// refuses (checked with the input while no input has been coded yet).
std::string Refusal(int folded, int usage, const ns_avc::qrtEncSeqParam& seq,
                    const qrtPicture* input) {
  const std::string text =
      RefusalText(ConfigurationRefusal(static_cast<unsigned>(usage), seq, input));
  const std::string status = "status " + std::to_string(folded);
  return text.empty() ? status : text + " (" + status + ")";
}

}  // namespace

bool InputEnd(const EncodeOptions& o, int frames, const std::string& error) {
  // An empty error after a failed ReadFrame is taken as a regular end of input.
  if (!error.empty()) {
    std::fprintf(stderr, "%s: frame %d: %s: the output holds the %d whole frames before it\n",
                 o.in.c_str(), frames, error.c_str(), frames);
    return true;
  }
  // With --frames 0 the loop never asks for a frame, so a count of zero is no fault then.
  if (frames == 0 && o.frames != 0) {
    std::fprintf(stderr, "%s: no frame\n", o.in.c_str());
    return true;
  }
  return false;
}

int EncodeThroughObject(const EncodeOptions& o, Y4mReader& reader) {
  const int w = reader.Width(), h = reader.Height();
  // An odd number of quarter turns swaps the sides, so a 1280x720 input turned once defaults to a
  // 720x1280 layer.
  const int tw = o.rotation & 1 ? h : w, th = o.rotation & 1 ? w : h;
  const float rate = o.fps_num > 0 ? static_cast<float>(o.fps_num) / static_cast<float>(o.fps_den)
                                   : static_cast<float>(reader.RateNum()) /
                                         static_cast<float>(reader.RateDen());
  std::vector<LayerOption> specs = o.layers;
  if (specs.empty()) specs.push_back({tw, th, 0});
  const int n = static_cast<int>(specs.size());
  const int qos = o.qos >= 0 ? o.qos : o.mode == 1 ? 2 : 1;
  const int8_t profile = static_cast<int8_t>(o.profile == 66 ? 0 : o.profile == 77 ? 1 : 2);

  std::vector<ns_avc::qrtEncLayerParam> layers(static_cast<size_t>(n));
  // Holds the rates that the layer records point to, so it must outlive their use. Its outer size
  // is fixed here, and data() is taken only after the last push_back on an inner vector.
  std::vector<std::vector<float>> temporal_rates(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const LayerOption& s = specs[static_cast<size_t>(k)];
    ns_avc::qrtEncLayerParam& l = layers[static_cast<size_t>(k)];
    const float fps = s.fps > 0 ? s.fps : rate;
    const int bitrate = o.bitrates.empty() ? 0 : o.bitrates[static_cast<size_t>(k)];
    int level = o.level;
    // Connect mode 0 takes no -1: the row the encoder would choose is chosen here.
    if (level < 0 && o.mode == 0) {
      level = ns_avc::qrtChooseLevelRow(o.profile, fps, (s.width + 15) & ~15,
                                        (s.height + 15) & ~15, o.refs, bitrate);
      if (level < 0) {
        std::fprintf(stderr, "--level: no level row takes %dx%d at %.2f fps\n", s.width, s.height,
                     static_cast<double>(fps));
        return 1;
      }
    }
    // Each temporal layer doubles the rate of the one below, up to fps: with three layers at 30
    // fps the rates are 7.5, 15 and 30.
    for (int j = 0; j < o.temporal; ++j)
      temporal_rates[static_cast<size_t>(k)].push_back(fps /
                                                       static_cast<float>(1 << (o.temporal - 1 - j)));
    l.stSize = {s.width, s.height};
    l.nFrameRate = fps;
    l.nProfileIdx = profile;
    l.nLevelIdx = static_cast<int8_t>(level);
    l.nTemporalLayerNum = static_cast<int8_t>(o.temporal);
    l.nTemporalFrameRate = temporal_rates[static_cast<size_t>(k)].data();
    l.nBitrate = bitrate;
    // A target bit rate switches the fixed QP off with -1; without one the layer codes at --qp.
    l.nFixQp = bitrate ? -1 : o.qp;
    l.stRandomAccessCtrl = {o.intra_period, static_cast<uint8_t>(o.intra_kind), o.intra_qp};
    l.stReferenceFrameCtrl = {static_cast<uint8_t>(o.refs), 1, o.ref_mode};
    l.nLayerQosLevel = static_cast<uint32_t>(qos);
    l.nLayerComplexityLevel = static_cast<uint32_t>(o.complexity);
    l.nSliceBytes = o.slice_bytes;
  }
  ns_avc::qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = rate;
  seq.nConnectMode = o.mode | o.flags;
  seq.nSourceLevel = static_cast<uint32_t>(o.source_level);
  seq.nSeqQosLevel = static_cast<uint32_t>(qos);
  seq.nSpatialLayerNum = n;
  seq.pLayers = layers.data();

  qrtIReleasable* object = nullptr;
  int st = qrtCreateEncoder(&object, o.usage);
  if (st != 0) {
    std::fprintf(stderr, "no encoder: %d\n", st);
    return 1;
  }
  // Owns the object from here on, so that each return below releases it through qrtReleaseObject.
  std::unique_ptr<qrtIEncoder, int (*)(qrtIReleasable*)> enc(static_cast<qrtIEncoder*>(object),
                                                             &qrtReleaseObject);
  qrtInitParam param;
  int32_t frame_clock = 1, cap = o.threads;
  // The chain stops at the first call that fails and leaves its status in st for the message. The
  // option for cap is set only when --threads gave a count.
  if ((st = enc->Init(&param, 0)) != 0 || (st = enc->Option(3, &frame_clock, nullptr)) != 0 ||
      (cap > 0 && (st = enc->Option(4, &cap, nullptr)) != 0) ||
      (st = enc->SetParameter(1, &seq)) != 0) {
    std::fprintf(stderr, "the encoder refused the configuration: %s\n",
                 Refusal(st, o.usage, seq, nullptr).c_str());
    return 1;
  }

  // Reconstructions, one record per layer (mode 3 takes the array, the others the first).
  std::vector<std::vector<uint8_t>> recon_mem(static_cast<size_t>(n));
  // Four entries are enough because ParseOptions accepts at most four layers.
  qrtPicture recon[4] = {};
  for (int k = 0; k < n; ++k) {
    const int aw = (specs[static_cast<size_t>(k)].width + 15) & ~15;
    const int ah = (specs[static_cast<size_t>(k)].height + 15) & ~15;
    recon_mem[static_cast<size_t>(k)].assign(static_cast<size_t>(aw) * ah * 3 / 2, 0);
    recon[k].width = aw;
    recon[k].height = ah;
    recon[k].format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&recon[k], recon_mem[static_cast<size_t>(k)].data());
  }
  qrtPicture* recon_ptr = recon;
  if (!o.recon.empty() && (st = enc->Option(0x800002, nullptr, &recon_ptr)) != 0) {
    std::fprintf(stderr, "the encoder keeps no reconstruction: status %d\n", st);
    return 1;
  }

  std::vector<File> outs, recons;
  for (int k = 0; k < n; ++k) {
    const std::string path = LayerPath(o.out, k, n);
    outs.emplace_back(std::fopen(path.c_str(), "wb"));
    if (!outs.back()) {
      std::perror(path.c_str());
      return 1;
    }
    if (!o.recon.empty()) {
      const std::string rpath = LayerPath(o.recon, k, n);
      recons.emplace_back(std::fopen(rpath.c_str(), "wb"));
      if (!recons.back()) {
        std::perror(rpath.c_str());
        return 1;
      }
    }
  }
  File log(o.log.empty() ? nullptr : std::fopen(o.log.c_str(), "w"));
  if (!o.log.empty() && !log) {
    std::perror(o.log.c_str());
    return 1;
  }

  const RangeStep step = RangeStepOf(o);
  const SampleRange input_range = o.range != SampleRange::kUnknown ? o.range : reader.Range();
  std::vector<uint8_t> frame, last;
  std::vector<int> coded(static_cast<size_t>(n), 0);
  std::vector<int64_t> bytes(static_cast<size_t>(n), 0);
  std::string error;
  int inputs = 0, failures = 0;
  for (; o.frames < 0 || inputs < o.frames; ++inputs) {
    if (!reader.ReadFrame(&frame, &error)) break;
    // Usages 2-5 say what changed since the last input; camera usages 0 and 1 refuse that.
    ns_avc::qrtEncRect rect{};
    const bool changed = o.usage >= 2 && ChangedRect(frame, last, w, h, &rect);
    // Kept before ConvertRange changes frame in place; otherwise the next input's raw samples
    // would be compared with converted ones and could look changed.
    if (o.usage >= 2) last = frame;
    ConvertRange(&frame, w, h, input_range, step);
    ns_avc::qrtEncChangeInfo change{changed ? &rect : nullptr, changed ? 1 : 0, o.rotation};
    qrtPicture pic{};
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&pic, frame.data());
    pic.aux = &change;
    pic.aux_size = sizeof change;
    ns_avc::qrtEncOutput result{};
    // The picture is handed to Refusal only while inputs equals failures, that is, while each
    // earlier input failed too: at input 2 with two failures nothing has been coded yet.
    if ((st = enc->Encode(&pic, &result)) != 0) {
      std::fprintf(stderr, "frame %d: %s\n", inputs,
                   Refusal(st, o.usage, seq, inputs == failures ? &pic : nullptr).c_str());
      ++failures;
      if (log) std::fprintf(log.get(), "input %d failed status %d\n", inputs, st);
      continue;
    }
    for (int k = 0; k < n; ++k) {
      const ns_avc::qrtEncLayerOutput* e =
          result.pLayers && static_cast<uint32_t>(k) < result.nCapacity ? &result.pLayers[k] : nullptr;
      // A layer without bytes is no failure: it is logged as dropped, and neither its stream nor
      // its reconstruction file gets a frame.
      if (!e || e->nBytes == 0) {
        if (log) std::fprintf(log.get(), "input %d layer %d dropped\n", inputs, k);
        continue;
      }
      std::fwrite(e->pBytes, 1, e->nBytes, outs[static_cast<size_t>(k)].get());
      bytes[static_cast<size_t>(k)] += e->nBytes;
      ++coded[static_cast<size_t>(k)];
      if (log)
        std::fprintf(log.get(), "input %d layer %d coded bytes %u qp %d type %s\n", inputs, k,
                     e->nBytes, e->pPicInfo ? e->pPicInfo->nAverageQp : -1, PictureType(*e));
      if (!recons.empty()) {
        const qrtPicture& r = recon[k];
        const int vw = specs[static_cast<size_t>(k)].width, vh = specs[static_cast<size_t>(k)].height;
        for (int p = 0; p < 3; ++p)
          for (int y = 0; y < (p ? vh / 2 : vh); ++y)
            std::fwrite(r.plane[p] + static_cast<size_t>(y) * r.stride[p], 1,
                        static_cast<size_t>(p ? vw / 2 : vw), recons[static_cast<size_t>(k)].get());
      }
    }
  }
  for (int k = 0; k < n; ++k)
    std::fprintf(stderr, "%s%d frames, %d coded, %lld bytes, %d failed\n",
                 n > 1 ? ("layer " + std::to_string(k) + ": ").c_str() : "", inputs,
                 coded[static_cast<size_t>(k)], static_cast<long long>(bytes[static_cast<size_t>(k)]),
                 failures);
  // InputEnd comes first so that its message is printed even when pictures have failed.
  return InputEnd(o, inputs, error) || failures ? 1 : 0;
}

}  // namespace bd_tools
