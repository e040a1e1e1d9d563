/*
 * Turns the Annex B bytes of one access unit into one finished picture, concealed where slices are
 * missing. DecodeAccessUnit splits the bytes into units, parses headers and parameter sets,
 * gathers the slices, checks them against each other in StartPicture, prepares a context per
 * slice, decodes them inline or on the thread pool, and finishes the picture. The first
 * pending_count_ entries of pending_ and the slice table in nal_ share one index, and slices_done_
 * marks how many of them are already decoded. in_progress_ carries an unfinished picture over to
 * the next call; otherwise each call starts from an empty slice list.
 */
#include "codec/avc/decoder/decode_core.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/avc/nal/qrt_pps_parser.h"
#include "codec/avc/nal/qrt_slice_hdr_parser.h"
#include "codec/avc/nal/qrt_sps_parser.h"
#include "codec/avc/screen/sc_decode_core.h"
#include "codec/avc/screen/screen_content.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {
// Collection and picture start.

inline void Keep(qrtStatus* first, qrtStatus s) {
  // The earliest failure wins and later ones are dropped, so a final status names the first thing
  // that went wrong while the work carries on.
  if (qrtSucceeded(*first) && qrtFailed(s)) *first = s;
}
}  // namespace

// The low four bits of variant pick the class and a value above 15 turns on parse-only mode. For
// example 17 gives 17 & 15 = 1, the screen-content core, and 17 > 15, so no samples are
// reconstructed. Returns null when the allocation or Init fails; otherwise the caller owns the
// object.
qrtCDecodeCore* qrtCDecodeCore::Create(uint32_t cpu_word, int variant) {
  qrtCDecodeCore* c = (variant & 15) == 1 ? new (std::nothrow) qrtCScDecodeCore()
                                          : new (std::nothrow) qrtCDecodeCore();
  if (c && !c->Init(cpu_word, variant)) {
    delete c;
    return nullptr;
  }
  return c;
}

bool qrtCDecodeCore::Init(uint32_t cpu_word, int variant) {
  parse_ = variant > 15;
  // The screen-content variant needs screen_ to be set before Init runs, since later code takes a
  // non-null screen_ as the sign of screen content.
  if ((variant & 15) == 1 && !screen_) return false;
  cpu_word_ = cpu_word;
  if (parse_) fake_pool_.reset(new (std::nothrow) qrtCFakePool());
  if (!parse_ || fake_pool_) allocator_ = ns_util::qrtCAllocator::Create(fake_pool_.get());
  if (!allocator_ || !allocator_->Callback()) return false;
  allocator_->SetMaxBuffers(17);
  reflist_.SetPool(allocator_.get(), !parse_);
  deblock_.reset(qrtCDeblock::Create(cpu_word, &pool_));
  first_header_.reset(new (std::nothrow) qrtCSliceNalHeader());
  vid_helper_.reset(qrtCTrcVidHelper::Create(0, nullptr));
  collector_.reset(qrtCDecCollector::Create());
  return deblock_ && first_header_ && vid_helper_ && collector_;
}

qrtCDecodeCore::~qrtCDecodeCore() = default;

qrtStatus qrtCDecodeCore::SetThreadCount(int n) {
  // Counts below 1 become 1 and counts above kMaxThreads are capped. With one thread the pool is
  // released and DecodeSlices runs the slices on the calling thread.
  threads_ =
      n < 1 ? 1
            : (n > ns_util::qrtCThreadMgr::kMaxThreads ? ns_util::qrtCThreadMgr::kMaxThreads : n);
  if (threads_ == 1) {
    pool_.ReleasePool();
    return 0;
  }
  return pool_.EnsurePool(threads_);
}

// Returns the dequantisation scales for a parameter set's lists, building them on first use. The
// entry owns its scales through a pointer, so adding further entries does not move scales that a
// slice context already points to. Null means out of memory.
const qrtDequantScales* qrtCDecodeCore::ScalesFor(const std::shared_ptr<const qrtCPpsParser>& pps) {
  ScalesEntry key;
  // The parameter-set records hold lists column by column; the transforms use rows.
  for (int l = 0; l < 6; ++l)
    for (int x = 0; x < 4; ++x)
      for (int y = 0; y < 4; ++y) key.l4[l][4 * y + x] = pps->scaling_lists.List(l)[4 * x + y];
  // Swaps rows and columns: for x = 1, y = 2 the row-ordered entry 8 * 2 + 1 = 17 takes the
  // column-ordered entry 8 * 1 + 2 = 10.
  for (int l = 0; l < 2; ++l)
    for (int x = 0; x < 8; ++x)
      for (int y = 0; y < 8; ++y) key.l8[l][8 * y + x] = pps->scaling_lists.List(6 + l)[8 * x + y];
  // The scales follow from the lists alone: equal lists share them.
  for (const ScalesEntry& e : scales_)
    if (std::memcmp(e.l4, key.l4, sizeof key.l4) == 0 &&
        std::memcmp(e.l8, key.l8, sizeof key.l8) == 0)
      return e.scales.get();
  key.scales.reset(new (std::nothrow) qrtDequantScales());
  if (!key.scales) return nullptr;
  qrtCReconstruction::BuildScales(key.scales.get(), key.l4, key.l8);
  scales_.push_back(std::move(key));
  return scales_.back().scales.get();
}

// Resets the counts but leaves the pending_ records in place, so their buffers are reused.
// Whatever a record held before must therefore be overwritten before it is read again.
void qrtCDecodeCore::ClearSlices() {
  nal_.ClearSlices();
  pending_count_ = 0;
  slices_done_ = 0;
  param_seen_ = false;
}

