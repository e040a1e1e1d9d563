/*
 * Codes a Y4mReader's frames straight on qrtCEncoderCore, with the coding-tool switches applied.
 * The layer configuration is derived first, then overridden by the switches, and only then given
 * to Init. Each frame is range-converted, copied into a picture acquired from the core and coded;
 * the NAL units of each returned writer are turned into Annex B in one shared buffer and appended
 * to the output. A reconstruction buffer registered before the loop is read back after each coded
 * picture.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_core_layer_config.h"
#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/base/qrt_cpu_features.h"
#include "tools/h264_encode/encode_object.h"
#include "tools/h264_encode/encode_refusal.h"
#include "tools/h264_encode/sample_range.h"

namespace bd_tools {

// The layer configuration an encode session would derive for usage 0 with the tool switches
// applied, then frame after frame through the core.
int EncodeOnCore(const EncodeOptions& o, Y4mReader& reader) {
  const int w = reader.Width(), h = reader.Height();
  std::string error;

  const float rate = o.fps_num > 0 ? static_cast<float>(o.fps_num) / static_cast<float>(o.fps_den)
                                   : static_cast<float>(reader.RateNum()) /
                                         static_cast<float>(reader.RateDen());
  ns_avc::qrtEncLayerConfig cfg{};
  qrtStatus st = ns_avc::qrtDeriveCoreLayerConfig(
      {w, h, rate, o.profile, o.qp, o.refs, o.slice_bytes}, &cfg);
  if (qrtFailed(st)) {
    const std::string why = RefusalText(st);
    std::fprintf(stderr, "configuration refused: %sstatus 0x%08x\n",
                 why.empty() ? "" : (why + ", ").c_str(), static_cast<unsigned>(st));
    return 1;
  }
  // The switches go in after the derivation, which fills cfg, and before Init gets it; this order
  // lets them win over the derived values.
  cfg[ns_avc::kQrtEntropyMode] = o.cabac ? 2 : 1;
  cfg[ns_avc::kQrtMultiPps] = o.multi_pps;
  cfg[ns_avc::kQrtMainProfileTools] = o.weighted;
  cfg[ns_avc::kQrtScalingMatrices] = o.matrices;
  cfg[ns_avc::kQrtDeblockIdc] = o.deblock[0];
  cfg[ns_avc::kQrtDeblockAlphaDiv2] = o.deblock[1];
  cfg[ns_avc::kQrtDeblockBetaDiv2] = o.deblock[2];
  cfg[ns_avc::kQrtMaxThreads] = o.threads > 0 ? o.threads : 1;

  std::unique_ptr<ns_avc::qrtCEncoderCore> core =
      ns_avc::qrtCEncoderCore::Create(0, ns_util::qrtCpuFeatures(), &st);
  // A null core leaves the status that Create stored in st; otherwise st takes Init's, so the
  // message reports whichever call failed.
  if (!core || qrtFailed(st = core->Init(&cfg))) {
    std::fprintf(stderr, "encoder refused the configuration: status 0x%08x\n",
                 static_cast<unsigned>(st));
    return 1;
  }
  const int cw = cfg[ns_avc::kQrtAlignedWidth], ch = cfg[ns_avc::kQrtAlignedHeight];
  // I420 at the aligned size takes one and a half bytes per luma sample: 1920x1088 needs 3133440.
  // rec points into this memory, so the vector must not be resized while the core is in use.
  std::vector<uint8_t> recon(static_cast<size_t>(cw) * ch * 3 / 2);
  qrtPicture rec{};
  rec.width = cw;
  rec.height = ch;
  rec.format = kQrtI420;
  ns_util::qrtSetPicturePlanes(&rec, recon.data());
  if (!o.recon.empty()) core->Option(ns_avc::kQrtCoreOptionRecon, nullptr, &rec);

  std::FILE* out = std::fopen(o.out.c_str(), "wb");
  std::FILE* rout = !o.recon.empty() ? std::fopen(o.recon.c_str(), "wb") : nullptr;
  if (!out || (!o.recon.empty() && !rout)) {
    std::perror(!out ? o.out.c_str() : o.recon.c_str());
    if (out) std::fclose(out);
    return 1;
  }
  std::vector<uint8_t> frame;
  const SampleRange input_range = o.range != SampleRange::kUnknown ? o.range : reader.Range();
  // Sized once from the macroblock count, 120 * 68 = 8160 for 1920x1088; the count is computed in
  // 64 bits so that the product with kBytesPerMb does not overflow an int.
  std::vector<uint8_t> annexb(static_cast<size_t>(ns_avc::qrtAnnexBBound(
      int64_t{cw / 16} * (ch / 16) * ns_avc::qrtCEncoderCore::kBytesPerMb, 1 << 12)));
  int n = 0, failures = 0;
  int64_t bytes = 0;
  for (; o.frames < 0 || n < o.frames; ++n) {
    if (!reader.ReadFrame(&frame, &error)) break;
    ConvertRange(&frame, w, h, input_range, RangeStep::kNone);
    ns_avc::qrtCYuvPicture* pic = nullptr;
    if (qrtFailed(st = core->AcquireSourcePicture(&pic))) break;
    pic->FillFromI420(frame.data(), w, h);
    // Without --idr every picture is submitted as P, even frame 0; with --idr 30, frames 0, 30 and
    // 60 are submitted as IDR.
    pic->kind = o.idr && n % o.idr == 0 ? ns_avc::kQrtPicIdr : ns_avc::kQrtPicP;
    pic->temporal_id = 0;
    pic->pic_id = static_cast<uint16_t>(n);
    ns_avc::qrtCEncBitstream* writers[ns_avc::qrtCEncoderCore::kMaxThreads];
    int count = 0, nals = 0;
    st = core->EncodePicture(pic, static_cast<int>(annexb.size()), writers, &count, &nals);
    if (qrtFailed(st)) {
      std::fprintf(stderr, "frame %d: status 0x%08x\n", n, static_cast<unsigned>(st));
      ++failures;
      // The loop still counts the frame, so later pictures keep their pic_id and their place in
      // the --idr period.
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
        // rec has the aligned size, so rows are cut to the visible width and the stride steps over
        // the padding.
        const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
        for (int y = 0; y < ph; ++y)
          std::fwrite(rec.plane[p] + static_cast<size_t>(y) * rec.stride[p], 1,
                      static_cast<size_t>(pw), rout);
      }
  }
  std::fclose(out);
  if (rout) std::fclose(rout);
  std::fprintf(stderr, "%d frames, %lld bytes, %d failed\n", n, static_cast<long long>(bytes),
               failures);
  return InputEnd(o, n, error) || failures ? 1 : 0;
}

}  // namespace bd_tools
