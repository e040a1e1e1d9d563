/*
 * Checks the host's decoder calls and turns one access unit per call into at most one picture in
 * the caller's record. Init builds the parts for the chosen mode, after which core_ points at the
 * decode core, whichever object owns it. DecodeFrame gives the core one contiguous buffer and
 * passes a finished picture to Output, while errors from the core or the output chain leave
 * through Failed, which resets the core. Decoding is refused until Init has succeeded, and Uninit
 * undoes Init.
 */
#include "codec/avc/decoder/decoder_wrapper.h"

#include <cstring>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {}  // namespace

int qrtCDecoderWrapper::Init(const qrtInitParam* param, int mode) {
  Uninit();
  // The unsigned cast turns a negative kind into a huge number, so this one comparison lets
  // through kinds 0 to 5 only.
  if (static_cast<unsigned>(kind_) > 5) return qrtFoldStatus(ns_status::kDecInitKindRange);
  if (mode > 2) return qrtFoldStatus(ns_status::kDecInitModeRange);
  if (mode == 1 && kind_ != 4 && kind_ != 5) return qrtFoldStatus(ns_status::kDecInitParseModeKind);
  mode_ = mode < 0 ? 0 : mode;
  allocator_ = ns_util::qrtCAllocator::Create(param ? param->buffer_callback : nullptr);
  trace_.reset(new (std::nothrow) ns_util::qrtCErrHelp(param ? param->event_callback : nullptr));
  traced_ = false;
  const int variant = (kind_ >= 4 ? 1 : 0) | (mode_ == 2 ? 16 : 0);
  if (mode_ == 1) {
    qrtStatus st = 0;
    transcoder_ = qrtCScTranscodeCore::Create(ns_util::qrtCpuFeatures(), &st);
    // A transcoder that ran out of memory falls through with core_ null, and the shared null check
    // below reports kDecInitNoMemory. Other failures keep their own status.
    if (!transcoder_ && st != ns_status::kTrcCoreNoMemory) {
      Uninit();
      return qrtFoldStatus(st);
    }
    core_ = transcoder_ ? transcoder_->Decoder() : nullptr;
  } else {
    own_core_.reset(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), variant));
    core_ = own_core_.get();
  }
  dump_.reset(qrtCDecDump::Create());
  config_.reset(new (std::nothrow) qrtCDecodeConfig(kind_));
  if (!allocator_ || !core_ || !trace_ || !dump_ || !config_) {
    Uninit();
    return qrtFoldStatus(ns_status::kDecInitNoMemory);
  }
  qrtStatus st = 0;
  vpp_loader_ = ns_util::qrtCVppLoader::Create(&st, param);
  if (vpp_loader_ && vpp_loader_->Vpp()) st = vpp_loader_->Vpp()->Init(param, 0);
  // post_ is still null from Uninit and is assigned only if the steps before it succeeded, so the
  // one test below catches a failure at any of them.
  if (vpp_loader_ && qrtSucceeded(st))
    post_ = qrtCDecPostprocess::Create(vpp_loader_->Vpp(), allocator_.get(), &st);
  if (!post_) {
    Uninit();
    return qrtFoldStatus(qrtFailed(st) ? st : ns_status::kDecInitNoMemory);
  }
  dump_->SetEnabled(mode_ == 2);
  dump_armed_ = true;
  allocator_->SetMaxBuffers(1);
  allocator_->SetBatchSize(1);
  initialised_ = true;
  return 0;
}

// Runs at the start of Init, on its failure paths and in the destructor, so it must cope with a
// half-built object and with repeated calls. The held buffer goes back while allocator_ still
// exists, and post_ goes before the vpp_loader_ and allocator_ it works over. Option members such
// as any_format_ and one_piece_ keep their values.
int qrtCDecoderWrapper::Uninit() {
  if (last_buffer_ && allocator_) allocator_->Release(last_buffer_);
  last_buffer_ = nullptr;
  core_ = nullptr;
  post_.reset();
  vpp_loader_.reset();
  config_.reset();
  transcoder_.reset();
  own_core_.reset();
  dump_.reset();
  allocator_.reset();
  trace_.reset();
  annexb_.clear();
  initialised_ = false;
  return 0;
}

int qrtCDecoderWrapper::Decode(const qrtDecInput* input, qrtPicture* output) {
  if (!output) return ns_status::kDecNoOutput;
  return DecodeFrame(input, output);
}

// The decoded picture through the output chain, with the post-filters decided for it.
qrtStatus qrtCDecoderWrapper::Output(const qrtDecodedFrame& f, qrtPicture* out) {
  // SetOption only stores setting D. The change reaches config_ here, ahead of the decisions below
  // and of SetBlock, which passes on their result.
  if (config_->SettingD() != settings_[3]) config_->ApplySettingD(settings_[3]);
  config_->DecidePostDeblock(f.width, f.height, core_->AverageQp());
  config_->DecideSharpen(f.width, f.height);
  config_->DecideUpsampling(out->format);
  post_->SetBlock(config_->Post());
  // The previous picture's buffer goes back first: an own pool holds one.
  if (last_buffer_) {
    allocator_->Release(last_buffer_);
    last_buffer_ = nullptr;
  }
  // The buffer returned in last_buffer_ stays held until the next picture is output or Uninit
  // runs, so a caller who needs the samples longer must copy them.
  return post_->Process(out, f, &last_buffer_);
}