// Abandons the current picture and its slices. Passing false leaves waiting_idr_ as it was,
// whereas Flush sets it to the given value either way.
void qrtCDecodeCore::Reset(bool wait_for_idr) {
  cur_ = nullptr;
  in_progress_ = false;
  ClearSlices();
  if (wait_for_idr) waiting_idr_ = true;
}

void qrtCDecodeCore::Flush(bool wait_for_idr) {
  Reset(false);
  waiting_idr_ = wait_for_idr;
}

// Used where the whole access unit is given up: a picture left unfinished by an earlier call is
// dropped as well, so the next call starts a new one.
qrtStatus qrtCDecodeCore::Fail(qrtStatus st) {
  Reset(false);
  return st;
}

// First pass over a unit: parses the header and takes in parameter sets. Slices are left for
// CollectSlice, so a slice is parsed with the sets of the whole access unit in place.
qrtStatus qrtCDecodeCore::ProcessNal(PendingSlice* u) {
  qrtCDecBitstream& bs = *u->bs;
  u->hdr.lenient = 1;
  qrtStatus st = u->hdr.Parse(bs);
  if (qrtFailed(st)) return st;
  const int type = u->hdr.nal_unit_type;
  if (type == 1 || type == 5) {
    // A slice clears the flag and a parameter set raises it, so after the pass it is true exactly
    // when a set followed the last slice. DecodeAccessUnit refuses such an access unit if it holds
    // slices.
    param_seen_ = false;
  } else if (type == 7 || type == 8) {
    param_seen_ = true;
    st = nal_.Dispatch(bs, u->hdr, 0, 1);
    if (qrtFailed(st)) return st;
    // The active set changed under the sequence: only a new sequence may use it.
    if (type == 7 && nal_.ReplacedSpsId() == active_sps_id_ && nal_.ReplacedSpsChanged())
      active_sps_id_ = qrtCNalManager::kNoReplacedSps;
  }
  // SEI (6), delimiters, end markers and filler (9 to 12) do not disturb the remembered type and
  // nal_ref_idc.
  if (type != 6 && (type < 9 || type > 12)) {
    last_nal_type_ = type;
    last_ref_idc_ = u->hdr.nal_ref_idc;
  }
  return bs.Overrun() ? ns_status::kCoreProcessPastEnd : 0;
}

// Second pass: parses slice headers and moves the slices to the front of pending_. Units of other
// types are only checked for reading past their end.
qrtStatus qrtCDecodeCore::CollectSlice(size_t unit) {
  PendingSlice& u = *pending_[unit];
  const int type = u.hdr.nal_unit_type;
  if (type == 1 || type == 5) {
    // Screen content resumes with any picture; camera content waits for an IDR one.
    if (!screen_ && waiting_idr_) {
      if (type == 1) return ns_status::kCoreWaitingForIdr;
      waiting_idr_ = false;
    }
    // The slice goes into the table of nal_ at index pending_count_, the same index its record
    // gets in the swap below. The two must stay in step, because later code looks up both with one
    // index.
    const qrtStatus st = nal_.Dispatch(*u.bs, u.hdr, static_cast<int>(pending_count_), 1);
    if (qrtFailed(st)) return st;
    const qrtCNalManager::SliceEntry* e = nal_.Slice(static_cast<int>(pending_count_));
    if (!e || !e->sps || !e->pps) return ns_status::kCoreNoSliceSets;
    u.prepared = false;
    u.status = 0;
    // With units SPS, PPS, slice, slice, the first slice swaps from 2 to 0 and the second from 3
    // to 1, so slices keep their order. Only the pointers are exchanged: u still refers to this
    // unit's record in the overrun test below.
    std::swap(pending_[unit], pending_[pending_count_++]);
  }
  if (u.bs->Overrun())
    return screen_ ? ns_status::kScCoreCollectPastEnd : ns_status::kCoreCollectPastEnd;
  return 0;
}

// Checks that the collected slices belong to one picture, then starts a sequence and a picture
// where needed. While a picture is in progress, the slices of earlier calls are compared again
// too, but nothing is set up anew.
qrtStatus qrtCDecodeCore::StartPicture() {
  const qrtCNalManager::SliceEntry& first = *nal_.Slice(0);
  const qrtCSliceHdrParser& sh = *first.parser;
  const qrtCSpsNal& sps = *first.sps;
  const int count = nal_.SliceCount();
  // Some slice has to start at macroblock 0. Camera content with one_piece_ set is exempt, as its
  // slices may arrive over several calls.
  if (!one_piece_ || screen_) {
    int smallest = sh.first_mb_in_slice;
    for (int i = 1; i < count; ++i)
      smallest = std::min(smallest, nal_.Slice(i)->parser->first_mb_in_slice);
    if (smallest != 0) return screen_ ? ns_status::kScCoreNotFromZero : ns_status::kCoreNotFromZero;
  }
  const qrtRefPicMarking& m0 = sh.dec_ref_pic_marking;
  for (int i = 1; i < count; ++i) {
    const qrtCSliceHdrParser& s = *nal_.Slice(i)->parser;
    const qrtRefPicMarking& m = s.dec_ref_pic_marking;
    // Only zero against non-zero matters: slices with nal_ref_idc 1 and 3 may share a picture, 0
    // and 1 may not.
    if ((s.nal_ref_idc != 0) != (sh.nal_ref_idc != 0)) return ns_status::kCoreRefIdcDiffers;
    if (s.IsIdr() != sh.IsIdr()) return ns_status::kCoreIdrDiffers;
    if (s.frame_num != sh.frame_num) return ns_status::kCoreFrameNumDiffers;
    if (s.pic_parameter_set_id != sh.pic_parameter_set_id) return ns_status::kCorePpsDiffers;
    if (s.IsIdr() && s.idr_pic_id != sh.idr_pic_id) return ns_status::kCoreIdrPicIdDiffers;
    if (m.no_output_of_prior_pics_flag != m0.no_output_of_prior_pics_flag)
      return ns_status::kCoreNoOutputDiffers;
    if (m.long_term_reference_flag != m0.long_term_reference_flag)
      return ns_status::kCoreLongTermDiffers;
    if (m.adaptive_ref_pic_marking_mode_flag != m0.adaptive_ref_pic_marking_mode_flag)
      return ns_status::kCoreAdaptiveDiffers;
  }
  const bool new_picture = !in_progress_;
  const bool geometry_changed = sps.pic_width_in_mbs_minus1 + 1 != width_mbs_ ||
                                sps.pic_height_in_map_units_minus1 + 1 != height_mbs_ ||
                                sps.max_num_ref_frames != max_refs_;
  // Screen content may start a sequence at any I picture.
  const bool starts_sequence = new_picture && (sh.IsIdr() || (screen_ && sh.IsIntraSlice()));
  if (starts_sequence) {
    const qrtStatus st = StartSequence(sps, geometry_changed);
    if (qrtFailed(st)) return st;
  } else if (geometry_changed) {
    return ns_status::kCoreChangeWithoutIdr;
  } else if (active_sps_id_ != sps.seq_parameter_set_id) {
    // ProcessNal also leads here: when the active set is replaced by one with different contents
    // it invalidates active_sps_id_, so pictures are refused until a new sequence begins, even if
    // the size is unchanged.
    return ns_status::kCoreOtherSps;
  }
  return new_picture ? SetupPicture(sh, starts_sequence && geometry_changed) : 0;
}

