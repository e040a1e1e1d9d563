/*
 * Finds which macroblocks of a screen picture already exist in its references and derives the
 * picture kind and long-term role from the share that does not. SetSize comes first, then per
 * picture SetPicture, Analyze and, after coding, UpdateUsage. Analyze writes a map into each
 * reference's record and counts the unmatched macroblocks, and those counts drive its decisions.
 * The per-slot counters and the remembered reference numbers carry over from picture to picture.
 * The free functions at the end work on the filled records to order references and assign one to
 * each macroblock.
 */
#include "codec/avc/encoder/qrt_enc_scene_analyze.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

std::unique_ptr<qrtCEncSceneAnalyze> qrtCEncSceneAnalyze::Create(qrtStatus* status,
                                                                 uint32_t cpu_features) {
  std::unique_ptr<qrtCEncSceneAnalyze> s(new (std::nothrow) qrtCEncSceneAnalyze(cpu_features));
  if (status) *status = s ? 0 : ns_status::kSceneAnalyzeNoMemory;
  return s;
}

// Sizes are rounded down, so 1080 rows give 67 macroblock rows and the last 8 pixel rows are not
// compared.
qrtStatus qrtCEncSceneAnalyze::SetSize(int width, int height) {
  if (width < 16 || height < 16) return ns_status::kSceneAnalyzeMissingInput;
  wmb_ = width / 16;
  hmb_ = height / 16;
  n_ = wmb_ * hmb_;
  // The old equality result points into equal0_, whose storage the assignments below may replace.
  equality_ = qrtSceneEquality{};
  try {
    map_a_.assign(static_cast<size_t>(n_), 0);
    map_b_.assign(static_cast<size_t>(n_), 0);
    equal0_.assign(static_cast<size_t>(n_), kQrtSceneNotCompared);
  } catch (const std::bad_alloc&) {
    // With a count of zero, Analyze refuses to run on the partly allocated maps.
    n_ = 0;
    return ns_status::kSceneAnalyzeMapsNoMemory;
  }
  remembered_count_ = 0;
  return 0;
}

qrtStatus qrtCEncSceneAnalyze::SetPicture(int long_term_slots, const qrtSceneCurrent* current,
                                          const qrtSceneMarking* marking,
                                          const qrtSceneChange* change) {
  // Cleared before the checks, so that after a failed call Analyze reports missing input instead
  // of reusing the previous picture. The copies below hold the caller's plane, rectangle and
  // vector pointers, which must stay valid until Analyze is done.
  have_picture_ = false;
  equality_ = qrtSceneEquality{};
  if (!current || !marking || !change || !current->planes.y || !current->planes.u ||
      !current->planes.v)
    return ns_status::kSceneAnalyzeMissingInput;
  cur_ = *current;
  marking_ = *marking;
  change_ = *change;
  lt_slots_ = std::clamp(long_term_slots, 0, kLongTermSlots);
  kind_ = cur_.kind;
  role_ = cur_.role;
  // Slots from the picture's long-term index upward count this picture in advance; UpdateUsage
  // later takes the usage count back or restarts it.
  if (marking_.long_term_mode)
    for (int i = std::max(cur_.lt_index, 0); i < lt_slots_; ++i) {
      ++picture_counter_[i];
      ++usage_counter_[i];
    }
  have_picture_ = true;
  return 0;
}

// The displacement applies to the reference side, in luma pixels; chroma uses half of it rounded
// down, so -3 becomes -2. There is no bounds check here: the caller must keep the displaced block
// inside the reference.
bool qrtCEncSceneAnalyze::Same(const qrtScenePlanes& ref, int mbx, int mby, int dx, int dy) const {
  const qrtScenePlanes& c = cur_.planes;
  const intptr_t x = mbx * 16, y = mby * 16, cx = x / 2, cy = y / 2;
  const intptr_t rx = x + dx, ry = y + dy, rcx = cx + (dx >> 1), rcy = cy + (dy >> 1);
  const qrtMbSamples a{c.y + y * c.y_stride + x, c.u + cy * c.c_stride + cx,
                       c.v + cy * c.c_stride + cx, c.y_stride, c.c_stride, c.c_stride};
  const qrtMbSamples b{ref.y + ry * ref.y_stride + rx, ref.u + rcy * ref.c_stride + rcx,
                       ref.v + rcy * ref.c_stride + rcx, ref.y_stride, ref.c_stride,
                       ref.c_stride};
  return equal_mb_(a, b);
}