// Needs a live core_, because it reads the last NAL's values before resetting the core. The folded
// status is lowered by kQrtReferenceLoss when a reference picture is lost, so the caller can tell
// that case apart.
int qrtCDecoderWrapper::Failed(qrtStatus st) {
  if (!traced_ && trace_) {
    trace_->Trace(mode_ == 2 ? "[C]=%d,%d,%d,%dx%d" : "[D]=%d,%d,%d,%dx%d", static_cast<int>(st),
                  core_->LastNalType(), core_->LastNalRefIdc(), core_->Width(), core_->Height());
    traced_ = true;
  }
  // Screen content always resets; its core resumes at the next access unit.
  if (kind_ >= 4) {
    if (transcoder_)
      transcoder_->Reset();
    else
      core_->Reset(true);
    return qrtFoldStatus(st);
  }
  // A failure on a reference picture loses it: wait for the next IDR picture.
  const bool reference = core_->LastNalRefIdc() > 0;
  core_->Reset(reference);
  const int folded = qrtFoldStatus(st);
  return reference ? folded - kQrtReferenceLoss : folded;
}

// Refusals for a missing Init, the unit count or a null output are returned unfolded, the others
// folded. All of them come before the core is called, so its reference pictures are unaffected.
int qrtCDecoderWrapper::DecodeFrame(const qrtDecInput* input, qrtPicture* output) {
  if (!initialised_) return ns_status::kDecNotInitialised;
  if (!input || input->unit_count != 1) return ns_status::kDecUnitCount;
  if (input->second_count != 1 || !input->units) return qrtFoldStatus(ns_status::kDecBadCounts);
  const qrtDecUnit& u = input->units[0];
  if (u.kind == 2 &&
      (u.piece_capacity < 1 || u.piece_count < 0 || u.piece_count > u.piece_capacity || !u.pieces))
    return qrtFoldStatus(ns_status::kDecBadPieces);
  if (one_piece_ && u.kind != 2) return qrtFoldStatus(ns_status::kDecNeedPieces);
  if (one_piece_ && u.piece_count > 1) return qrtFoldStatus(ns_status::kDecOnePiece);
  if (!output) return ns_status::kDecNoOutput;
  if (!any_format_ && (output->format & kQrtFormatCodeMask) != kQrtI420)
    return qrtFoldStatus(ns_status::kDecBadFormat);

  const uint8_t* data;
  size_t length;
  if (u.kind == 0 || u.kind == 1) {
    if (u.length < 0 || (u.length > 0 && !u.data)) return qrtFoldStatus(ns_status::kDecBadCounts);
    data = u.data;
    length = static_cast<size_t>(u.length);
  } else if (u.kind == 2) {
    annexb_.clear();
    for (int i = 0; i < u.piece_count; ++i) {
      const qrtNalPiece& p = u.pieces[i];
      if (p.length < 0 || (p.length > 0 && !p.data)) return qrtFoldStatus(ns_status::kDecBadPieces);
      // The extra 4 is the start code, counted before inserting so that annexb_ never grows past
      // kMaxAccessUnit. Pieces of 10 and 20 bytes become 14 + 24 = 38.
      if (annexb_.size() + static_cast<size_t>(p.length) + 4 > qrtCDecodeCore::kMaxAccessUnit)
        return qrtFoldStatus(ns_status::kDecBadPieces);
      annexb_.insert(annexb_.end(), {0, 0, 0, 1});
      annexb_.insert(annexb_.end(), p.data, p.data + p.length);
    }
    data = annexb_.data();
    length = annexb_.size();
  } else {
    return qrtFoldStatus(ns_status::kDecBadKind);
  }

  qrtDecodedFrame f;
  bool got = false;
  core_->SetOnePiece(one_piece_);
  const qrtStatus st = core_->DecodeAccessUnit(data, length, &f, &got);
  // A unit made of pieces turns the dump off, and it stays off until the next Init.
  if (u.kind == 2) dump_->SetEnabled(false);
  // Record comes before the write test because it can change dump_armed_ through the pointer.
  // Writing clears the flag, so later failures write nothing until it is set again.
  dump_->Record(input, qrtFailed(st), core_->LastNalType(), &dump_armed_);
  if (qrtFailed(st) && dump_->Enabled() && dump_armed_) {
    dump_->Write();
    dump_armed_ = false;
  }
  // Failure is tested before got, so a picture the core delivers together with an error does not
  // reach the caller.
  if (qrtFailed(st)) return Failed(st);
  if (got && core_->ParseOnly()) {
    // Parse mode builds no samples: the caller learns the picture's size and window.
    output->width = f.width;
    output->height = f.height;
    output->crop_x = output->crop_y = 0;
    output->crop_width = f.width;
    output->crop_height = f.height;
  } else if (got) {
    const qrtStatus os = Output(f, output);
    if (qrtFailed(os)) return Failed(os);
    output->video_full_range_flag = core_->FullRange();
    output->matrix_coefficients = core_->MatrixCoefficients();
    last_stats_[0] = core_->AverageQp();
    // Widened to 64 bits because the product can pass the int range: 16384x8192 gives
    // 3,422,552,064 before the shift. A 64x48 picture gives 4608 * 17 = 78336, which the shift
    // brings down to 76.
    last_stats_[1] =
        static_cast<int>((static_cast<int64_t>(f.width) * f.height * 3 / 2 * 17) >> 10);
    last_stats_[2] = core_->ColourFlag();
  }
  // The caller's optional area takes the sequence's aspect values.
  if (got && output->aux && output->aux_size >= static_cast<int32_t>(4 * sizeof(int32_t)))
    core_->Aspect(static_cast<int*>(output->aux));
  // Success does not mean a picture was made: with got false, output is left as the caller passed
  // it.
  return 0;
}