// Takes over the settings of a sequence parameter set. Cropping, aspect, colour and frame number
// range are refreshed at each sequence start; the reference list, buffers and macroblock table are
// rebuilt only when the size or reference count changes.
qrtStatus qrtCDecodeCore::StartSequence(const qrtCSpsNal& sps, bool geometry_changed) {
  active_sps_id_ = sps.seq_parameter_set_id;
  sequence_started_ = true;
  max_frame_num_ = sps.MaxFrameNum();
  gaps_allowed_ = sps.gaps_in_frame_num_value_allowed_flag != 0;
  crop_[0] = sps.CropX();
  crop_[1] = sps.CropY();
  crop_[2] = sps.CropWidth();
  crop_[3] = sps.CropHeight();
  aspect_[0] = sps.sar_width;
  aspect_[1] = sps.sar_height;
  aspect_[2] = sps.aspect_width;
  aspect_[3] = sps.aspect_height;
  const qrtVuiParams& vui = sps.vui;
  const bool signal = sps.vui_parameters_present_flag && vui.video_signal_type_present_flag;
  full_range_ = signal ? vui.video_full_range_flag : 0;
  // Without a colour description the matrix is 2, which H.264 defines as unspecified.
  matrix_ = signal && vui.colour_description_present_flag ? vui.matrix_coefficients : 2;
  if (!geometry_changed) return 0;
  const int wm = sps.pic_width_in_mbs_minus1 + 1, hm = sps.pic_height_in_map_units_minus1 + 1;
  // Tested before the new size is stored, so a refused size still counts as a geometry change at
  // the next picture. The product is formed in 64 bits so that large dimensions cannot overflow
  // it.
  if (static_cast<int64_t>(wm) * hm > max_mbs_) return ns_status::kCoreTooLarge;
  width_mbs_ = wm;
  height_mbs_ = hm;
  max_refs_ = sps.max_num_ref_frames;
  reflist_.Reset(max_refs_, 16 * wm, 16 * hm);
  // Every picture has handed its buffer back: the pool may be emptied and resized.
  allocator_->SetBatchSize(max_refs_ + 1);
  mbs_.assign(static_cast<size_t>(wm) * hm, qrtDecMb{});
  prev_ref_frame_num_ = 0;
  const qrtStatus st = collector_->Allocate(static_cast<uint32_t>(wm * hm));
  if (qrtFailed(st)) width_mbs_ = height_mbs_ = 0;  // rebuilt by the next sequence
  return st;
}

// Settles the frame number sequence, takes a free picture and clears the per-picture state. Gap
// filling has to come before PrepareSlice, which builds reference lists from the result.
qrtStatus qrtCDecodeCore::SetupPicture(const qrtCSliceHdrParser& sh, bool new_geometry) {
  if (sh.IsIdr()) {
    reflist_.UnmarkAll();
    prev_ref_frame_num_ = 0;
  } else if (screen_ && new_geometry) {
    // A screen-content sequence begun at an I picture has no references to fill gaps for.
    prev_ref_frame_num_ = sh.frame_num;
  } else if (sh.frame_num != prev_ref_frame_num_ &&
             sh.frame_num != (prev_ref_frame_num_ + 1) % max_frame_num_) {
    if (!gaps_allowed_) return ns_status::kCoreFrameNumGap;
    const qrtStatus st = reflist_.FillGap(sh.frame_num, prev_ref_frame_num_, max_frame_num_);
    if (qrtFailed(st)) return st;
    // Leaves the number just before this picture's, as if the missing frames had been decoded.
    // With max_frame_num_ 16, previous 15 and frame_num 3, the gap covers 0 to 2 and this becomes
    // (3 + 16 - 1) % 16 = 2. Adding the maximum first keeps frame_num 0 from going negative.
    prev_ref_frame_num_ = (sh.frame_num + max_frame_num_ - 1) % max_frame_num_;
  }
  cur_ = reflist_.TakeFree();
  if (!cur_) return ns_status::kCoreNoFreePicture;
  cur_->frame_num = sh.frame_num;
  cur_->idr = sh.IsIdr();
  cur_->pic_id = TakePictureId();
  cur_->non_existing = false;
  cur_->short_ref = cur_->long_ref = false;
  // kMbNone means that no slice has delivered the macroblock. ConcealMissing, MbBits and
  // ExportHints depend on this mark, so it must be set before any slice decodes.
  for (auto& m : mbs_) {
    m.slice_num = -1;
    m.kind = kMbNone;
  }
  if (screen_) screen_->SetTextEnable(nal_.Slice(0)->sps->reserved_zero_bits);
  *first_header_ = sh;
  // These counts add up over the calls of a picture that arrives in pieces, so they are cleared
  // here and not in DecodeSlices.
  mbs_decoded_ = 0;
  colour_mbs_ = 0;
  rows_filtered_ = 0;
  CollectPictureStart(sh);
  return 0;
}

