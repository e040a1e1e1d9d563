// Encodes raw 4:2:0 video with the in-house H.264 encoder: through the public encoder object
// (qrtCreateEncoder: one camera layer, fixed QP or a bit rate, frames counted by the frame clock),
// or, with any of the coding-tool switches, straight on the encoder core with the layer
// configuration an encode session would derive. Annex B out, and optionally the encoder's
// reconstruction as I420.
//
// Usage: h264_encode [options] <in.y4m | in.yuv> <out.264> [options]
//   --size WxH        the frame size of a headerless I420 input (required for it)
//   --qp N            fixed QP 12..51 (30)
//   --bitrate N       a target bit rate in bit/s instead of a fixed QP
// Coding-tool switches (the encoder core directly):
//   --recon FILE      writes the reconstruction, visible size, I420
//   --frames N        stops after N frames
//   --profile N       profile_idc 66, 77 or 100 (100)
//   --cabac           CABAC (profiles 77 and 100); CAVLC otherwise
//   --refs N          reference frames 1..4 (1)
//   --threads N       worker threads 1..8 (1)
//   --idr N           an IDR picture every N frames (only the first)
//   --slice-bytes N   slices of at most N bytes
//   --deblock I:A:B   disable_deblocking_filter_idc and the alpha and beta offsets (div2)
//   --multi-pps       one PPS per tool combination
//   --weighted        weighted prediction signalled (PPS types 1-4)
//   --matrices        the encoder's scaling matrices (profile 100 with --multi-pps)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/entry/qrt_codec.h"
#include "tools/h264_encode/y4m_reader.h"

