#include "codec/avc/encoder/qrt_sc_encoder_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// The tools of the screen PPS types.
constexpr bool kTypeCabac[4] = {false, false, true, true};
constexpr bool kTypeMatrices[4] = {false, true, false, true};

bool Cabac(const qrtEncLayerConfig& c) { return c[kQrtEntropyMode] == 2; }
// Scaling matrices travel in the High-profile PPS extension only: other profiles never use
// them, or the decoder would dequantise with flat lists.
bool Matrices(const qrtEncLayerConfig& c) {
  return c[kQrtScalingMatrices] != 0 && c.ProfileIdc() == 100;
}

}  // namespace

std::unique_ptr<qrtCScEncoderCore> qrtCScEncoderCore::Create(uint32_t cpu, qrtStatus* status) {
  std::unique_ptr<qrtCScEncoderCore> c(new (std::nothrow) qrtCScEncoderCore(cpu));
  qrtStatus st = c ? c->CreateTools() : ns_status::kScCoreToolsFailed;
  if (status) *status = st;
  if (qrtFailed(st)) return nullptr;
  return c;
}

qrtCScEncoderCore::qrtCScEncoderCore(uint32_t cpu) : qrtCEncoderCore(1, cpu) {
  // The screen-content source and reference lists are not part of the library yet: the
  // camera lists keep the references meanwhile.
  list_kind_ = 0;
}

qrtCScEncoderCore::~qrtCScEncoderCore() { FreeAttemptBuffers(); }

qrtStatus qrtCScEncoderCore::CreateTools() {
  eval_.reset();
  qrtStatus st = qrtCEncoderCore::CreateTools();
  if (qrtFailed(st)) return st;
  eval_ = qrtCEncEvaluation::Create(cpu_);
  if (eval_) return 0;
  DestroyTools();
  return ns_status::kScCoreToolsFailed;
}

int qrtCScEncoderCore::DecideNalRefIdc(int, int) const {
  const int mode = (*cfg_)[kQrtRefCtrlMode];
  return mode >= 1 ? 3 : mode == 0 ? 2 : 0;
}

int qrtCScEncoderCore::ChooseScPpsType(const qrtEncLayerConfig& c) {
  const int profile = c.ProfileIdc();
  if (profile != 66 && profile != 77 && profile != 100) return -1;
  // Baseline streams carry CAVLC only.
  if (profile == 66 && Cabac(c)) return -1;
  if (!c[kQrtMultiPps]) return 0;
  return (Cabac(c) ? 2 : 0) + (Matrices(c) ? 1 : 0);
}

qrtStatus qrtCScEncoderCore::WritePps(qrtCEncBitstream* bs, int index, int type) {
  qrtCPpsWriter* pps = pps_[index % 5].get();
  const qrtEncLayerConfig& c = *cfg_;
  *pps = qrtCPpsWriter(nal_.get());
  pps->nal_ref_idc = 3;
  pps->nal_unit_type = 8;
  pps->pic_parameter_set_id = c[kQrtMultiPps] ? type : 0;
  pps->seq_parameter_set_id = 0;
  pps->entropy_coding_mode_flag = kTypeCabac[type];
  pps->weighted_pred_flag = 0;
  pps->num_ref_idx_l0_default_active_minus1 = c[kQrtRefFrameNum] - 1;
  pps->deblocking_filter_control_present_flag = 1;
  pps->extension_present = c.ProfileIdc() == 100;
  if (kTypeMatrices[type] && pps->extension_present) {
    qrtInitDefaultScalingLists(pps);
    pps->pic_scaling_matrix_present_flag = 1;
  }
  qrtCNalHdrWriter h;
  h.nal_ref_idc = 3;
  h.nal_unit_type = 8;
  qrtStatus st = h.Write(bs);
  if (!qrtFailed(st)) st = pps->Write(bs);
  if (qrtFailed(st)) return st;
  qrtCloseNal(bs);
  return bs->Status();
}

qrtStatus qrtCScEncoderCore::WriteAllPps(qrtCEncBitstream* bs) {
  const qrtEncLayerConfig& c = *cfg_;
  const int profile = c.ProfileIdc();
  const int entropy = Cabac(c) ? 2 : 0;
  qrtStatus st = 0;
  if (c[kQrtMultiPps]) {
    if (profile != 66 && profile != 77 && profile != 100) return ns_status::kScCorePpsProfile;
    // The writers of types 0 and 1 (CAVLC) or 2 and 3 (CABAC); Baseline and Main have no
    // matrices.
    const int last = profile == 100 ? entropy + 1 : entropy;
    for (int t = entropy; t <= last; ++t)
      if (qrtFailed(st = WritePps(bs, t, t))) return st;
    return 0;
  }
  if (profile != 66 && profile != 77 && profile != 100) return ns_status::kScCoreSinglePpsProfile;
  return WritePps(bs, 0, entropy + (Matrices(c) ? 1 : 0));
}