void qrtCDecodeCore::CollectPictureStart(const qrtCSliceHdrParser& sh) {
  if (!collector_->Enabled()) return;
  qrtDecCollectRecord* r = collector_->Record();
  r->frame_num = static_cast<int16_t>(sh.frame_num);
  r->kind = static_cast<uint8_t>(sh.slice_type % 5);
  r->bytes = 0;
  r->macroblocks = width_mbs_ * height_mbs_;
  if (r->summary) {
    r->summary->is_reference = sh.nal_ref_idc > 0;
    r->summary->list0_count = 0;
  }
}

// Runs at the end of PrepareSlice because it reads the finished reference list. Bytes add up over
// the slices, while the list summary is overwritten by each P slice; an empty list entry is
// recorded as frame number 0.
void qrtCDecodeCore::CollectSliceBytes(const PendingSlice& ps) {
  if (!collector_->Enabled()) return;
  qrtDecCollectRecord* r = collector_->Record();
  r->bytes += static_cast<int32_t>(ps.rbsp.size() - kQrtRbspPadding);
  if (!r->summary || ps.sc.slice_type != 0) return;
  const int n = std::min(ps.sc.num_ref_idx_active, 16);
  r->summary->list0_count = static_cast<uint8_t>(n);
  for (int i = 0; i < n; ++i)
    r->summary->list0_frame_num[i] = ps.sc.ref_list[i] ? ps.sc.ref_list[i]->frame_num : 0;
}

// Fills the slice's context from its header and picture parameter set. On failure the caller
// leaves the slice unprepared and DecodeSlices passes over it, while the other slices still
// decode.
qrtStatus qrtCDecodeCore::PrepareSlice(const qrtCNalManager::SliceEntry& e, PendingSlice* ps,
                                       int slice_num) {
  const qrtCSliceHdrParser& sh = *e.parser;
  const qrtCPpsNal& pps = *e.pps;
  const int type = sh.slice_type % 5;
  if (type != 0 && type != 2) return ns_status::kCoreUnsupportedSlice;
  if (sh.first_mb_in_slice >= width_mbs_ * height_mbs_) return ns_status::kCoreSlicesDisagree;
  if (slice_num > 0 &&
      (sh.frame_num != first_header_->frame_num || sh.IsIdr() != first_header_->IsIdr() ||
       e.sps->MbCount() != width_mbs_ * height_mbs_))
    return ns_status::kCoreSlicesDisagree;
  qrtSliceContext& sc = ps->sc;
  sc.slice_type = type;
  sc.slice_num = slice_num;
  sc.first_mb = sh.first_mb_in_slice;
  // For example pic_init_qp_minus26 = -6 and slice_qp_delta = 4 give 26 - 6 + 4 = 24.
  sc.qp = 26 + pps.pic_init_qp_minus26 + sh.slice_qp_delta;
  if (sc.qp < 0 || sc.qp > 51) return ns_status::kCoreBadQp;
  sc.cabac_init_idc = sh.cabac_init_idc;
  sc.num_ref_idx_active = type == 0 ? sh.num_ref_idx_l0_active_minus1 + 1 : 0;
  sc.cabac = pps.entropy_coding_mode_flag != 0;
  sc.transform_8x8 = pps.transform_8x8_mode_flag != 0;
  sc.constrained_intra = pps.constrained_intra_pred_flag != 0;
  sc.weighted = type == 0 && pps.weighted_pred_flag;
  sc.chroma_qp_offset[0] = pps.chroma_qp_index_offset;
  // Cr has its own offset only when the parameter set carries the extension; otherwise it shares
  // the one of Cb.
  sc.chroma_qp_offset[1] =
      pps.extension_present ? pps.second_chroma_qp_index_offset : pps.chroma_qp_index_offset;
  sc.scales = ScalesFor(e.pps);
  if (!sc.scales) return ns_status::kCoreNoMemory;
  sc.disable_deblock = sh.disable_deblocking_filter_idc;
  sc.alpha_offset = 2 * sh.slice_alpha_c0_offset_div2;
  sc.beta_offset = 2 * sh.slice_beta_offset_div2;
  // The weights and denominators are written only for weighted slices. Contexts are reused, so in
  // other slices these fields may hold an earlier slice's values and must not be read unless
  // sc.weighted is true.
  if (sc.weighted) {
    const qrtPredWeightTable& w = sh.pred_weight_table;
    sc.luma_log2_denom = w.luma_log2_weight_denom;
    sc.chroma_log2_denom = w.chroma_log2_weight_denom;
    for (int i = 0; i < 16; ++i) {
      qrtPredWeight& pw = sc.weights[i];
      pw.luma_flag = w.luma_weight_l0_flag[i] != 0;
      pw.luma_weight = static_cast<int16_t>(w.luma_weight_l0[i]);
      pw.luma_offset = static_cast<int16_t>(w.luma_offset_l0[i]);
      pw.chroma_flag = w.chroma_weight_l0_flag[i] != 0;
      for (int c = 0; c < 2; ++c) {
        pw.chroma_weight[c] = static_cast<int16_t>(w.chroma_weight_l0[c][i]);
        pw.chroma_offset[c] = static_cast<int16_t>(w.chroma_offset_l0[c][i]);
      }
    }
  }
  if (type == 0) {
    const qrtStatus st = reflist_.BuildList(sh, max_frame_num_, sc.ref_list);
    if (qrtFailed(st)) return st;
  } else {
    // Clears pointers that a P slice of an earlier picture may have left in the reused context.
    std::fill(std::begin(sc.ref_list), std::end(sc.ref_list), nullptr);
  }
  sc.screen = screen_;
  sc.parse_only = parse_;
  sc.mb_records = reinterpret_cast<qrtMbRecord*>(collector_->Record()->mb_records);
  CollectSliceBytes(*ps);
  return 0;
}