// Takes one reference's finished map into the picture totals. map_a_ and map_b_ remember
// macroblocks already matched by an earlier reference, so each lowers u_ or v_ at most once and v_
// never falls below u_.
void qrtCEncSceneAnalyze::Account(const qrtSceneRef& ref) {
  qrtSceneRecord& r = *ref.record;
  r.matched = 0;
  const bool long_term = ref.role == 1 || ref.role == 2;
  for (int i = 0; i < n_; ++i) {
    if (r.map[i] == kQrtSceneChanged) continue;
    ++r.matched;
    if (!map_a_[i]) {
      map_a_[i] = 1;
      --u_;
    }
    if (long_term && !map_b_[i]) {
      map_b_[i] = 1;
      --v_;
    }
  }
  // Strictly more than 90 %: of 100 macroblocks, 90 do not qualify and 91 do.
  r.nearly_identical = static_cast<int64_t>(r.matched) * 100 > static_cast<int64_t>(90) * n_;
}

void qrtCEncSceneAnalyze::CompareThroughRects(const qrtSceneRef& ref0, int16_t* vectors) {
  std::vector<uint8_t>& map = ref0.record->map;
  // Macroblocks outside the rectangles are taken as identical on the sender's word; equal0_ keeps
  // them as not compared, because no pixels were read.
  std::fill(map.begin(), map.end(), kQrtSceneIdentical);
  const int pw = wmb_ * 16, ph = hmb_ * 16;
  for (int k = 0; k < change_.count; ++k) {
    const qrtEncRect& rc = change_.rects[k];
    if (rc.width <= 0 || rc.height <= 0) continue;
    // Clip to the picture first; left and top align down, right and bottom up.
    const int64_t l = std::clamp<int64_t>(rc.x, 0, pw), t = std::clamp<int64_t>(rc.y, 0, ph);
    const int64_t r = std::clamp<int64_t>(static_cast<int64_t>(rc.x) + rc.width, 0, pw);
    const int64_t b = std::clamp<int64_t>(static_cast<int64_t>(rc.y) + rc.height, 0, ph);
    if (l >= r || t >= b) continue;
    const int dx = change_.vectors ? change_.vectors[k][0] : 0;
    const int dy = change_.vectors ? change_.vectors[k][1] : 0;
    // Touched macroblocks count whole: a rectangle from x 20 to 50 covers columns 1 to 3.
    for (int my = static_cast<int>(t) / 16; my < (static_cast<int>(b) + 15) / 16; ++my)
      for (int mx = static_cast<int>(l) / 16; mx < (static_cast<int>(r) + 15) / 16; ++mx) {
        const int i = my * wmb_ + mx;
        if (Same(ref0.planes, mx, my, 0, 0)) {
          map[i] = kQrtSceneIdentical;
          equal0_[static_cast<size_t>(i)] = kQrtSceneEqual;
          continue;
        }
        map[i] = kQrtSceneChanged;
        equal0_[static_cast<size_t>(i)] = kQrtSceneDifferent;
        // A scrolled match must come from inside the clipped rectangle, which also keeps the read
        // inside the picture. With a vector of (0, -16) and a rectangle starting at row 0, the
        // first macroblock row has its source at -16 and stays changed, while the second reads
        // from row 0.
        const int sx = mx * 16 + dx, sy = my * 16 + dy;
        if ((dx || dy) && sx >= l && sy >= t && sx + 16 <= r && sy + 16 <= b &&
            Same(ref0.planes, mx, my, dx, dy)) {
          map[i] = kQrtSceneScrolled;
          if (vectors) {
            vectors[2 * i] = static_cast<int16_t>(dx);
            vectors[2 * i + 1] = static_cast<int16_t>(dy);
          }
        }
      }
  }
}

void qrtCEncSceneAnalyze::Compare(const qrtSceneRef& ref, bool incremental,
                                  const qrtSceneRecord* ref0, uint8_t* equal) {
  std::vector<uint8_t>& map = ref.record->map;
  // A map of another size cannot be reused, so it is refilled and every macroblock compared.
  const bool had = incremental && static_cast<int>(map.size()) == n_;
  if (!had) map.assign(static_cast<size_t>(n_), kQrtSceneChanged);
  for (int my = 0; my < hmb_; ++my)
    for (int mx = 0; mx < wmb_; ++mx) {
      const int i = my * wmb_ + mx;
      // Identical to reference 0 now and reference 0 identical to this one before.
      if (had && ref0 && ref0->map[i] == kQrtSceneIdentical && map[i] == kQrtSceneIdentical)
        continue;
      const bool same = Same(ref.planes, mx, my, 0, 0);
      map[i] = same ? kQrtSceneIdentical : kQrtSceneChanged;
      if (equal) equal[i] = same ? kQrtSceneEqual : kQrtSceneDifferent;
    }
}

