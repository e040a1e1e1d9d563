/*
 * Runs the encoder core for screen content: it writes the PPS set, prepares references from the
 * scene analysis and can code the first IDR picture several times. PreparePicture must come first,
 * as it fixes the picture's kind, active reference count and region maps; PrepareLists then fills
 * list 0 from them, and MarkPicture updates both lists after coding. The reference list holds
 * reconstructed pictures and the source list their originals, and pic_id ties the two together.
 * Repeated attempts share the bitstream writers, so an attempt is saved before the next one
 * overwrites it.
 */
#include "codec/avc/encoder/qrt_sc_encoder_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_enc_change_regions.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// The tools of the screen PPS types.
constexpr bool kTypeCabac[4] = {false, false, true, true};
// Both tables follow the bits of the type number: bit 1 is CABAC and bit 0 is scaling matrices, so
// type 3 has both. ChooseScPpsType and WriteAllPps build the number the same way and must change
// together with them.
constexpr bool kTypeMatrices[4] = {false, true, false, true};

bool Cabac(const qrtEncLayerConfig& c) { return c[kQrtEntropyMode] == 2; }
// Scaling matrices travel in the High-profile PPS extension only: other profiles never use
// them, or the decoder would dequantise with flat lists.
bool Matrices(const qrtEncLayerConfig& c) {
  return c[kQrtScalingMatrices] != 0 && c.ProfileIdc() == 100;
}

}  // namespace

// Returns null if either the object or its tools cannot be made; the reason goes to status when
// the caller passes one.
std::unique_ptr<qrtCScEncoderCore> qrtCScEncoderCore::Create(uint32_t cpu, qrtStatus* status) {
  std::unique_ptr<qrtCScEncoderCore> c(new (std::nothrow) qrtCScEncoderCore(cpu));
  qrtStatus st = c ? c->CreateTools() : ns_status::kScCoreToolsFailed;
  if (status) *status = st;
  if (qrtFailed(st)) return nullptr;
  return c;
}

qrtCScEncoderCore::qrtCScEncoderCore(uint32_t cpu) : qrtCEncoderCore(1, cpu) {}

// The attempt buffers are raw aligned allocations, so they are freed here; once the base
// destructor runs, virtual calls no longer reach this class.
qrtCScEncoderCore::~qrtCScEncoderCore() { FreeAttemptBuffers(); }

qrtStatus qrtCScEncoderCore::CreateTools() {
  eval_.reset();
  qrtStatus st = qrtCEncoderCore::CreateTools();
  if (qrtFailed(st)) return st;
  // These are typed views of objects that reflist_ and srclist_ own. The cast gives null if the
  // base built another kind of list, and creation then fails instead of running without the
  // screen-content calls.
  sc_ref_ = dynamic_cast<qrtCScEncReflist*>(reflist_.get());
  sc_src_ = dynamic_cast<qrtCScEncSrclist*>(srclist_.get());
  eval_ = qrtCEncEvaluation::Create(cpu_);
  if (eval_ && sc_ref_ && sc_src_) return 0;
  DestroyTools();
  return ns_status::kScCoreToolsFailed;
}

// The reference control mode alone decides: 1 and above gives 3, 0 gives 2, and a negative mode
// gives 0, which in H.264 marks a non-reference picture.
int qrtCScEncoderCore::DecideNalRefIdc(int, int) const {
  const int mode = (*cfg_)[kQrtRefCtrlMode];
  return mode >= 1 ? 3 : mode == 0 ? 2 : 0;
}

// Returns -1 for a profile other than Baseline (66), Main (77) or High (100), or for Baseline with
// CABAC.
int qrtCScEncoderCore::ChooseScPpsType(const qrtEncLayerConfig& c) {
  const int profile = c.ProfileIdc();
  if (profile != 66 && profile != 77 && profile != 100) return -1;
  // Baseline streams carry CAVLC only.
  if (profile == 66 && Cabac(c)) return -1;
  // Without multiple PPSs a single one is written under id 0, whatever tools it carries. Otherwise
  // the type is also the id: High with CABAC and matrices gives 2 + 1 = 3.
  if (!c[kQrtMultiPps]) return 0;
  return (Cabac(c) ? 2 : 0) + (Matrices(c) ? 1 : 0);
}

