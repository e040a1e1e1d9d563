/*
 * Analyses a new source picture against the sources in list 0, then settles its kind, its role,
 * the order of list 0 and the per-macroblock maps. Init sizes the maps and one scene record per
 * buffer picture. AnalyzePicture then works on the current picture and leaves its results in
 * members that the getters, Mark and UpdateUsage read later. Mark applies the reference list's
 * tables to the source pictures after coding, so both lists hold the same references.
 */
#include "codec/avc/encoder/qrt_sc_enc_srclist.h"

#include <algorithm>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {

constexpr qrtStatus kScSrclistNoAnalyzer = qrtStatusOf(0xfbcdffee);
constexpr qrtStatus kScSrclistNoMaps = qrtStatusOf(0xfc00ffef);
constexpr qrtStatus kScSrclistNotInit = qrtStatusOf(0xfd60fff6);
constexpr qrtStatus kScSrclistNearestMissing = qrtStatusOf(0xfab3fff3);

}  // namespace

std::unique_ptr<qrtCScEncSrclist> qrtCScEncSrclist::Create(int max_frame_num, uint32_t cpu,
                                                           qrtCDpbMgr* buffer, qrtStatus* status) {
  *status = 0;
  std::unique_ptr<qrtCScEncSrclist> l(new (std::nothrow) qrtCScEncSrclist(buffer, max_frame_num));
  if (!l) {
    *status = st::kEncSrclistNoMemory;
    return nullptr;
  }
  // The analyser writes its own code to status first; a missing analyser then overwrites it with
  // this class's code.
  l->analyzer_ = qrtCEncSceneAnalyze::Create(status, cpu);
  if (!l->analyzer_) {
    *status = kScSrclistNoAnalyzer;
    return nullptr;
  }
  return l;
}

qrtStatus qrtCScEncSrclist::Init(int ref_frames) {
  qrtStatus s = qrtCEncSrclist::Init(ref_frames);
  if (qrtFailed(s)) return s;
  const int w = buffer_->Width(), h = buffer_->Height();
  s = analyzer_->SetSize(w, h);
  if (qrtFailed(s)) {
    Uninit();
    return s;
  }
  // Sizes round down to whole macroblocks: 64x48 gives 3 rows and 12 macroblocks, hence 12 match
  // bytes, 12 reference indices and 24 vector components.
  mb_rows_ = h / 16;
  mb_count_ = (w / 16) * mb_rows_;
  const size_t n = static_cast<size_t>(mb_count_);
  // Allocation failure becomes a status here, and Uninit undoes the base Init so that a half-built
  // list refuses later calls.
  try {
    match_.assign(n, 0);
    ref_index_.assign(n, 0);
    vectors_.assign(2 * n, 0);
    scene_records_.assign(static_cast<size_t>(buffer_->Count()), qrtSceneRecord{});
    for (qrtSceneRecord& r : scene_records_) r.map.assign(n, 0);
  } catch (const std::bad_alloc&) {
    Uninit();
    return kScSrclistNoMaps;
  }
  kind_ = kQrtPicP;
  role_ = 0;
  found_ = false;
  multi_ref_ = true;
  return 0;
}

// scene_records_ runs parallel to the buffer's picture array, so a picture's position there is
// also its record's index. A picture the buffer does not hold gives null, which callers must
// check.
qrtSceneRecord* qrtCScEncSrclist::RecordOf(const qrtCYuvPicture* p) {
  for (int i = 0; i < buffer_->Count() && i < static_cast<int>(scene_records_.size()); ++i)
    if (buffer_->Pictures()[i] == p) return &scene_records_[static_cast<size_t>(i)];
  return nullptr;
}