namespace {

struct Options {
  const char* in = nullptr;
  const char* out = nullptr;
  const char* recon = nullptr;
  int width = 0, height = 0;
  int qp = 30, frames = -1, profile = 100, refs = 1, threads = 1, idr = 0, slice_bytes = 0;
  int bitrate = 0;
  bool cabac = false, multi_pps = false, weighted = false, matrices = false;
  bool core = false;  // a coding-tool switch was given
  int deblock[3] = {0, 0, 0};
};

void PrintUsage(std::FILE* to, const char* prog) {
  std::fprintf(to,
               "usage: %s [options] <in.y4m|in.yuv> <out.264>\n"
               "  --size WxH        the frame size of a headerless I420 input (required for it)\n"
               "  --qp N            fixed QP 12..51 (30)\n"
               "  --bitrate N       a target bit rate in bit/s instead of a fixed QP\n"
               "  --recon FILE      writes the reconstruction, visible size, I420\n"
               "  --frames N        stops after N frames\n"
               "  --profile N       profile_idc 66, 77 or 100 (100)\n"
               "  --refs N          reference frames 1..4 (1)\n"
               "  --slice-bytes N   slices of at most N bytes\n"
               "coding-tool switches (straight on the encoder core, no --bitrate):\n"
               "  --cabac           CABAC (profiles 77 and 100); CAVLC otherwise\n"
               "  --threads N       worker threads 1..8 (1)\n"
               "  --idr N           an IDR picture every N frames (only the first)\n"
               "  --deblock I:A:B   disable_deblocking_filter_idc and the alpha and beta offsets "
               "(div2)\n"
               "  --multi-pps       one PPS per tool combination\n"
               "  --weighted        weighted prediction (profiles 77 and 100)\n"
               "  --matrices        the encoder's scaling matrices (profile 100 with --multi-pps)\n"
               "  --help            this text\n",
               prog);
}

int Usage(const char* prog) {
  PrintUsage(stderr, prog);
  return 2;
}

bool ParseNumber(const char* s, int lo, int hi, int* out) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (!s[0] || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto num = [&](int lo, int hi, int* out) {
      if (!v || !ParseNumber(v, lo, hi, out)) {
        std::fprintf(stderr, "%s needs a number in %d..%d\n", a.c_str(), lo, hi);
        return false;
      }
      ++i;
      return true;
    };
    if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
      if (!o->in) {
        o->in = argv[i];
      } else if (!o->out) {
        o->out = argv[i];
      } else {
        std::fprintf(stderr, "one input and one output only: %s\n", argv[i]);
        return false;
      }
      continue;
    }
    if (a == "--bitrate") {
      if (!num(10000, 200000000, &o->bitrate)) return false;
      continue;
    }
    if (a == "--cabac" || a == "--multi-pps" || a == "--weighted" || a == "--matrices" ||
        a == "--deblock" || a == "--threads" || a == "--idr")
      o->core = true;
    if (a == "--qp") {
      if (!num(12, 51, &o->qp)) return false;
    } else if (a == "--frames") {
      if (!num(0, 1 << 30, &o->frames)) return false;
    } else if (a == "--profile") {
      if (!num(66, 100, &o->profile)) return false;
    } else if (a == "--refs") {
      if (!num(1, 4, &o->refs)) return false;
    } else if (a == "--threads") {
      if (!num(1, 8, &o->threads)) return false;
    } else if (a == "--idr") {
      if (!num(0, 1 << 30, &o->idr)) return false;
    } else if (a == "--slice-bytes") {
      if (!num(100, 1 << 24, &o->slice_bytes)) return false;
    } else if (a == "--recon" && v) {
      o->recon = v;
      ++i;
    } else if (a == "--size" && v) {
      if (std::sscanf(v, "%dx%d", &o->width, &o->height) != 2) return false;
      ++i;
    } else if (a == "--deblock" && v) {
      if (std::sscanf(v, "%d:%d:%d", &o->deblock[0], &o->deblock[1], &o->deblock[2]) != 3 ||
          o->deblock[0] < 0 || o->deblock[0] > 2 || std::abs(o->deblock[1]) > 6 ||
          std::abs(o->deblock[2]) > 6)
        return false;
      ++i;
    } else if (a == "--cabac") {
      o->cabac = true;
    } else if (a == "--multi-pps") {
      o->multi_pps = true;
    } else if (a == "--weighted") {
      o->weighted = true;
    } else if (a == "--matrices") {
      o->matrices = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (!o->in || !o->out) return false;
  if (o->core && o->bitrate) {
    std::fprintf(stderr, "--bitrate goes through the encoder object: no coding-tool switches\n");
    return false;
  }
  return o->profile == 66 || o->profile == 77 || o->profile == 100;
}

// Copies an I420 frame into the coded picture, repeating the last column and row into the
// coded area beyond the visible size.
void FillPicture(const std::vector<uint8_t>& f, int w, int h, ns_avc::qrtCYuvPicture* pic) {
  const uint8_t* plane[3] = {f.data(), f.data() + w * h, f.data() + w * h + (w / 2) * (h / 2)};
  uint8_t* dst[3] = {pic->Y(), pic->U(), pic->V()};
  const int stride[3] = {pic->LumaStride(), pic->ChromaStride(), pic->ChromaStride()};
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    const int cw = p ? pic->Width() / 2 : pic->Width(), ch = p ? pic->Height() / 2 : pic->Height();
    for (int y = 0; y < ch; ++y) {
      const uint8_t* s = plane[p] + static_cast<size_t>(std::min(y, ph - 1)) * pw;
      uint8_t* d = dst[p] + static_cast<ptrdiff_t>(y) * stride[p];
      std::memcpy(d, s, static_cast<size_t>(pw));
      std::memset(d + pw, s[pw - 1], static_cast<size_t>(cw - pw));
    }
  }
}