qrtStatus qrtCScEncoderCore::Option(uint32_t code, void* object, void* value) {
  const qrtStatus st = qrtCEncoderCore::Option(code, object, value);
  if (code != kQrtCoreOptionReport || qrtFailed(st)) return st;
  auto* r = static_cast<qrtEncCoreReport*>(value);
  r->base_layer = marking_kind_ == 1 || marking_kind_ == 2;
  r->pic_id_copy = pic_id_copy_[1];
  r->type_is_idr = type_ == kQrtPicIdr ? 2 : type_ == kQrtPicIntra ? 1 : 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Repeated encoding of the first IDR picture.

qrtStatus qrtCScEncoderCore::AllocBitstreams(int n, int t) {
  FreeAttemptBuffers();
  qrtStatus st = qrtCEncoderCore::AllocBitstreams(n, t);
  if (qrtFailed(st) || !first_picture_) return st;
  // Room for a kept attempt, only while the first picture is ahead.
  side_ = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(static_cast<size_t>(area_size_)));
  kept_info_size_ = qrtEncMbInfo::BytesFor(n);
  kept_info_ = static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(kept_info_size_));
  kept_mbs_.assign(static_cast<size_t>(n), qrtDecMb{});
  for (int i = 0; i < t; ++i) kept_ends_[i].reserve(static_cast<size_t>(n) + 1);
  if (side_ && kept_info_) return 0;
  FreeBitstreams();
  return ns_status::kScCoreBitsNoMemory;
}

void qrtCScEncoderCore::FreeBitstreams() {
  FreeAttemptBuffers();
  qrtCEncoderCore::FreeBitstreams();
}

void qrtCScEncoderCore::FreeAttemptBuffers() {
  ns_util::qrtAlignedFree(side_);
  side_ = nullptr;
  ns_util::qrtAlignedFree(kept_info_);
  kept_info_ = nullptr;
  kept_info_size_ = 0;
  std::vector<qrtDecMb>().swap(kept_mbs_);
  for (auto& e : kept_ends_) std::vector<uint32_t>().swap(e);
  for (PlaneCopy* p : {&first_, &kept_}) {
    ns_util::qrtAlignedFree(p->data);
    *p = PlaneCopy{};
  }
}

qrtStatus qrtCScEncoderCore::AllocPictureCopies() {
  const size_t size = static_cast<size_t>(rec_->LumaStride()) * rec_->Height() +
                      2 * static_cast<size_t>(rec_->ChromaStride()) * (rec_->Height() / 2);
  for (PlaneCopy* p : {&first_, &kept_}) {
    p->data = static_cast<uint8_t*>(ns_util::qrtAlignedMalloc(size));
    p->size = size;
    if (!p->data) return ns_status::kScCoreBitsNoMemory;
  }
  return 0;
}

void qrtCScEncoderCore::CopyRecon(const PlaneCopy& to) const {
  const size_t luma = static_cast<size_t>(rec_->LumaStride()) * rec_->Height();
  const size_t chroma = static_cast<size_t>(rec_->ChromaStride()) * (rec_->Height() / 2);
  std::memcpy(to.data, rec_->Y(), luma);
  std::memcpy(to.data + luma, rec_->U(), chroma);
  std::memcpy(to.data + luma + chroma, rec_->V(), chroma);
}

void qrtCScEncoderCore::LoadRecon(const PlaneCopy& from) {
  const size_t luma = static_cast<size_t>(rec_->LumaStride()) * rec_->Height();
  const size_t chroma = static_cast<size_t>(rec_->ChromaStride()) * (rec_->Height() / 2);
  std::memcpy(rec_->Y(), from.data, luma);
  std::memcpy(rec_->U(), from.data + luma, chroma);
  std::memcpy(rec_->V(), from.data + luma + chroma, chroma);
}

uint32_t qrtCScEncoderCore::PictureBits() const {
  uint32_t bits = 0;
  for (int i = 0; i < range_count_; ++i) bits += writers_[i]->BitCount();
  return bits;
}

void qrtCScEncoderCore::RewindWriters() {
  for (int i = 0; i < range_count_; ++i) {
    qrtCEncBitstream* bs = writers_[i].get();
    bs->Rewind(start_bits_[i]);
    while (bs->NalCount() > start_nals_[i]) bs->RemoveNalEnd(bs->NalEnds()[bs->NalCount() - 1]);
  }
}