// Describes list 0 entry by entry; refs must have room for list0_count_ entries, and refs[i] has
// to keep describing list0_[i] through later reordering.
void qrtCScEncSrclist::FillRefs(qrtSceneRef* refs) {
  for (int i = 0; i < list0_count_; ++i) {
    const qrtCYuvPicture* p = list0_[i];
    qrtSceneRef& r = refs[i];
    r.planes = {p->Y(), p->U(), p->V(), p->LumaStride(), p->ChromaStride()};
    // Wrapping keeps numbers in coding order across the frame_num wrap: with a maximum of 16, a
    // reference numbered 15 seen from picture 1 counts as -1.
    r.number = FrameNumWrap(p->frame_num, current_->frame_num);
    r.frame_num = p->frame_num;
    r.role = p->long_term;
    r.lt_index = p->long_term_index;
    r.record = RecordOf(p);
  }
}

// Zero stands for no match, reference 0 and no motion, so a cleared map claims nothing about the
// references.
void qrtCScEncSrclist::ClearMaps() {
  std::fill(match_.begin(), match_.end(), uint8_t{0});
  std::fill(ref_index_.begin(), ref_index_.end(), uint8_t{0});
  std::fill(vectors_.begin(), vectors_.end(), int16_t{0});
}

qrtStatus qrtCScEncSrclist::AnalyzePicture(const qrtScAnalysisInputs& in) {
  if (!initialised_ || !analyzer_) return kScSrclistNotInit;
  const int r0 = current_->long_term;
  int kind = current_->kind;
  int role = r0;
  multi_ref_ = in.multi_ref;
  // found_index_ keeps its old value, so it means something only while found_ is true.
  found_ = false;
  qrtSceneCurrent cur;
  cur.planes = {current_->Y(), current_->U(), current_->V(), current_->LumaStride(),
                current_->ChromaStride()};
  cur.number = current_->frame_num;
  cur.kind = kind;
  cur.role = r0;
  cur.lt_index = current_->long_term_index;
  qrtSceneMarking marking;
  marking.long_term_mode = in.long_term_mode;
  marking.threshold = in.threshold;
  // This empty record stands in when the caller has no change record. Like cur and marking it is
  // passed by address and stays alive through the Analyze call below.
  const qrtSceneChange none;
  qrtStatus s =
      analyzer_->SetPicture(in.long_term_slots, &cur, &marking, in.change ? in.change : &none);
  if (qrtFailed(s)) return s;
  ClearMaps();
  // True when long-term mode is on and the core left the role at 0; a picture that starts over
  // then takes role 1 instead.
  const bool long_term_role = in.long_term_mode && r0 == 0;
  if (kind == kQrtPicIdr) {
    kind_ = kind, role_ = role;
    return 0;
  }
  if (kind == kQrtPicLongTermRefresh) {
    // The core made this source a copy of reference 0's.
    if (list0_count_ > 0) {
      // The reference's own record is set to a full match too, because FindNearlyIdentical reads
      // the record and not the maps. The vectors and indices stay zero from ClearMaps, which means
      // an unshifted copy of reference 0.
      if (qrtSceneRecord* r = RecordOf(list0_[0])) {
        std::fill(r->map.begin(), r->map.end(), kQrtSceneIdentical);
        r->matched = mb_count_;
        r->nearly_identical = true;
      }
    }
    std::fill(match_.begin(), match_.end(), kQrtSceneIdentical);
    kind_ = kind, role_ = role;
    return 0;
  }
  // With no reference at level 0 there is nothing to compare with, so the picture becomes an IDR
  // and Analyze is skipped.
  if (list0_count_ == 0 && current_->long_term_index == 0) {
    kind_ = kQrtPicIdr;
    role_ = long_term_role ? 1 : r0;
    return 0;
  }
  qrtSceneRef refs[2 * kQrtMaxListPictures];
  FillRefs(refs);
  s = analyzer_->Analyze(refs, list0_count_, vectors_.data());
  if (qrtFailed(s)) return s;
  kind = analyzer_->Kind();
  role = analyzer_->Role();
  // This must come before the kind is turned back into P below, or a scene change could no longer
  // switch multi-reference off.
  if (kind == kQrtSceneKindChange && in.content_kind == 1) multi_ref_ = false;
  // Macroblocks that changed in place are no cut where motion-compensated prediction holds (a
  // pan, a zoom, a fade): the session's cut test, which follows the motion, decides.
  if (kind == kQrtSceneKindChange && !in.force_idr) kind = kQrtPicP;
  const int max_fn = max_frame_num_value_;
  if (!multi_ref_) {
    if (in.force_idr) {
      kind = kQrtSceneKindChange;
      role = long_term_role ? 1 : r0;
      ClearMaps();
    } else {
      kind = kQrtPicP;
      // Outside long-term mode, or with a role or level already set, or with the limit under the
      // threshold, the core's role stands and the first list entry is kept. Otherwise the picture
      // takes role 1 and predicts from the nearest reference.
      if (!in.long_term_mode || r0 != 0 || current_->long_term_index != 0 ||
          in.limit < in.threshold) {
        role = r0;
        list0_count_ = std::min(list0_count_, 1);
      } else {
        role = 1;
        if (list0_count_ > 1) {
          const int k =
              qrtSceneNearestReference(refs, list0_count_, true, current_->frame_num, max_fn);
          if (k < 0) return kScSrclistNearestMissing;
          // Brings entry k to the front and shifts the ones before it back: k = 2 turns A, B, C
          // into C, A, B. Both arrays rotate alike so that refs[0] still describes list0_[0].
          std::rotate(list0_, list0_ + k, list0_ + k + 1);
          std::rotate(refs, refs + k, refs + k + 1);
          list0_count_ = 1;
        }
      }
      qrtSceneBuildMaps(refs, list0_count_, true, mb_count_, match_.data(), ref_index_.data(),
                        vectors_.data());
    }
  } else if (kind == kQrtPicP) {
    // r is how many references survive. Role 1 keeps as many as have a nonzero role, but at least
    // one: roles 0, 1, 2 give r = 2.
    int r = list0_count_;
    if (in.single_ref) {
      r = 1;
    } else if (role == 1) {
      r = 0;
      for (int i = 0; i < list0_count_; ++i) r += refs[i].role != 0;
      r = std::max(r, 1);
    }
    int order[2 * kQrtMaxListPictures];
    qrtSceneOrderBySimilarity(refs, list0_count_, r, current_->frame_num, max_fn, order);
    qrtCYuvPicture* pics[2 * kQrtMaxListPictures];
    qrtSceneRef sorted[2 * kQrtMaxListPictures];
    // Gathered in temporaries because writing in place would overwrite entries still to be read:
    // order 2, 0 needs the old entry 0 after slot 0 has been replaced.
    for (int i = 0; i < r; ++i) pics[i] = list0_[order[i]], sorted[i] = refs[order[i]];
    std::copy(pics, pics + r, list0_);
    std::copy(sorted, sorted + r, refs);
    list0_count_ = r;
    qrtSceneBuildMaps(refs, r, r == 1 || mb_rows_ < 16, mb_count_, match_.data(), ref_index_.data(),
                      vectors_.data());
  } else {
    ClearMaps();  // a scene change predicts nothing from the references
  }
  kind_ = kind;
  role_ = role;
  // The search runs when the core set no role and the analysis chose 1 or 2. It needs role_ stored
  // first, since FindNearlyIdentical reads it.
  if (r0 == 0 && (role == 1 || role == 2) && (kind == kQrtSceneKindChange || kind == kQrtPicP))
    FindNearlyIdentical(in, refs);
  return 0;
}