namespace {

// Host option codes of the transcoder and the core codes they reach.
int32_t TranscoderSetCode(int32_t code) {
  switch (code) {
    case 1024:
      return kQrtTrcOptSize;
    case 4096:
      return kQrtTrcOptBlackIdr;
    case 8192:
      return kQrtTrcOptOverlays;
    case 0x4000:
      return kQrtTrcOptOverlayRefresh;
    case 0x8000:
      return kQrtTrcOptDeferred;
    case 0x10000:
      return kQrtTrcOptDeferredEncode;
    default:
      return 0;
  }
}

}  // namespace

int qrtCDecoderWrapper::SetOption(int32_t code, const void* value) {
  if (!value) return ns_status::kDecSetOptionNull;
  if (transcoder_) {
    if (const int32_t core_code = TranscoderSetCode(code))
      return qrtFoldStatus(transcoder_->Option(core_code, value, nullptr));
  }
  switch (code) {
    case kQrtDecOptSettings: {
      const int* v = static_cast<const int*>(value);
      if (v[0] < 0 || v[0] > 2) return qrtFoldStatus(ns_status::kDecSettingsRange);
      if (v[1] < 0 || v[1] > 1) return qrtFoldStatus(ns_status::kDecSettingsFlagRange);
      if (v[1] == 1 && mode_ == 1) return qrtFoldStatus(ns_status::kDecSettingsFlagInParseMode);
      if (v[2] != (kind_ == 0 ? 2 : 0)) return qrtFoldStatus(ns_status::kDecSettingsNotForKind);
      if (v[3] < 0 || v[3] > 1) return qrtFoldStatus(ns_status::kDecSettingsOnOffRange);
      // Reached only after all four values have passed, so a refused call leaves the earlier
      // settings in place.
      std::memcpy(settings_, v, sizeof(settings_));
      one_piece_ = v[1] == 1;
      return 0;
    }
    case kQrtDecOptSettingD:
      settings_[3] = *static_cast<const int*>(value);
      return 0;
    case kQrtDecOptFlush:
      if (core_) core_->Flush(*static_cast<const int*>(value) == 1);
      return 0;
    default:
      return 0;
  }
}

int qrtCDecoderWrapper::GetOption(int32_t code, void* out) {
  if (!out) return ns_status::kDecGetOptionNull;
  if (transcoder_ && code == 2048)
    return qrtFoldStatus(transcoder_->Option(kQrtTrcOptCollect, nullptr, out));
  if (code == kQrtDecOptLastPicture) {
    std::memcpy(out, last_stats_, sizeof(last_stats_));
  } else if (code == kQrtDecOptQpMap && core_) {
    // One QP byte per macroblock of the last picture, in raster order.
    uint8_t* map = static_cast<uint8_t*>(out);
    // No size is passed in, so the caller's buffer must hold one byte per macroblock; a 64x48
    // picture needs 4 * 3 = 12.
    for (const auto& m : core_->Macroblocks()) *map++ = static_cast<uint8_t>(m.qp);
  } else if (code == kQrtDecOptAverageQp) {
    *static_cast<int*>(out) = last_stats_[0];
  }
  return 0;
}

int qrtCDecoderWrapper::CoreOption(int32_t type, void* pointer, void* out) {
  // Before Init the call reports success but is dropped, the any-format flag included.
  if (!core_) return 0;
  if (type == 0x800002 && pointer)
    core_->Collector()->SetEnabled(*static_cast<const int*>(pointer));
  if (type == 0x80000c && out)
    *static_cast<qrtDecCollectRecord**>(out) = core_->Collector()->Record();
  if (type == 3) {
    if (!pointer) return ns_status::kDecCoreOptionNull;
    any_format_ = *static_cast<const int*>(pointer) != 0;
    if (transcoder_) transcoder_->Option(kQrtTrcOptDeblockNonRef, pointer, nullptr);
  }
  // The reconstruction target: out holds the address of the caller's picture record.
  if (type == kQrtTrcOptRecon && transcoder_ && out)
    transcoder_->Option(kQrtTrcOptRecon, nullptr, *static_cast<qrtPicture**>(out));
  return 0;
}

}  // namespace ns_avc