void qrtCScEncoderCore::SaveAttempt(int qp_state) {
  for (int i = 0; i < range_count_; ++i) {
    const qrtCEncBitstream& bs = *writers_[i];
    uint8_t* start = nullptr;
    int cap = 0;
    bs.GetBuffer(&start, &cap);
    const size_t from = start_bits_[i] / 8, to = bs.BitCount() / 8;
    const size_t offset = static_cast<size_t>(start - area_);
    std::memcpy(side_ + offset + from, start + from, to - from);
    kept_ends_[i].assign(bs.NalEnds() + start_nals_[i], bs.NalEnds() + bs.NalCount());
  }
  std::copy(dec_mbs_.begin(), dec_mbs_.end(), kept_mbs_.begin());
  std::memcpy(kept_info_, info_.block, kept_info_size_);
  kept_qp_ = qp_state;
}

void qrtCScEncoderCore::RestoreAttempt() {
  // Each writer takes the kept bytes again from its start, NAL unit by NAL unit, so that its
  // position, its ends and its count are the kept attempt's.
  RewindWriters();
  for (int i = 0; i < range_count_; ++i) {
    qrtCEncBitstream* bs = writers_[i].get();
    uint8_t* start = nullptr;
    int cap = 0;
    bs->GetBuffer(&start, &cap);
    const uint8_t* saved = side_ + (start - area_);
    size_t at = start_bits_[i] / 8;
    for (const uint32_t end : kept_ends_[i]) {
      for (; at + 4 <= end / 8; at += 4)
        bs->PutBits(32, (uint32_t{saved[at]} << 24) | (uint32_t{saved[at + 1]} << 16) |
                            (uint32_t{saved[at + 2]} << 8) | saved[at + 3]);
      for (; at < end / 8; ++at) bs->PutBits(8, saved[at]);
      bs->MarkNalEnd();
    }
  }
  std::copy(kept_mbs_.begin(), kept_mbs_.end(), dec_mbs_.begin());
  std::memcpy(info_.block, kept_info_, kept_info_size_);
  LoadRecon(kept_is_first_ ? first_ : kept_);
  rc_->RestoreReencodeQp(kept_qp_);
}

qrtStatus qrtCScEncoderCore::EvaluateAttempt(int attempt, bool* accepted, double* score) {
  if (eval_hook_) {
    eval_hook_(attempt, accepted, score);
    return 0;
  }
  qrtEvaluationResult r;
  const qrtStatus st = qrtEvaluatePlanes(rec_->Y(), first_.data, rec_->LumaStride(), rec_->Width(),
                                         rec_->Height(), *eval_, &r);
  if (qrtFailed(st)) return st;
  *accepted = r.accepted;
  *score = r.score;
  return 0;
}

qrtStatus qrtCScEncoderCore::EncodeIdrSlices() {
  const bool repeat = first_picture_ && (*cfg_)[kQrtRepeatFirstIdr] != 0 && side_;
  first_picture_ = false;
  attempts_ = 1;
  standing_ = 0;
  if (!holder_.Pool()) return ns_status::kScCoreNoPool;
  if (!repeat) {
    FreeAttemptBuffers();
    return RunSlices();
  }
  qrtStatus st = AllocPictureCopies();
  for (int i = 0; i < range_count_ && !qrtFailed(st); ++i) {
    start_bits_[i] = writers_[i]->BitCount();
    start_nals_[i] = writers_[i]->NalCount();
  }
  kept_is_first_ = true;
  for (int j = 0; j < kMaxAttempts && !qrtFailed(st); ++j) {
    if (j > 0) RewindWriters();
    const int qp_state = rc_->ReencodeQp();
    if (qrtFailed(st = RunSlices())) break;
    attempts_ = j + 1;
    bool full = false;
    for (int i = 0; i < range_count_; ++i) full = full || writers_[i]->Overflowed();
    if (full) {
      st = ns_status::kEncCoreShareFull;
      break;
    }
    bool accepted = true;
    double score = 1.0;
    if (j > 0 && qrtFailed(st = EvaluateAttempt(j, &accepted, &score))) break;
    if (!accepted) {
      RestoreAttempt();
      break;
    }
    standing_ = j;
    const uint32_t bits = PictureBits();
    if (j + 1 == kMaxAttempts || !rc_->NeedReencode(bits, j, 0)) break;
    // Kept: the next attempt codes at a higher QP and must resemble the first.
    SaveAttempt(qp_state);
    if (j == 0) {
      CopyRecon(first_);
    } else {
      CopyRecon(kept_);
      kept_is_first_ = false;
    }
    rc_->RaiseQpForReencode(static_cast<int>(bits), static_cast<int>(score * 1000), j);
  }
  // Only the first IDR picture of a core is coded more than once.
  FreeAttemptBuffers();
  return st;
}

}  // namespace ns_avc