// The public encoder object: usage 0, connect mode 0 (one layer, explicit level), frames
// counted by the frame clock so the result does not depend on this machine's speed.
int EncodeThroughObject(const Options& o, bd_tools::Y4mReader& reader) {
  const int w = reader.Width(), h = reader.Height();
  const float rate = static_cast<float>(reader.RateNum()) / static_cast<float>(reader.RateDen());
  const int8_t profile = static_cast<int8_t>(o.profile == 66 ? 0 : o.profile == 77 ? 1 : 2);
  const int level =
      ns_avc::qrtChooseLevelRow(o.profile, rate, (w + 15) & ~15, (h + 15) & ~15, o.refs, o.bitrate);
  if (level < 0) {
    std::fprintf(stderr, "no level takes %dx%d at %.2f fps\n", w, h, static_cast<double>(rate));
    return 1;
  }
  ns_avc::qrtEncLayerParam layer{};
  layer.stSize = {w, h};
  layer.nFrameRate = rate;
  layer.nProfileIdx = profile;
  layer.nLevelIdx = static_cast<int8_t>(level);
  layer.nTemporalLayerNum = 1;
  layer.nTemporalFrameRate = &rate;
  layer.nBitrate = o.bitrate;
  layer.nFixQp = o.bitrate ? -1 : o.qp;
  layer.stRandomAccessCtrl = {0, 0, -1};
  layer.stReferenceFrameCtrl = {static_cast<uint8_t>(o.refs), 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  layer.nSliceBytes = o.slice_bytes;
  ns_avc::qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = rate;
  seq.nConnectMode = 0;
  seq.nSourceLevel = 1;
  seq.nSeqQosLevel = 1;
  seq.nSpatialLayerNum = 1;
  seq.pLayers = &layer;

  qrtIReleasable* object = nullptr;
  int st = qrtCreateEncoder(&object, 0);
  if (st != 0) {
    std::fprintf(stderr, "no encoder: %d\n", st);
    return 1;
  }
  std::unique_ptr<qrtIEncoder, int (*)(qrtIReleasable*)> enc(static_cast<qrtIEncoder*>(object),
                                                             &qrtReleaseObject);
  qrtInitParam param;
  int32_t frame_clock = 1;
  if ((st = enc->Init(&param, 0)) != 0 || (st = enc->Option(3, &frame_clock, nullptr)) != 0 ||
      (st = enc->SetParameter(1, &seq)) != 0) {
    std::fprintf(stderr, "encoder refused the configuration: %d\n", st);
    return 1;
  }
  const int aw = (w + 15) & ~15, ah = (h + 15) & ~15;
  std::vector<uint8_t> recon(static_cast<size_t>(aw) * ah * 3 / 2);
  qrtPicture rec{};
  rec.width = aw;
  rec.height = ah;
  rec.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&rec, recon.data());
  qrtPicture* rec_ptr = &rec;
  if (o.recon) enc->Option(0x800002, nullptr, &rec_ptr);

  std::FILE* out = std::fopen(o.out, "wb");
  std::FILE* rout = o.recon ? std::fopen(o.recon, "wb") : nullptr;
  if (!out || (o.recon && !rout)) {
    std::perror(!out ? o.out : o.recon);
    if (out) std::fclose(out);
    return 1;
  }
  std::vector<uint8_t> frame;
  ns_avc::qrtEncChangeInfo change{nullptr, 0, 0};
  std::string error;
  int n = 0, failures = 0, coded = 0;
  int64_t bytes = 0;
  for (; o.frames < 0 || n < o.frames; ++n) {
    if (!reader.ReadFrame(&frame, &error)) {
      if (!error.empty()) std::fprintf(stderr, "%s: frame %d: %s\n", o.in, n, error.c_str());
      break;
    }
    qrtPicture pic{};
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.format = kQrtI420;
    pic.plane[0] = frame.data();
    pic.plane[1] = frame.data() + w * h;
    pic.plane[2] = pic.plane[1] + (w / 2) * (h / 2);
    pic.stride[0] = w;
    pic.stride[1] = pic.stride[2] = w / 2;
    pic.aux = &change;
    ns_avc::qrtEncOutput result{};
    if ((st = enc->Encode(&pic, &result)) != 0) {
      std::fprintf(stderr, "frame %d: status %d\n", n, st);
      ++failures;
      continue;
    }
    if (result.nFilled == 0) continue;  // skipped by the rate control
    const ns_avc::qrtEncLayerOutput& e = result.pLayers[0];
    std::fwrite(e.pBytes, 1, e.nBytes, out);
    bytes += e.nBytes;
    ++coded;
    if (rout)
      for (int p = 0; p < 3; ++p) {
        const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; ++y)
          std::fwrite(rec.plane[p] + static_cast<size_t>(y) * rec.stride[p], 1,
                      static_cast<size_t>(pw), rout);
      }
  }
  std::fclose(out);
  if (rout) std::fclose(rout);
  std::fprintf(stderr, "%d frames, %d coded, %lld bytes, %d failed\n", n, coded,
               static_cast<long long>(bytes), failures);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout, argv[0]);
      return 0;
    }
  }
  if (!ParseOptions(argc, argv, &o)) return Usage(argv[0]);
  std::FILE* in = std::fopen(o.in, "rb");
  if (!in) {
    std::perror(o.in);
    return 1;
  }
  bd_tools::Y4mReader reader;
  std::string error;
  const bool opened =
      o.width ? reader.OpenRaw(in, o.width, o.height, &error) : reader.OpenY4m(in, &error);
  if (!opened) {
    std::fprintf(stderr, "%s: %s\n", o.in, error.c_str());
    return 1;
  }
  if (!o.core) {
    const int rc = EncodeThroughObject(o, reader);
    std::fclose(in);
    return rc;
  }
  const int w = reader.Width(), h = reader.Height();

  // The layer configuration as an encode session derives it.
  qrtStatus st = 0;
  std::unique_ptr<ns_avc::qrtCEncodeConfig> config(ns_avc::qrtCEncodeConfig::Create(&st));
  if (!config) return 1;
  config->SetUsage(0);
  ns_avc::qrtEncLayerParam layer{};
  const float rate = static_cast<float>(reader.RateNum()) / static_cast<float>(reader.RateDen());
  const float temporal_rate = rate;
  layer.stSize = {w, h};
  layer.nFrameRate = rate;
  layer.nProfileIdx = static_cast<int8_t>(o.profile == 66 ? 0 : o.profile == 77 ? 1 : 2);
  layer.nLevelIdx = -1;
  layer.nTemporalLayerNum = 1;
  layer.nTemporalFrameRate = &temporal_rate;
  layer.nBitrate = 0;
  layer.nFixQp = o.qp;
  layer.stReferenceFrameCtrl = {static_cast<uint8_t>(o.refs), 1, 0};
  layer.nLayerQosLevel = 1;
  layer.nLayerComplexityLevel = 1;
  layer.nSliceBytes = o.slice_bytes;
  ns_avc::qrtEncSeqParam seq{};
  seq.nInputFrameRate = seq.nActualFrameRate = rate;
  seq.nConnectMode = 2;
  seq.nSourceLevel = 1;
  seq.nSeqQosLevel = 1;
  seq.nSpatialLayerNum = 1;
  seq.pLayers = &layer;
  if (qrtFailed(st = config->SetSequence(seq)) || qrtFailed(st = config->Derive())) {
    std::fprintf(stderr, "configuration refused: status 0x%08x\n", static_cast<unsigned>(st));
    return 1;
  }
  ns_avc::qrtEncLayerConfig cfg = config->Layer(0);
  cfg[ns_avc::kQrtRefFrameNum] = o.refs;
  cfg[ns_avc::kQrtEntropyMode] = o.cabac ? 2 : 1;
  cfg[ns_avc::kQrtMultiPps] = o.multi_pps;
  cfg[ns_avc::kQrtMainProfileTools] = o.weighted;
  cfg[ns_avc::kQrtScalingMatrices] = o.matrices;
  cfg[ns_avc::kQrtDeblockIdc] = o.deblock[0];
  cfg[ns_avc::kQrtDeblockAlphaDiv2] = o.deblock[1];
  cfg[ns_avc::kQrtDeblockBetaDiv2] = o.deblock[2];
  cfg[ns_avc::kQrtMaxThreads] = o.threads;

  std::unique_ptr<ns_avc::qrtCEncoderCore> core =
      ns_avc::qrtCEncoderCore::Create(0, ns_util::qrtCpuFeatures(), &st);
  if (!core || qrtFailed(st = core->Init(&cfg))) {
    std::fprintf(stderr, "encoder refused the configuration: status 0x%08x\n",
                 static_cast<unsigned>(st));
    return 1;
  }
  const int cw = cfg[ns_avc::kQrtAlignedWidth], ch = cfg[ns_avc::kQrtAlignedHeight];
  std::vector<uint8_t> recon(static_cast<size_t>(cw) * ch * 3 / 2);
  qrtPicture rec{};
  rec.width = cw;
  rec.height = ch;
  rec.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&rec, recon.data());
  if (o.recon) core->Option(ns_avc::kQrtCoreOptionRecon, nullptr, &rec);

  std::FILE* out = std::fopen(o.out, "wb");
  std::FILE* rout = o.recon ? std::fopen(o.recon, "wb") : nullptr;
  if (!out || (o.recon && !rout)) {
    std::perror(!out ? o.out : o.recon);
    return 1;
  }
  std::vector<uint8_t> frame;
  std::vector<uint8_t> annexb(static_cast<size_t>(ns_avc::qrtAnnexBBound(
      int64_t{cw / 16} * (ch / 16) * ns_avc::qrtCEncoderCore::kBytesPerMb, 1 << 12)));
  int n = 0, failures = 0;
  int64_t bytes = 0;
  for (; o.frames < 0 || n < o.frames; ++n) {
    if (!reader.ReadFrame(&frame, &error)) {
      if (!error.empty()) std::fprintf(stderr, "%s: frame %d: %s\n", o.in, n, error.c_str());
      break;
    }
    ns_avc::qrtCYuvPicture* pic = nullptr;
    if (qrtFailed(st = core->AcquireSourcePicture(&pic))) break;
    FillPicture(frame, w, h, pic);
    pic->kind = o.idr && n % o.idr == 0 ? ns_avc::kQrtPicIdr : ns_avc::kQrtPicP;
    pic->temporal_id = 0;
    pic->pic_id = static_cast<uint16_t>(n);
    ns_avc::qrtCEncBitstream* writers[ns_avc::qrtCEncoderCore::kMaxThreads];
    int count = 0, nals = 0;
    st = core->EncodePicture(pic, static_cast<int>(annexb.size()), writers, &count, &nals);
    if (qrtFailed(st)) {
      std::fprintf(stderr, "frame %d: status 0x%08x\n", n, static_cast<unsigned>(st));
      ++failures;
      continue;
    }
    for (int i = 0; i < count; ++i) {
      uint8_t* start = nullptr;
      int cap = 0;
      writers[i]->GetBuffer(&start, &cap);
      int len = 0;
      st = ns_avc::qrtWriteAnnexBNals(nullptr, writers[i]->NalEnds(), writers[i]->NalCount(),
                                      annexb.data(), static_cast<int>(annexb.size()), start, &len);
      if (qrtFailed(st)) {
        std::fprintf(stderr, "frame %d: Annex B status 0x%08x\n", n, static_cast<unsigned>(st));
        return 1;
      }
      std::fwrite(annexb.data(), 1, static_cast<size_t>(len), out);
      bytes += len;
    }
    if (rout)
      for (int p = 0; p < 3; ++p) {
        const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; ++y)
          std::fwrite(rec.plane[p] + static_cast<size_t>(y) * rec.stride[p], 1,
                      static_cast<size_t>(pw), rout);
      }
  }
  std::fclose(in);
  std::fclose(out);
  if (rout) std::fclose(rout);
  std::fprintf(stderr, "%d frames, %lld bytes, %d failed\n", n, static_cast<long long>(bytes),
               failures);
  return failures ? 1 : 0;
}