// Decodes one slice, either called directly or as a pool task. slice_num selects a slice decoder
// of its own, while cur_ and mbs_ are shared with the other slices. The status is also kept in the
// record, where DecodeSlices collects it after the wait.
qrtStatus qrtCDecodeCore::Run(void* arg) {
  PendingSlice* ps = static_cast<PendingSlice*>(arg);
  qrtCDecSliceData* sd = slice_data_[static_cast<size_t>(ps->sc.slice_num)].get();
  ps->status = sd->Decode(ps->sc, ps->bs.get(), cur_, mbs_.data(), width_mbs_, height_mbs_);
  return ps->status;
}

qrtStatus qrtCDecodeCore::DecodeSlices() {
  // Each macroblock belongs to the slice whose first macroblock precedes it; slices come in
  // increasing order, so the map is known before any slice is decoded and threads only read it.
  // The loop filter takes this picture's geometry first: the picture is filtered and finished
  // even when its slices are refused below, and a filter left with an earlier sequence's row
  // width would walk past this sequence's macroblock records.
  if (!parse_) {
    const qrtStatus st = StartLoopFilter();
    if (qrtFailed(st)) return st;
  }
  const int total = width_mbs_ * height_mbs_;
  for (size_t i = slices_done_; i < pending_count_; ++i) {
    const int first = FirstMb(i);
    // Starts must strictly increase, so a repeated slice is refused too. In a continued picture
    // the first new slice is compared with the last one of the earlier call.
    if (i > 0 && first <= FirstMb(i - 1)) return ns_status::kCoreSlicesDisagree;
    // With starts 0, 40 and 100 in a picture of 120 macroblocks, the slices own 0-39, 40-99 and
    // 100-119. The last slice of an earlier call was mapped to the end of the picture; new slices
    // overwrite its tail.
    const int end = i + 1 < pending_count_ ? FirstMb(i + 1) : total;
    for (int a = first; a < end && a < total; ++a)
      mbs_[static_cast<size_t>(a)].slice_num = static_cast<int16_t>(i);
  }
  while (slice_data_.size() < pending_count_) {
    slice_data_.emplace_back(
        qrtCDecSliceData::Create(cpu_word_, parse_ ? nullptr : deblock_.get(), screen_ != nullptr));
    if (!slice_data_.back()) {
      // Removes the null entry, so that the size of slice_data_ keeps counting usable decoders and
      // the next picture tries again.
      slice_data_.pop_back();
      return ns_status::kCoreNoMemory;
    }
  }
  // A slice that never runs must not count an earlier picture's macroblocks.
  for (size_t i = slices_done_; i < pending_count_; ++i) slice_data_[i]->ResetCounts();
  // A picture of one slice from its first macroblock (no later call can add slices) is filtered
  // row by row while it decodes; other pictures after their slices.
  const bool rows_while_decoding = !parse_ && !one_piece_ && slices_done_ == 0 &&
                                   pending_count_ == 1 && pending_[0]->prepared &&
                                   FirstMb(0) == 0 && deblock_->WholePicture();
  // Set for each slice, on or off, because the slice decoders are reused and would otherwise keep
  // the choice made for an earlier picture.
  for (size_t i = slices_done_; i < pending_count_; ++i)
    slice_data_[i]->SetRowFiltering(rows_while_decoding && i == 0);
  qrtStatus first = 0;
  ns_util::qrtCThreadMgr* pool =
      threads_ > 1 && pending_count_ - slices_done_ > 1 ? pool_.Pool() : nullptr;
  for (size_t i = slices_done_; i < pending_count_; ++i) {
    if (!pending_[i]->prepared) continue;
    if (!parse_) {
      const qrtStatus st = SetSliceFilter(i, pending_[i]->sc);
      if (qrtFailed(st)) {
        Keep(&first, st);
        // Stops starting slices but still reaches WaitAll below, so slices already handed to the
        // pool finish before their results are read or the picture is completed.
        break;
      }
    }
    if (!pool) {
      Keep(&first, Run(pending_[i].get()));
      continue;
    }
    const qrtStatus st = pool->Run(this, pending_[i].get());
    if (qrtFailed(st)) {
      Keep(&first, st);
      break;
    }
  }
  if (pool) {
    pool->WaitAll();
    pool->Result();
  }
  if (rows_while_decoding) rows_filtered_ = slice_data_[0]->FilteredRows();
  for (size_t i = slices_done_; i < pending_count_; ++i) {
    // A slice that was prepared but never started still has a successful status; its zero counts
    // then make the picture incomplete in DecodeAccessUnit.
    Keep(&first, pending_[i]->status);
    const qrtDecCollectRecord& counts = slice_data_[i]->SliceCounts();
    mbs_decoded_ += counts.macroblocks;
    colour_mbs_ += counts.colour_macroblocks;
  }
  slices_done_ = pending_count_;
  return first;
}