bool qrtCEncSceneAnalyze::Remembered(int number) const {
  for (int i = 0; i < remembered_count_; ++i)
    if (remembered_[i] == number) return true;
  return false;
}

qrtStatus qrtCEncSceneAnalyze::Analyze(const qrtSceneRef* refs, int count, int16_t* vectors) {
  if (!have_picture_ || n_ == 0 || (count > 0 && !refs))
    return ns_status::kSceneAnalyzeMissingInput;
  // All references are checked before any record or total is touched.
  for (int k = 0; k < count; ++k)
    if (!refs[k].record || !refs[k].planes.y || !refs[k].planes.u || !refs[k].planes.v)
      return ns_status::kSceneAnalyzeMissingInput;
  if (vectors) std::memset(vectors, 0, sizeof(int16_t) * 2 * static_cast<size_t>(n_));
  std::fill(map_a_.begin(), map_a_.end(), 0);
  std::fill(map_b_.begin(), map_b_.end(), 0);
  // Both totals start at the full count and Account lowers them; with no references they stay
  // there, which gives a scene change.
  u_ = v_ = n_;
  std::fill(equal0_.begin(), equal0_.end(), kQrtSceneNotCompared);

  // The sender's rectangles and the remembered maps describe the step from the directly preceding
  // picture, so both shortcuts need consecutive picture numbers.
  const bool follows = count > 0 && cur_.number == refs[0].number + 1;
  int first = 0;
  if (follows && change_.valid) {
    refs[0].record->map.resize(static_cast<size_t>(n_));
    CompareThroughRects(refs[0], vectors);
    Account(refs[0]);
    first = 1;
  }
  for (int k = first; k < count; ++k) {
    // Reference 0 of this analysis was the current picture of the previous one: what it
    // matched then still holds where the current picture equals it.
    const bool incremental = follows && k > 0 && Remembered(refs[k].number);
    Compare(refs[k], incremental, refs[0].record, k == 0 ? equal0_.data() : nullptr);
    Account(refs[k]);
  }
  if (count > 0) equality_ = {equal0_.data(), wmb_, n_, cur_.planes, refs[0].planes};
  remembered_count_ = std::min(count, kMaxRemembered);
  for (int k = 0; k < remembered_count_; ++k) remembered_[k] = refs[k].number;

  const int64_t n = n_, u = u_, v = v_;
  // Replaces the kind given to SetPicture. Of 100 macroblocks, 81 unmatched make a scene change
  // and 80 do not.
  kind_ = u * 100 > 80 * n ? kQrtSceneKindChange : kQrtSceneKindP;
  if (!marking_.long_term_mode) {
    role_ = 0;
  } else if (role_ == 0) {
    const int lt = std::clamp(cur_.lt_index, 0, kLongTermSlots - 1);
    // Three grounds for a long-term picture, shown with n = 100. More than 40 unmatched is enough
    // alone. With u = v = 20, short-term references add almost nothing over long-term ones, which
    // counts once the slot has seen more than one picture. With u = 25, v = 30 and 70 accumulated,
    // 95 exceeds 90 and u exceeds 20.
    if (u * 100 > 40 * n || (v * 100 < 105 * u && picture_counter_[lt] > 1 && v * 100 > 5 * n) ||
        (accumulated_[lt] + u > 3 * v && u * 100 > 20 * n))
      role_ = 1;
  }
  return 0;
}

// Expects one call per SetPicture, since it settles the usage count raised there.
qrtStatus qrtCEncSceneAnalyze::UpdateUsage(int matched, int value, bool multi_reference) {
  // Without remembered numbers the next analysis compares its references in full.
  if (kind_ == kQrtSceneKindIdr) remembered_count_ = 0;
  if (!marking_.long_term_mode) return 0;
  const int64_t n = n_, unmatched = n_ - matched;
  const int from = std::max(cur_.lt_index, 0);
  if (role_ == 0) {
    for (int i = from; i < lt_slots_; ++i) {
      // The picture leaves the average: either the caller's value excludes it, or at most 5 % was
      // unmatched while nothing had accumulated yet.
      if ((value != 0 && !multi_reference) || (5 * n >= unmatched * 100 && accumulated_[i] == 0)) {
        --usage_counter_[i];
        continue;
      }
      // Guards the division below; slots handled earlier in the loop keep their updates.
      if (usage_counter_[i] == 0) return ns_status::kSceneAnalyzeZeroUsage;
      accumulated_[i] += static_cast<int>(unmatched);
      // The run restarts when its average is under 5 % or it reaches 100 pictures. With n = 100,
      // 30 accumulated over 10 pictures gives 300, below 500, and resets; 60 gives 600 and goes
      // on.
      if (static_cast<int64_t>(accumulated_[i]) * 100 / usage_counter_[i] < 5 * n ||
          usage_counter_[i] == 100)
        accumulated_[i] = usage_counter_[i] = 0;
    }
  } else if (role_ == 1 || role_ == 2) {
    // A new long-term picture restarts the counts of its own slot and those above; lower slots
    // keep theirs.
    for (int i = from; i < lt_slots_; ++i)
      accumulated_[i] = picture_counter_[i] = usage_counter_[i] = 0;
  }
  return 0;
}