qrtStatus qrtCScEncoderCore::WritePps(qrtCEncBitstream* bs, int index, int type) {
  // The writer object is reused and reset to defaults first, so nothing from an earlier PPS
  // carries over.
  qrtCPpsWriter* pps = pps_[index % 5].get();
  const qrtEncLayerConfig& c = *cfg_;
  *pps = qrtCPpsWriter(nal_.get());
  pps->nal_ref_idc = 3;
  pps->nal_unit_type = 8;
  pps->pic_parameter_set_id = c[kQrtMultiPps] ? type : 0;
  pps->seq_parameter_set_id = 0;
  pps->entropy_coding_mode_flag = kTypeCabac[type];
  pps->weighted_pred_flag = 0;
  // The syntax element is stored minus one: a single reference frame is written as 0.
  pps->num_ref_idx_l0_default_active_minus1 = c[kQrtRefFrameNum] - 1;
  pps->deblocking_filter_control_present_flag = 1;
  // Must be set before the matrix step below, which puts the matrices in this extension and skips
  // them without it.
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
  // The NAL unit is closed after both header and payload are written; the writer's own status then
  // reports whether it all fitted.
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
  // The one PPS still needs the right tools, so the type is computed from the configuration while
  // WritePps gives it id 0.
  return WritePps(bs, 0, entropy + (Matrices(c) ? 1 : 0));
}