// Must run before any slice of the picture is decoded. Sizes of 40 x 30 and 30 x 40 macroblocks
// both total 1200 and keep the same tables, so the row width has to be set on each call.
qrtStatus qrtCDecodeCore::StartLoopFilter() {
  // The tables follow the sequence's size; the picture's strides may change with each picture.
  const int total = width_mbs_ * height_mbs_;
  deblock_->SetGeometry(cur_->stride[0], cur_->stride[1], width_mbs_);
  if (deblock_->Size() != total) {
    deblock_->SetWholePicture(true);
    const qrtStatus st = deblock_->Init(total);  // no tables on failure: nothing is filtered
    if (qrtFailed(st)) return st;
  }
  return 0;
}

// Reads the parsed header rather than the slice context, so it also works for a slice that
// PrepareSlice refused.
int qrtCDecodeCore::FirstMb(size_t index) const {
  return nal_.Slice(static_cast<int>(index))->parser->first_mb_in_slice;
}

qrtStatus qrtCDecodeCore::SetSliceFilter(size_t index, const qrtSliceContext& sc) {
  // A slice's macroblocks run up to the next slice's first macroblock in the slice map.
  if (index >= pending_count_ || FirstMb(index) != sc.first_mb)
    return ns_status::kCoreNotInSliceMap;
  // One past the slice's last macroblock; for the final slice this is the picture's macroblock
  // count.
  const int last = index + 1 < pending_count_ ? FirstMb(index + 1) : width_mbs_ * height_mbs_;
  deblock_->SetSliceParams(sc.first_mb, last, sc.disable_deblock, sc.alpha_offset, sc.beta_offset);
  return 0;
}

// Runs the loop filter over the rows not yet filtered and fills the margins. When the filter is
// not in whole-picture mode, only the margins are filled here.
void qrtCDecodeCore::FilterPicture() {
  const int total = width_mbs_ * height_mbs_;
  if (!deblock_->WholePicture()) {
    cur_->PadBorders();
    return;
  }
  // Edges toward earlier slices, now that those are decoded.
  for (size_t i = 1; i < pending_count_; ++i) {
    const int first = pending_[i]->sc.first_mb;
    const int end = i + 1 < pending_count_ ? pending_[i + 1]->sc.first_mb : total;
    // Only the first width_mbs_ macroblocks of a slice can have an upper neighbour in an earlier
    // slice. With 40 per row and a slice from 100, the run is 100 to 139; macroblock 140 already
    // lies below 100, in the same slice.
    deblock_->CalcEdgeStrengthRun(first, mbs_.data(), std::min(end - first, width_mbs_));
  }
  // Filtering a row changes up to three rows of the row above and nothing higher: that row is
  // final and still in cache, so its margins are padded then. A picture of one slice has its
  // first rows done already.
  const int rows = width_mbs_ > 0 ? std::min(height_mbs_, deblock_->Size() / width_mbs_) : 0;
  for (int r = std::min(rows_filtered_, rows); r < rows; ++r) {
    deblock_->FilterPictureRow(r * width_mbs_, r, cur_->plane[0], cur_->plane[1], cur_->plane[2],
                               mbs_.data());
    if (r > 0) cur_->PadSideRows(r - 1, 1);
  }
  // Pads the last filtered row and any rows the filter's tables do not reach. With height 30, rows
  // = 30 pads row 29 alone, and rows = 0 pads all 30.
  cur_->PadSideRows(rows > 0 ? rows - 1 : 0, height_mbs_ - std::max(rows - 1, 0));
  cur_->PadTopBottom();
}

// Integer division drops the fraction: a sum of 2995 over 100 macroblocks gives 29. An empty table
// gives 0.
int qrtCDecodeCore::AverageQp() const {
  if (mbs_.empty()) return 0;
  int64_t sum = 0;
  for (const auto& m : mbs_) sum += m.qp;
  return static_cast<int>(sum / static_cast<int64_t>(mbs_.size()));
}

// Bits per macroblock in address order. The result is empty when there is no analysis table, and
// macroblocks that no slice delivered stay 0, so old table entries do not show through.
std::vector<uint32_t> qrtCDecodeCore::MbBits() const {
  const auto* table = reinterpret_cast<const qrtMbRecord*>(collector_->Record()->mb_records);
  std::vector<uint32_t> bits;
  if (!table) return bits;
  bits.resize(mbs_.size());
  for (size_t a = 0; a < mbs_.size(); ++a)
    if (mbs_[a].kind != kMbNone) bits[a] = static_cast<uint32_t>(table[a].bits);
  return bits;
}

int qrtCDecodeCore::ColourFlag() const { return screen_ ? screen_->ColourFlag() : 0; }