// Takes the first entry of list 0 that is long-term, nearly identical, in use and of the current
// picture's level; list order therefore decides between several candidates.
void qrtCScEncSrclist::FindNearlyIdentical(const qrtScAnalysisInputs& in, const qrtSceneRef* refs) {
  for (int i = 0; i < list0_count_; ++i) {
    const qrtSceneRef& r = refs[i];
    if (r.role == 0 || !r.record || !r.record->nearly_identical) continue;
    const int idx = list0_[i]->long_term_frame_idx;
    if (in.usage_table && (idx < 0 || idx >= 16 || !in.usage_table[idx])) continue;
    if (r.lt_index != current_->long_term_index) continue;
    if (role_ != 1 && r.lt_index == in.key) continue;
    found_ = true;
    found_index_ = idx;
    return;
  }
}

qrtStatus qrtCScEncSrclist::UpdateUsage(int matched, int value) {
  if (!initialised_ || !analyzer_) return kScSrclistNotInit;
  return analyzer_->UpdateUsage(matched, value, multi_ref_);
}

}  // namespace ns_avc

namespace ns_avc {

qrtStatus qrtCScEncSrclist::Mark(bool is_reference, const qrtScMarkTables& t) {
  if (!initialised_ || !marking_) return st::kEncSrclistMarkNoInfo;
  long_term_index_ = t.long_term_index;
  slots_ = t.slots;
  // Set for non-reference pictures as well, before they are released.
  previous_ = current_;
  if (!is_reference) {
    current_->state = kQrtPicUnused;
    return 0;
  }
  if (current_->kind == kQrtPicIdr) {
    // The role is saved and put back around ApplyMarking, so the IDR picture keeps it whatever
    // marking does to the field.
    const uint8_t role = current_->long_term;
    const qrtStatus s = ApplyMarking(current_, *marking_, true);
    current_->long_term = role;
    current_->in_use = role != 0 && marking_->long_term_reference_flag;
    return s;
  }
  qrtStatus first = 0;
  // Keeps the first failure while the remaining steps still run, so one failed removal does not
  // stop the others.
  auto keep = [&first](qrtStatus s) {
    if (qrtSucceeded(first)) first = s;
  };
  const uint8_t role = current_->long_term;
  const int cur = current_->frame_num;
  auto flagged = [&t](int level) {
    return !t.usage || (level < kQrtScMaxLevels && t.usage[level]);
  };
  if (role != 0 && t.release_all) keep(UnmarkAll(current_, 0));
  // The argument is the highest index that may stay: 2 slots keep indices 0 and 1.
  keep(TrimLongTerm(t.slots - 1));
  // UnmarkShortTerm finds pictures by wrapped number, so the wraps are recomputed against the
  // current picture before any removal.
  for (int i = 0; i < count_a_; ++i) a_[i]->frame_num_wrap = FrameNumWrap(a_[i]->frame_num, cur);
  if (t.aged_frame_num >= 0)
    for (int i = 0; i < count_a_; ++i)
      if (a_[i]->frame_num == t.aged_frame_num) {
        keep(UnmarkShortTerm(a_[i]->frame_num_wrap));
        break;
      }
  // Walks backwards because a removal shifts the entries behind it.
  for (int i = count_a_ - 1; i >= 0; --i)
    if (!flagged(a_[i]->long_term_index)) keep(UnmarkShortTerm(a_[i]->frame_num_wrap));
  if (role == 2 && t.keep)
    for (int j = count_b_ - 1; j >= 0; --j) {
      const int idx = b_[j]->long_term_frame_idx;
      if (idx >= 0 && idx < 16 && !t.keep[idx]) {
        // For frames the long-term picture number equals the long-term index, and the removal
        // below looks the picture up by that number.
        b_[j]->long_term_pic_num = idx;
        keep(UnmarkLongTerm(idx));
      }
    }
  if (role == 0) {
    if (t.replace_frame_num >= 0)
      for (int i = 0; i < count_a_; ++i)
        if (a_[i]->frame_num == t.replace_frame_num) {
          keep(UnmarkShortTerm(a_[i]->frame_num_wrap));
          break;
        }
    MarkShortTerm(IndexInA(current_));
    return first;
  }
  bool held = false;
  // If the index is already held, its holder is replaced and no extra room is needed. With 3
  // references allowed and 3 present, a free index costs the last short-term picture; with no
  // short-term picture left the call fails.
  for (int j = 0; j < count_b_; ++j) held |= b_[j]->long_term_frame_idx == t.long_term_index;
  if (!held && count_a_ + count_b_ >= max_refs_) {
    if (count_a_ == 0) return kScReflistNoRoom;
    keep(UnmarkShortTerm(a_[count_a_ - 1]->frame_num_wrap));
  }
  keep(MarkLongTerm(t.long_term_index, IndexInA(current_)));
  current_->long_term = role;
  current_->in_use = true;
  return first;
}

}  // namespace ns_avc