qrtStatus qrtCScEncoderCore::Option(uint32_t code, void* object, void* value) {
  // The base handles the option first; the screen-content fields are then added to a report it has
  // already filled.
  const qrtStatus st = qrtCEncoderCore::Option(code, object, value);
  if (code != kQrtCoreOptionReport || qrtFailed(st)) return st;
  auto* r = static_cast<qrtEncCoreReport*>(value);
  r->base_layer = marking_kind_ == 1 || marking_kind_ == 2;
  r->pic_id_copy = pic_id_copy_[1];
  // The report uses its own scale: 2 for IDR, 1 for intra, 0 for anything predicted.
  r->type_is_idr = type_ == kQrtPicIdr ? 2 : type_ == kQrtPicIntra ? 1 : 0;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// References: the screen-content lists and the analysis of each picture.

qrtStatus qrtCScEncoderCore::RestartAsIdr(qrtCYuvPicture* cur) {
  // An IDR picture restarts numbering, so frame_num and temporal_id return to 0. The reference
  // list was started for the earlier kind and is started again, after the kind is set, with the
  // long-term decision repeated.
  cur->kind = kQrtPicIdr;
  cur->frame_num = 0;
  cur->temporal_id = 0;
  const qrtStatus st = sc_ref_->StartPicture(cfg_);
  if (qrtFailed(st)) return st;
  sc_ref_->DecideLongTerm();
  return 0;
}

qrtScAnalysisInputs qrtCScEncoderCore::AnalysisInputs() {
  const qrtEncLayerConfig& c = *cfg_;
  qrtScAnalysisInputs a;
  // The change rectangles of the picture with the scroll vector each carries (none: the whole
  // picture is compared).
  change_ = qrtSceneChange{};
  // A count of 0 without rectangles is a valid record of no changes, unlike a missing record. A
  // negative count, or a positive one without rectangles, is treated as no record.
  if (const qrtEncChangeRegions* r = c.pChangeRegions; r && r->count >= 0 && (r->rects || !r->count)) {
    change_.valid = true;
    change_.count = r->count;
    change_.rects = r->rects;
    change_.vectors = reinterpret_cast<const int16_t(*)[2]>(r->values);
    // The inputs are returned by value but point at a member, so the record is still there when
    // AnalyzePicture reads it.
    a.change = &change_;
  }
  a.content_kind = c[kQrtContentKind];
  a.force_idr = c[kQrtForceIdr] != 0;
  a.long_term_mode = c[kQrtRefCtrlMode] == 1;
  a.long_term_slots = sc_ref_->LongTermSlots();
  a.usage_table = sc_ref_->LongTermUsage();
  a.multi_ref = true;
  return a;
}

void qrtCScEncoderCore::BuildRegionMap() {
  // The slices predict a static or scrolled macroblock from reference 0 only; one that another
  // reference covers is searched.
  const uint8_t* match = sc_src_->MatchMap();
  const uint8_t* index = sc_src_->RefIndexMap();
  // The two counts may differ; macroblocks past the smaller one keep class 0 and are searched.
  const int n = std::min(mbs_, sc_src_->MacroblockCount());
  region_.assign(static_cast<size_t>(mbs_), 0);
  // A scrolled macroblock (2) keeps its class with reference index 0 but becomes 0 with index 1.
  for (int i = 0; i < n; ++i) region_[static_cast<size_t>(i)] = index[i] == 0 ? match[i] : 0;
  region_map_ = region_.data();
  // Points into the source list's own vectors, so it holds until the next analysis rewrites them.
  scroll_map_ = sc_src_->VectorMap();
}

// Works in two passes: the reference list first proposes candidates, the analysis judges their
// source pictures, and the reference list is then reordered to match. If either pass finds nothing
// to predict from, the picture becomes an IDR.
qrtStatus qrtCScEncoderCore::PreparePicture(qrtCYuvPicture* p) {
  // Cleared up front so that intra and IDR pictures, which skip BuildRegionMap, never see the
  // previous picture's maps or reference count.
  region_map_ = nullptr;
  scroll_map_ = nullptr;
  active_ = 0;
  qrtCYuvPicture* cur = reflist_->Current();
  if (!cur) return ns_status::kEncCoreNoRecon;
  if (force_idr_) p->kind = kQrtPicIdr;
  // An I picture of screen content is the analysis's decision (a scene change).
  cur->kind = p->kind == kQrtPicIntra ? uint8_t{kQrtPicP} : p->kind;
  cur->temporal_id = cur->kind == kQrtPicIdr ? 0 : p->temporal_id;
  cur->frame_num = cur->kind == kQrtPicIdr ? 0 : frame_num_;
  cur->pic_id = p->pic_id;
  qrtStatus st = sc_ref_->StartPicture(cfg_);
  if (qrtFailed(st)) return st;
  sc_ref_->DecideLongTerm();
  // A long-term refresh picture repeats reference 0 alone.
  sc_ref_->SetMultiRef(cur->kind != kQrtPicLongTermRefresh);
  if (cur->kind != kQrtPicIdr &&
      (qrtFailed(sc_ref_->BuildCandidates()) || qrtFailed(sc_ref_->SelectReference()) ||
       sc_ref_->RefCount() == 0)) {
    // Nothing to predict from: an IDR picture.
    if (qrtFailed(st = RestartAsIdr(cur))) return st;
  }
  if (qrtFailed(reflist_->AcquireCurrent(&rec_)) || !rec_) {
    rec_ = nullptr;
    return ns_status::kEncCoreNoRecon;
  }
  // Runs twice: before the analysis, which reads kind, role and level from the source picture, and
  // after it, when the decision may have changed them.
  auto copy_state = [&] {
    p->kind = cur->kind;
    p->temporal_id = cur->temporal_id;
    p->frame_num = cur->frame_num;
    p->pic_id = cur->pic_id;
    p->long_term = cur->long_term;
    p->long_term_index = cur->long_term_index;
  };
  copy_state();
  // The source pictures of list 0 in the reference list's order, for the analysis.
  mod_ = qrtRefListModification{};
  if (cur->kind != kQrtPicIdr) {
    // This count serves the source list only; active_ is set by the second BuildReordering, once
    // the final order is known.
    int active = 0;
    if (qrtFailed(st = reflist_->BuildReordering(&mod_, &active))) return st;
    if (qrtFailed(st = srclist_->BuildList0())) return st;
    if (qrtFailed(st = srclist_->SetModification(active, &mod_))) return st;
  }
  if (qrtFailed(st = sc_src_->AnalyzePicture(AnalysisInputs()))) return st;

  // The analysis decides the kind and the role; list 0 follows its order.
  const int kind = sc_src_->Kind();
  // The analysis found no source to compare with although the reference list had one, so both
  // start over as an IDR.
  if (kind == kQrtPicIdr && cur->kind != kQrtPicIdr) {
    if (qrtFailed(st = RestartAsIdr(cur))) return st;
  } else if (cur->kind != kQrtPicIdr) {
    // A scene change becomes an intra picture, not an IDR, so it predicts nothing yet leaves the
    // numbering running.
    int k = kQrtPicP;
    if (kind == kQrtSceneKindChange) k = kQrtPicIntra;
    if (kind == kQrtPicLongTermRefresh) k = kQrtPicLongTermRefresh;
    cur->kind = static_cast<uint8_t>(k);
    cur->long_term = static_cast<uint8_t>(sc_src_->Role());
  }
  copy_state();
  mod_ = qrtRefListModification{};
  if (cur->kind == kQrtPicP || cur->kind == kQrtPicLongTermRefresh) {
    uint16_t ids[2 * kQrtMaxListPictures];
    const int n = std::min(sc_src_->ActiveRefs(), 2 * kQrtMaxListPictures);
    for (int i = 0; i < n; ++i) {
      qrtCYuvPicture* r = nullptr;
      if (qrtFailed(st = srclist_->GetListPicture(i, &r))) return st;
      // pic_id was copied between source and reconstruction above, so these ids let the reference
      // list adopt the analysed order without sharing pointers.
      ids[i] = r->pic_id;
    }
    if (qrtFailed(st = sc_ref_->OrderList0(ids, n))) return st;
    sc_ref_->SetMultiRef(sc_src_->MultiRef());
    sc_ref_->SetNextIndex(sc_src_->FoundLongTermIndex(), sc_src_->FoundNearlyIdentical());
    // mod_ was reset, so it now describes the final order, and active_ receives the count that
    // PrepareLists will use.
    if (qrtFailed(st = reflist_->BuildReordering(&mod_, &active_))) return st;
    // A repeat's source is reference 0's: every macroblock is unchanged.
    BuildRegionMap();
  }
  type_ = cur->kind;
  marking_kind_ = cur->long_term;
  return 0;
}

// Returns the analysis map only if it covers the whole picture and was made from exactly these
// planes, compared by address and stride. Null means there is no such result to reuse.
const uint8_t* qrtCScEncoderCore::AnalysedEquality(const qrtCYuvPicture& ref) const {
  // The analysis compared these very two pictures, and neither has changed since: its results
  // stand for the decision's check of unchanged macroblocks against reference 0's source.
  const qrtSceneEquality* q = sc_src_->ReferenceZeroEquality();
  if (!q || !src_ || type_ != kQrtPicP || q->width_mbs != width_mbs_ || q->count < mbs_)
    return nullptr;
  auto same = [](const qrtScenePlanes& a, const qrtCYuvPicture& b) {
    return a.y == b.Y() && a.u == b.U() && a.v == b.V() && a.y_stride == b.LumaStride() &&
           a.c_stride == b.ChromaStride();
  };
  return same(q->current, *src_) && same(q->reference, ref) ? q->map : nullptr;
}

qrtStatus qrtCScEncoderCore::PrepareLists(bool intra) {
  list0_count_ = 0;
  if (!intra) {
    list0_count_ = active_;
    FillList0();
    // The region map says which macroblocks equal reference 0's source picture.
    if (const qrtCYuvPicture* r = list0_count_ > 0 ? FirstRefSource() : nullptr) {
      // Just entry 0 gets its source planes, because BuildRegionMap keeps classes for reference 0
      // alone.
      qrtEncRefPic& e = ref_pics_[0];
      e.source[0] = r->Y();
      e.source[1] = r->U();
      e.source[2] = r->V();
      e.source_stride[0] = r->LumaStride();
      e.source_stride[1] = r->ChromaStride();
      e.source_equal = AnalysedEquality(*r);
      if (src_)
        e.shifts = qrtFindVerticalShifts(src_->Y(), src_->LumaStride(), r->Y(), r->LumaStride(),
                                         16 * width_mbs_, 16 * height_mbs_,
                                         qrtMaxVerticalMv(cfg_->LevelIdc()) - 1);
    }
  }
  // Built for intra pictures too, since a picture without prediction may still be kept as a
  // reference.
  qrtStatus st = reflist_->BuildMarkingCommands(&marking_);
  if (qrtFailed(st)) return st;
  // The report's second picture id names the newest reference of the picture's temporal level
  // (an IDR picture keeps its own).
  if (type_ != kQrtPicIdr && qrtFailed(st = sc_ref_->GetLevelReferenceId(&pic_id_copy_[1])))
    return st;
  return srclist_->SetMarkingInfo(&marking_, &mod_, reflist_->NextLongTermIndex(),
                                  reflist_->LongTermSlots());
}

qrtStatus qrtCScEncoderCore::MarkPicture(bool is_ref) {
  // Taken before EndPicture closes the picture in the reference list, so that the source list is
  // marked from the state this picture was coded with.
  const qrtScMarkTables tables = sc_ref_->MarkTables();
  qrtStatus st = reflist_->EndPicture(is_ref);
  if (qrtFailed(st)) return st;
  if (qrtFailed(st = sc_src_->Mark(is_ref, tables))) return st;
  // What the analysis found unchanged feeds the long-term usage counters.
  int matched = 0;
  const uint8_t* match = sc_src_->MatchMap();
  // Any nonzero match kind counts: a fully repeated picture of 12 macroblocks gives 12, and a
  // scene change with cleared maps gives 0.
  for (int i = 0; i < sc_src_->MacroblockCount(); ++i) matched += match[i] != 0;
  return sc_src_->UpdateUsage(matched, 0);
}

// ---------------------------------------------------------------------------------------------
// Repeated encoding of the first IDR picture.

qrtStatus qrtCScEncoderCore::AllocBitstreams(int n, int t) {
  // Old attempt buffers go first, as their sizes depend on the macroblock count and on the
  // bitstream area allocated next.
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
  // Releases the base buffers as well, so a failure leaves no partial allocation behind.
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
  // Swapping with an empty vector gives the memory back; clear would keep the capacity.
  std::vector<qrtDecMb>().swap(kept_mbs_);
  for (auto& e : kept_ends_) std::vector<uint32_t>().swap(e);
  for (PlaneCopy* p : {&first_, &kept_}) {
    ns_util::qrtAlignedFree(p->data);
    *p = PlaneCopy{};
  }
}

qrtStatus qrtCScEncoderCore::AllocPictureCopies() {
  // One luma plane and two chroma planes of half height, strides included: strides 64 and 32 with
  // height 48 need 3072 + 2 * 768 = 4608 bytes.
  const size_t size = static_cast<size_t>(rec_->LumaStride()) * rec_->Height() +
                      2 * static_cast<size_t>(rec_->ChromaStride()) * (rec_->Height() / 2);
  for (PlaneCopy* p : {&first_, &kept_}) {
    p->data = static_cast<uint8_t*>(ns_util::qrtAlignedMalloc(size));
    p->size = size;
    // A copy already allocated is not freed here; EncodeIdrSlices frees both on its way out.
    if (!p->data) return ns_status::kScCoreBitsNoMemory;
  }
  return 0;
}

// Packs Y, U and V back to back with their strides, so the luma copy can be compared using the
// reconstruction's own stride. LoadRecon relies on the same layout.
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

// Counts from the beginning of each writer, so bits written before the slices, up to start_bits_,
// are included.
uint32_t qrtCScEncoderCore::PictureBits() const {
  uint32_t bits = 0;
  for (int i = 0; i < range_count_; ++i) bits += writers_[i]->BitCount();
  return bits;
}

void qrtCScEncoderCore::RewindWriters() {
  for (int i = 0; i < range_count_; ++i) {
    qrtCEncBitstream* bs = writers_[i].get();
    // The position goes back first; NAL ends recorded by the dropped attempt are then removed
    // until the starting count is reached.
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
    // Closed NAL units end on byte boundaries, so dividing by 8 loses nothing: bits 256 to 1856
    // are bytes 32 to 231, 200 bytes in all.
    const size_t from = start_bits_[i] / 8, to = bs.BitCount() / 8;
    const size_t offset = static_cast<size_t>(start - area_);
    std::memcpy(side_ + offset + from, start + from, to - from);
    kept_ends_[i].assign(bs.NalEnds() + start_nals_[i], bs.NalEnds() + bs.NalCount());
  }
  std::copy(dec_mbs_.begin(), dec_mbs_.end(), kept_mbs_.begin());
  // The macroblock data must be kept with the bytes, since a rejected later attempt will have
  // overwritten it.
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
    // Ends are bit positions. From byte 32 to an end at byte 39, one 32-bit write takes bytes 32
    // to 35, high byte first, and three 8-bit writes take the rest.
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
  // If only the first attempt was ever kept, its reconstruction is in first_ and kept_ holds
  // nothing usable.
  LoadRecon(kept_is_first_ ? first_ : kept_);
  rc_->RestoreReencodeQp(kept_qp_);
}

qrtStatus qrtCScEncoderCore::EvaluateAttempt(int attempt, bool* accepted, double* score) {
  // A hook, when set, replaces the measurement entirely.
  if (eval_hook_) {
    eval_hook_(attempt, accepted, score);
    return 0;
  }
  qrtEvaluationResult r;
  // Compares luma with the first attempt's reconstruction, not with the source, so it measures
  // what the higher QP has cost.
  const qrtStatus st = qrtEvaluatePlanes(rec_->Y(), first_.data, rec_->LumaStride(), rec_->Width(),
                                         rec_->Height(), *eval_, &r);
  if (qrtFailed(st)) return st;
  *accepted = r.accepted;
  *score = r.score;
  return 0;
}

// Codes the slices once, or for the first picture repeatedly while rate control asks for fewer
// bits. If attempt 1 is accepted and attempt 2 rejected, attempt 1 is restored, attempts_ is 3 and
// standing_ is 1.
qrtStatus qrtCScEncoderCore::EncodeIdrSlices() {
  // Needs side_, which AllocBitstreams provides only while the first picture is still ahead; the
  // flag drops right after, so later pictures are coded once.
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
  // Remembers where the slices begin, so that rewinding keeps whatever the writers already hold.
  for (int i = 0; i < range_count_ && !qrtFailed(st); ++i) {
    start_bits_[i] = writers_[i]->BitCount();
    start_nals_[i] = writers_[i]->NalCount();
  }
  kept_is_first_ = true;
  for (int j = 0; j < kMaxAttempts && !qrtFailed(st); ++j) {
    if (j > 0) RewindWriters();
    // Read before coding, so that SaveAttempt stores the QP state this attempt started from and
    // not a later one.
    const int qp_state = rc_->ReencodeQp();
    if (qrtFailed(st = RunSlices())) break;
    attempts_ = j + 1;
    bool full = false;
    // Checked before scoring or counting bits, because an attempt that did not fit must be neither
    // kept nor compared.
    for (int i = 0; i < range_count_; ++i) full = full || writers_[i]->Overflowed();
    if (full) {
      st = ns_status::kEncCoreShareFull;
      break;
    }
    // The first attempt has nothing to be compared with and passes with score 1.0.
    bool accepted = true;
    double score = 1.0;
    if (j > 0 && qrtFailed(st = EvaluateAttempt(j, &accepted, &score))) break;
    if (!accepted) {
      // An accepted attempt is always saved before another is tried, so the last saved one is the
      // one to bring back.
      RestoreAttempt();
      break;
    }
    standing_ = j;
    const uint32_t bits = PictureBits();
    // When no further attempt follows, the writers already hold the result and saving would be
    // wasted work.
    if (j + 1 == kMaxAttempts || !rc_->NeedReencode(bits, j, 0)) break;
    // Kept: the next attempt codes at a higher QP and must resemble the first.
    SaveAttempt(qp_state);
    // first_ is never overwritten, since later attempts are scored against it; their
    // reconstructions go to kept_.
    if (j == 0) {
      CopyRecon(first_);
    } else {
      CopyRecon(kept_);
      kept_is_first_ = false;
    }
    // Rate control gets the score in thousandths: 0.5 becomes 500, and the first attempt passes
    // 1000.
    rc_->RaiseQpForReencode(static_cast<int>(bits), static_cast<int>(score * 1000), j);
  }
  // Only the first IDR picture of a core is coded more than once.
  FreeAttemptBuffers();
  return st;
}

}  // namespace ns_avc