// Runs before FinishPicture, so concealed samples are filtered and padded with the rest. The
// macroblocks keep kMbNone and are still recognised as missing afterwards.
void qrtCDecodeCore::ConcealMissing() {
  if (!cur_->HasSamples()) return;
  // Macroblocks no slice delivered take the last reference's samples (mid-grey without one).
  const qrtDecPicture* ref = reflist_.LastReference();
  // A reference of another size is not used, since the sample offsets are worked out from the
  // current picture's layout.
  if (ref == cur_ || (ref && (ref->width != cur_->width || ref->height != cur_->height)))
    ref = nullptr;
  for (int addr = 0; addr < width_mbs_ * height_mbs_; ++addr) {
    if (mbs_[static_cast<size_t>(addr)].kind != kMbNone) continue;
    const int mx = addr % width_mbs_, my = addr / width_mbs_;
    for (int p = 0; p < 3; ++p) {
      const int size = p ? 8 : 16;
      // With 40 macroblocks per row, address 85 is column 5, row 2: luma starts at 32 rows and 80
      // samples, chroma at 16 rows and 40 samples.
      const ptrdiff_t off = static_cast<ptrdiff_t>(my) * size * cur_->stride[p] + mx * size;
      for (int y = 0; y < size; ++y) {
        uint8_t* d = cur_->plane[p] + off + static_cast<ptrdiff_t>(y) * cur_->stride[p];
        if (ref)
          std::memcpy(d, ref->plane[p] + off + static_cast<ptrdiff_t>(y) * ref->stride[p], size);
        else
          std::memset(d, 128, size);
      }
    }
  }
}

void qrtCDecodeCore::ExportHints() {
  if (vid_helper_->State() != 1) return;
  const int n = width_mbs_ * height_mbs_;
  // A failure here only skips the export; decoding of the picture goes on.
  if (qrtFailed(vid_helper_->SetMbCount(n))) return;
  qrtTrcExport& ex = *vid_helper_->Export();
  ex.mb_width = width_mbs_;
  ex.mb_height = height_mbs_;
  ex.visible_x = crop_[0];
  ex.visible_y = crop_[1];
  ex.visible_width = crop_[2];
  ex.visible_height = crop_[3];
  ex.picture_id = ++picture_id_;
  ex.picture_kind =
      static_cast<uint8_t>((first_header_->slice_type % 5) | (cur_->long_ref ? 8 : 0));
  ex.slice_count = static_cast<uint8_t>(std::min<size_t>(pending_count_, 255));
  ex.first_qp = pending_count_ ? static_cast<uint8_t>(pending_[0]->sc.qp) : 0;
  for (int a = 0; a < n; ++a) {
    const qrtDecMb& m = mbs_[static_cast<size_t>(a)];
    qrtTrcMbRecord& r = ex.mbs[static_cast<size_t>(a)];
    // Missing macroblocks are exported as skipped ones, so the receiver never sees kMbNone.
    r.kind = static_cast<int8_t>(m.kind == kMbNone ? static_cast<int>(kMbPSkip) : m.kind);
    r.qp = m.qp;
    for (int b = 0; b < 16; ++b) {
      r.mv[b][0] = m.mv[b][0];
      r.mv[b][1] = m.mv[b][1];
    }
    for (int k = 0; k < 4; ++k) r.ref[k] = m.ref_idx[k];
  }
}

// Hands the sink a view of the finished picture. The view points into the core's own tables and
// arrays, which the next picture overwrites, so it does not outlive this picture.
qrtStatus qrtCDecodeCore::ReportPicture(bool complete) {
  const int n = static_cast<int>(pending_count_);
  slice_first_.resize(static_cast<size_t>(n));
  slice_types_.resize(static_cast<size_t>(n));
  slice_qps_.resize(static_cast<size_t>(n));
  slice_cabac_init_.resize(static_cast<size_t>(n));
  const PendingSlice& s0 = *pending_[0];
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    slice_first_[k] = FirstMb(k);
    slice_types_[k] = nal_.Slice(i)->parser->slice_type % 5;
    // A slice that never got prepared takes the first one's.
    const PendingSlice& si = pending_[k]->prepared ? *pending_[k] : s0;
    // If the first slice was not prepared either, QP 26 and CABAC index 0 stand in.
    slice_qps_[k] = si.prepared ? si.sc.qp : 26;
    slice_cabac_init_[k] = si.prepared ? si.sc.cabac_init_idc : 0;
  }
  qrtDecPictureView v{};
  v.picture = cur_;
  v.first_header = first_header_.get();
  v.sps = nal_.Slice(0)->sps.get();
  v.pps = nal_.Slice(0)->pps.get();
  v.mbs = mbs_.data();
  v.width_mbs = width_mbs_;
  v.height_mbs = height_mbs_;
  v.slice_first_mb = slice_first_.data();
  v.slice_types = slice_types_.data();
  v.slice_qps = slice_qps_.data();
  v.slice_cabac_init_idc = slice_cabac_init_.data();
  v.slice_count = n;
  // -1 when the first slice was not prepared, is not a P slice, or has no first reference.
  v.first_ref_pic_id =
      s0.prepared && s0.sc.slice_type == 0 && s0.sc.ref_list[0] ? s0.sc.ref_list[0]->pic_id : -1;
  v.refs = &reflist_;
  v.max_frame_num = max_frame_num_;
  v.new_sequence = sequence_started_;
  v.complete = complete;
  // Cleared only once a picture is reported, so a sequence start whose picture failed is still
  // announced with the next reported one.
  sequence_started_ = false;
  return sink_->OnDecodedPicture(v);
}