// Adds one wrap at most, so both numbers must lie in 0 to max_frame_num - 1: current 2 and
// reference 14 with a maximum of 16 give 4.
int qrtSceneFrameDistance(int current_frame, int ref_frame, int max_frame_num) {
  const int d = current_frame - ref_frame;
  return d < 0 ? d + max_frame_num : d;
}

void qrtSceneOrderBySimilarity(const qrtSceneRef* refs, int count, int r, int current_frame,
                               int max_frame_num, int* order) {
  bool used[qrtCEncSceneAnalyze::kMaxRemembered] = {};
  // References past the sixteenth are not considered, and order gets no more entries than remain;
  // the rest of it is left untouched.
  count = std::min(count, qrtCEncSceneAnalyze::kMaxRemembered);
  r = std::min(r, count);
  for (int pos = 0; pos < r; ++pos) {
    int best = -1;
    for (int k = 0; k < count; ++k) {
      if (used[k]) continue;
      if (best < 0) {
        best = k;
        continue;
      }
      const int64_t m = refs[k].record ? refs[k].record->matched : 0;
      const int64_t b = refs[best].record ? refs[best].record->matched : 0;
      const bool nearer = qrtSceneFrameDistance(current_frame, refs[k].frame_num, max_frame_num) <
                          qrtSceneFrameDistance(current_frame, refs[best].frame_num, max_frame_num);
      // Against a best of 100 matches, 111 wins outright, 80 wins when nearer and 79 loses. Since
      // the best changes during the scan, list order matters: 100, 80 and 64 matches, each nearer
      // than the last, end with 64 chosen.
      if (m * 10 > b * 11 || (m * 10 >= b * 8 && nearer)) best = k;
    }
    used[best] = true;
    order[pos] = best;
  }
}

void qrtSceneBuildMaps(const qrtSceneRef* refs, int count, bool single, int n, uint8_t* match,
                       uint8_t* ref_index, int16_t* vectors) {
  const std::vector<uint8_t>* map0 = count > 0 && refs[0].record ? &refs[0].record->map : nullptr;
  for (int i = 0; i < n; ++i) {
    // A missing record or a map that is too short reads as changed.
    match[i] = map0 && i < static_cast<int>(map0->size()) ? (*map0)[i]
                                                          : static_cast<uint8_t>(kQrtSceneChanged);
    ref_index[i] = 0;
    if (single || match[i] != kQrtSceneChanged) continue;
    for (int k = 1; k < count; ++k) {
      const qrtSceneRecord* r = refs[k].record;
      if (!r || i >= static_cast<int>(r->map.size()) || r->map[i] == kQrtSceneChanged) continue;
      match[i] = r->map[i];
      ref_index[i] = static_cast<uint8_t>(k);
      break;
    }
  }
  // Clears vectors left where the final kind is not scrolled, for instance after a later
  // overlapping rectangle found the macroblock identical.
  if (vectors)
    for (int i = 0; i < n; ++i)
      if (match[i] != kQrtSceneScrolled) vectors[2 * i] = vectors[2 * i + 1] = 0;
}

int qrtSceneNearestReference(const qrtSceneRef* refs, int count, bool long_term_only,
                             int current_frame, int max_frame_num) {
  int best = -1, best_d = 0;
  for (int k = 0; k < count; ++k) {
    if (long_term_only && refs[k].role != 1 && refs[k].role != 2) continue;
    const int d = qrtSceneFrameDistance(current_frame, refs[k].frame_num, max_frame_num);
    // On equal distances the earlier reference in the list stays.
    if (best < 0 || d < best_d) best = k, best_d = d;
  }
  return best;
}

}  // namespace ns_avc