// The order matters: filtering precedes the report, so the sink gets final samples, and marking
// follows it, so v.refs does not yet reflect this picture's own marking. A failing sink does not
// stop the marking; its status is returned at the end.
qrtStatus qrtCDecodeCore::FinishPicture(qrtDecodedFrame* out, bool complete) {
  if (screen_) {
    collector_->Record()->colour_macroblocks = colour_mbs_;
    screen_->CompletePicture(cur_, colour_mbs_, width_mbs_ * height_mbs_);
  }
  ExportHints();
  if (collector_->Enabled() && cur_->long_ref) collector_->Record()->kind |= 8;
  if (!parse_) FilterPicture();  // pads the margins too
  const qrtStatus reported = sink_ && !parse_ && pending_count_ > 0 ? ReportPicture(complete) : 0;
  if (first_header_->nal_ref_idc) {
    reflist_.Mark(cur_, *first_header_, max_frame_num_);
    prev_ref_frame_num_ = cur_->frame_num;
  }
  // The output points into the current picture's buffer at the crop origin, without a copy. Chroma
  // has half the resolution, so a crop of 8 luma samples moves its planes by 4.
  for (int p = 0; p < 3; ++p) {
    const int sx = p ? crop_[0] / 2 : crop_[0], sy = p ? crop_[1] / 2 : crop_[1];
    out->plane[p] = cur_->HasSamples()
                        ? cur_->plane[p] + static_cast<ptrdiff_t>(sy) * cur_->stride[p] + sx
                        : nullptr;
    out->stride[p] = cur_->stride[p];
  }
  out->width = crop_[2];
  out->height = crop_[3];
  return reported;
}

// Cuts the data into units and stores each as an unescaped payload behind the slices already
// collected. With two slices carried over from an earlier call, new units go to slots 2, 3 and so
// on.
qrtStatus qrtCDecodeCore::SplitUnits(const uint8_t* data, size_t length, size_t* units) {
  *units = 0;
  if (scratch_.size() < length + kQrtRbspPadding) {
    scratch_.clear();
    scratch_.resize(length + kQrtRbspPadding);
  }
  size_t off = 0;
  while (off < length) {
    size_t plen = 0, next = 0;
    const qrtStatus st =
        qrtScanAnnexB(data + off, length - off, scratch_.data(), true, &plen, &next);
    // Data that cannot be scanned further ends the split without an error, and the units found so
    // far are still decoded. The test for next == 0 also keeps the loop from standing still.
    if (qrtFailed(st) || next == 0) break;
    off += next;
    if (plen == 0) continue;
    const size_t slot = pending_count_ + *units;
    if (slot == pending_.size()) {
      pending_.emplace_back(new (std::nothrow) PendingSlice());
      if (!pending_.back()) {
        pending_.pop_back();
        return ns_status::kCoreNoMemory;
      }
    }
    PendingSlice* u = pending_[slot].get();
    // Each unit keeps its own copy of the RBSP: slices are decoded after all are parsed.
    u->rbsp.assign(scratch_.begin(),
                   scratch_.begin() + static_cast<ptrdiff_t>(plen + kQrtRbspPadding));
    // The reader works on the record's own buffer, so it is made after the copy, which may move
    // that buffer. It is given the payload length without the padding.
    u->bs.reset(new (std::nothrow) qrtCDecBitstream(u->rbsp.data(), plen));
    if (!u->bs) return ns_status::kCoreNoMemory;
    u->hdr = qrtCNalHdrParser();
    ++*units;
  }
  return 0;
}

// Decodes one access unit. got becomes true when a picture comes out, even if the returned status
// is a failure, as with concealed slices. A success status with got false means there was nothing
// to decode or that more slices are awaited.
qrtStatus qrtCDecodeCore::DecodeAccessUnit(const uint8_t* data, size_t length, qrtDecodedFrame* out,
                                           bool* got) {
  *got = false;
  if (!in_progress_) {
    cur_ = nullptr;
    ClearSlices();
  }
  // Scales stay for the next access units (the lists rarely change); a call only adds to them,
  // so the slices of a picture keep theirs.
  if (scales_.size() > kMaxScales) scales_.clear();
  if (!data || length == 0) return 0;
  if (length > kMaxAccessUnit) return Fail(ns_status::kCoreTooLong);
  size_t units = 0;
  qrtStatus st = SplitUnits(data, length, &units);
  if (qrtFailed(st)) return Fail(st);
  // Parameter sets of the whole access unit first, then its slices.
  const size_t base = pending_count_;
  for (size_t k = 0; k < units; ++k)
    if (qrtFailed(st = ProcessNal(pending_[base + k].get()))) return Fail(st);
  for (size_t k = 0; k < units; ++k)
    if (qrtFailed(st = CollectSlice(base + k))) return Fail(st);
  if (pending_count_ == 0) return 0;
  if (param_seen_) return Fail(ns_status::kCoreParamSetAfterSlices);
  // No slice was added to the picture in progress, so there is nothing to do.
  if (pending_count_ == slices_done_) return 0;
  if (qrtFailed(st = StartPicture())) return Fail(st);

  // Slice-level failures still decode the other slices and conceal what is missing.
  qrtStatus first = 0;
  // Each new slice is prepared before any is decoded, because DecodeSlices needs the full set of
  // starts for its slice map.
  for (size_t i = slices_done_; i < pending_count_; ++i) {
    PendingSlice* ps = pending_[i].get();
    ps->status = PrepareSlice(*nal_.Slice(static_cast<int>(i)), ps, static_cast<int>(i));
    ps->prepared = qrtSucceeded(ps->status);
    Keep(&first, ps->status);
  }
  Keep(&first, DecodeSlices());
  const bool complete = mbs_decoded_ >= width_mbs_ * height_mbs_;
  if (!complete) {
    // Waiting for more slices requires that those so far succeeded; after a failure the picture is
    // concealed and output at once.
    if (one_piece_ && qrtSucceeded(first)) {
      in_progress_ = true;  // the next call brings more slices of it
      return 0;
    }
    Keep(&first, ns_status::kCoreIncomplete);
    ConcealMissing();
  }
  in_progress_ = false;
  Keep(&first, FinishPicture(out, complete));
  *got = true;
  // Has to follow FinishPicture, which still reads the slice records and headers.
  ClearSlices();
  return first;
}

}  // namespace ns_avc
