// Background extraction: block statistics, segmentation into flat and textured regions, and the
// mask regions that steer the next frame. Regions grow through run lists, never by recursion.
#include <new>

#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_background_extraction.h"
#include "codec/vpp/filters/qrt_background_records.h"

namespace ns_vpp {

namespace {

// Compares component by component under a strict bound, so at limit 8 a difference of 7 passes and
// 8 fails; one component out of range rejects the pair.
bool BgFlatClose(const uint8_t a[3], const uint8_t b[3], int limit) {
  for (int i = 0; i < 3; ++i) {
    const int d = a[i] - b[i];
    if (d >= limit || d <= -limit) return false;
  }
  return true;
}

}  // namespace

// Fills only the blocks of rows first_block_row up to, not including, end_block_row. It appends to
// strong and adds to sums without clearing either, so their starting contents are the caller's
// business.
void qrtCBackgroundExtraction::BlockStatisticsRows(int first_block_row, int end_block_row,
                                                   std::vector<Block*>* strong, uint64_t sums[3]) {
  const qrtPicture& s = *src_;
  const bool keep_mostly = mostly_bg_count_ > 0;
  for (int row = first_block_row; row < end_block_row; ++row)
    for (int col = 0; col < bpr_; ++col) {
      Block* b = BlockAt(row, col);
      b->label = kNone;
      b->border = 0;
      b->textured = 0;
      b->mask_label = kNone;
      // An earlier flag survives only while mostly_bg_count_ is positive, and is brought to 0 or
      // 1. GrowMaskRegion tests flags for equality, so two different non-zero values would split
      // one area.
      b->mostly = keep_mostly ? (b->mostly ? 1 : 0) : 0;
      // One offset and stride[0] serve all three planes, which must therefore share a layout. With
      // crop 4,2, stride 100, row 1 and col 3 it is (2 + 16) * 100 + 4 + 48 = 1852.
      const int64_t at = (int64_t{s.crop_y} + 16 * row) * s.stride[0] + s.crop_x + 16 * col;
      for (int c = 0; c < 3; ++c) k_.block_mean(&b->mean[c], s.plane[c] + at, s.stride[0]);
      int lum = 0, chroma2 = 0;
      k_.block_spread(&lum, &chroma2, s.plane[0] + at, s.plane[1] + at, s.plane[2] + at,
                      s.stride[0]);
      b->spread_lum = static_cast<uint16_t>(lum);
      b->spread_chroma = static_cast<uint16_t>(chroma2);
      b->textured = !(lum <= 48 && Distance(chroma2) <= 20);
      for (int c = 0; c < 3; ++c) sums[c] += b->mean[c];
      // Strong needs more than textured does: a lum of 60 with a chroma2 of 100 makes the block
      // textured but keeps it off this list.
      if (b->textured && (lum > 84 || chroma2 > 420)) strong->push_back(b);
    }
}

qrtCBackgroundExtraction::Region* qrtCBackgroundExtraction::AppendRegion(
    std::vector<Region*>* list) {
  Region* r = new (std::nothrow) Region;
  if (!r) return nullptr;
  try {
    // The index is the position the region is about to take, so a block's label can be used
    // directly to index the list.
    r->index = static_cast<uint32_t>(list->size());
    list->push_back(r);
  } catch (const std::bad_alloc&) {
    delete r;
    return nullptr;
  }
  return r;
}

// Scans in raster order and starts a region at each block still unlabelled; the grow call then
// labels all it can reach, so every block ends in exactly one region. Labels must be kNone
// beforehand, as BlockStatisticsRows leaves them, because a labelled block is skipped.
qrtStatus qrtCBackgroundExtraction::SegmentRegions(uint32_t* candidates) {
  ClearRegions(&regions_);
  *candidates = 0;
  uint32_t largest = kNone, largest_count = 0;
  for (int row = 0; row < rows_; ++row)
    for (int col = 0; col < bpr_; ++col) {
      Block* b = BlockAt(row, col);
      if (b->label != kNone) continue;
      Region* r = AppendRegion(&regions_);
      if (!r) return ns_status::kBgExtractRegionNoMemory;
      b->label = r->index;
      if (b->textured) {
        r->kind = kBgKindTextured;
        GrowTexturedRegion(r, row, col);
        r->SetMean();
        // The spreads are the maxima over the region's blocks, so one strong block keeps the whole
        // region textured, while a region of weakly textured blocks becomes a candidate.
        if (r->spread_lum <= 84 && r->spread_chroma <= 420) r->kind = kBgKindCandidate;
      } else {
        r->kind = kBgKindCandidate;
        GrowFlatRegion(r, row, col);
        r->SetMean();
        // Only regions grown from flat blocks compete here, and a tie keeps the earlier one.
        // Without any flat block, bg_region_ ends as kNone.
        if (r->count > largest_count) largest = r->index, largest_count = r->count;
      }
      if (r->kind == kBgKindCandidate) {
        r->min_idx = qrtBgMinIndex(r->mean);
        r->max_idx = qrtBgMaxIndex(r->mean);
        ++*candidates;
      }
      for (int i = 0; i < 3; ++i) r->working[i] = r->mean[i];
    }
  bg_region_ = largest;
  return 0;
}

// Uses the run list as a work queue: each run is first widened along its row, then the rows above
// and below the widened run are searched, which appends new runs. Blocks are labelled when found,
// so none is queued twice and the loop ends. The caller has already labelled the seed.
void qrtCBackgroundExtraction::GrowFlatRegion(Region* r, int row, int col) {
  const Block* seed = BlockAt(row, col);
  r->count = 0;
  r->Add(seed->mean);
  for (int i = 0; i < 3; ++i) r->seed[i] = seed->mean[i];
  r->runs.assign(1, qrtBgRun(row, col, 1));
  // Indexes rather than iterates, since the scans append to runs and may reallocate it.
  for (size_t i = 0; i < r->runs.size(); ++i) {
    ExtendFlatRun(r, i);
    const int run_row = qrtBgRunRow(r->runs[i]);
    if (run_row > 0) ScanFlatNeighbourRow(r, i, -1);
    if (run_row < rows_ - 1) ScanFlatNeighbourRow(r, i, 1);
  }
}

void qrtCBackgroundExtraction::ExtendFlatRun(Region* r, size_t i) {
  const uint32_t run = r->runs[i];
  const int row = qrtBgRunRow(run);
  int left = qrtBgRunCol(run), right = left + qrtBgRunLen(run) - 1;
  // dir -1 grows to the left, +1 to the right; p is the run's end block, q the one beyond it.
  for (int dir = -1; dir <= 1; dir += 2) {
    int pc = dir < 0 ? left : right;
    const uint8_t p_bit = dir < 0 ? kBgBorderLeft : kBgBorderRight;
    const uint8_t q_bit = dir < 0 ? kBgBorderRight : kBgBorderLeft;
    for (int qc = pc + dir; qc >= 0 && qc < bpr_; qc += dir) {
      Block* p = BlockAt(row, pc);
      Block* q = BlockAt(row, qc);
      // Growth may not leave a mostly-background block for one that is not, though the reverse
      // step is allowed. The result therefore depends on which side the region started from.
      const bool blocked = p->mostly && !q->mostly;
      if (!blocked && q->textured) {
        p->border |= p_bit, q->border |= q_bit;
        break;
      }
      // The neighbour test allows slow gradients and the seed test limits their total drift: in a
      // row of 100, 107, 114, 121 grown from 100, 114 joins (14 from the seed) but 121 does not
      // (21).
      if (!blocked && q->label == kNone && BgFlatClose(q->mean, p->mean, 8) &&
          BgFlatClose(q->mean, r->seed, 16)) {
        q->label = r->index;
        r->Add(q->mean);
        pc = qc;
        continue;
      }
      // A flat block that is still unlabelled gets no border bit now. If another region takes it
      // later, that region finds p labelled and marks both sides then.
      if (q->textured || (q->label != kNone && q->label != r->index))
        p->border |= p_bit, q->border |= q_bit;
      break;
    }
    (dir < 0 ? left : right) = pc;
  }
  r->runs[i] = qrtBgRun(row, left, right - left + 1);
}

// Tests each block in the adjacent row against the run's block in the same column and queues every
// unbroken stretch of matches as a run. New runs are widened later, when the queue reaches them.
void qrtCBackgroundExtraction::ScanFlatNeighbourRow(Region* r, size_t i, int dir) {
  const uint32_t run = r->runs[i];
  const int row = qrtBgRunRow(run), first = qrtBgRunCol(run), len = qrtBgRunLen(run);
  const int nrow = row + dir;
  const uint8_t c_bit = dir < 0 ? kBgBorderTop : kBgBorderBottom;
  const uint8_t p_bit = dir < 0 ? kBgBorderBottom : kBgBorderTop;
  int s = first;
  for (int col = first; col < first + len; ++col) {
    Block* c = BlockAt(row, col);
    Block* p = BlockAt(nrow, col);
    bool match = false;
    if (!(c->mostly && !p->mostly) && !p->textured && p->label == kNone &&
        BgFlatClose(p->mean, c->mean, 8) && BgFlatClose(p->mean, r->seed, 16)) {
      p->label = r->index;
      r->Add(p->mean);
      match = true;
      if (col == first + len - 1) r->runs.push_back(qrtBgRun(nrow, s, col + 1 - s));
    }
    if (match) continue;
    if (p->textured || (p->label != kNone && p->label != r->index))
      c->border |= c_bit, p->border |= p_bit;
    // s is the start of the open stretch. For a run over columns 2 to 6 with a miss at 4, this
    // queues columns 2-3 and moves s to 5; the match at the last column then queues 5-6.
    if (col > s) r->runs.push_back(qrtBgRun(nrow, s, col - s));
    s = col + 1;
  }
}

// Joins textured blocks whatever their colour or mostly flag. The largest spreads are kept because
// SegmentRegions uses them to decide the region's kind.
void qrtCBackgroundExtraction::GrowTexturedRegion(Region* r, int row, int col) {
  const Block* seed = BlockAt(row, col);
  r->count = 0;
  r->Add(seed->mean);
  r->spread_lum = seed->spread_lum;
  r->spread_chroma = seed->spread_chroma;
  r->runs.assign(1, qrtBgRun(row, col, 1));
  auto absorb = [&](Block* b) {
    if (!b->textured || b->label != kNone) return false;
    b->label = r->index;
    r->Add(b->mean);
    if (b->spread_lum > r->spread_lum) r->spread_lum = b->spread_lum;
    if (b->spread_chroma > r->spread_chroma) r->spread_chroma = b->spread_chroma;
    return true;
  };
  for (size_t i = 0; i < r->runs.size(); ++i) {
    const uint32_t run = r->runs[i];
    const int rr = qrtBgRunRow(run);
    int left = qrtBgRunCol(run), right = left + qrtBgRunLen(run) - 1;
    while (left > 0 && absorb(BlockAt(rr, left - 1))) --left;
    while (right < bpr_ - 1 && absorb(BlockAt(rr, right + 1))) ++right;
    r->runs[i] = qrtBgRun(rr, left, right - left + 1);
    if (rr > 0) ScanTexturedNeighbourRow(r, i, -1);
    if (rr < rows_ - 1) ScanTexturedNeighbourRow(r, i, 1);
  }
}

void qrtCBackgroundExtraction::ScanTexturedNeighbourRow(Region* r, size_t i, int dir) {
  const uint32_t run = r->runs[i];
  const int nrow = qrtBgRunRow(run) + dir;
  const int first = qrtBgRunCol(run), len = qrtBgRunLen(run);
  // Diagonal neighbours join: one column beyond each end of the run.
  const int a = first > 0 ? first - 1 : first;
  // Clamped to the grid: a one-block run at column 3 of a 5-column grid searches columns 2 to 4,
  // but at column 4 only 3 to 4.
  const int b = first + len < bpr_ ? first + len : first + len - 1;
  int s = a;
  for (int col = a; col <= b; ++col) {
    Block* p = BlockAt(nrow, col);
    if (p->textured && p->label == kNone) {
      p->label = r->index;
      r->Add(p->mean);
      if (p->spread_lum > r->spread_lum) r->spread_lum = p->spread_lum;
      if (p->spread_chroma > r->spread_chroma) r->spread_chroma = p->spread_chroma;
      if (col == b) r->runs.push_back(qrtBgRun(nrow, s, col + 1 - s));
      continue;
    }
    if (col > s) r->runs.push_back(qrtBgRun(nrow, s, col - s));
    s = col + 1;
  }
}

// Divides the grid a second time, by the mostly flag alone. It writes mask_label and leaves label
// untouched, so the regions from SegmentRegions stay valid beside these.
qrtStatus qrtCBackgroundExtraction::BuildMaskRegions() {
  ClearRegions(&mask_regions_);
  for (Block& b : blocks_) b.mask_label = kNone;
  for (int row = 0; row < rows_; ++row)
    for (int col = 0; col < bpr_; ++col) {
      Block* b = BlockAt(row, col);
      if (b->mask_label != kNone) continue;
      Region* r = AppendRegion(&mask_regions_);
      if (!r) return ns_status::kBgExtractMaskNoMemory;
      b->mask_label = r->index;
      r->kind = b->mostly ? kBgKindBackground : kBgKindForeground;
      GrowMaskRegion(r, row, col);
      r->SetMean();
    }
  return 0;
}

// Joins blocks with the seed's flag, ignoring colour and texture, and only across shared edges:
// unlike textured growth, the row scan stays within the run's own columns.
void qrtCBackgroundExtraction::GrowMaskRegion(Region* r, int row, int col) {
  const int flag = BlockAt(row, col)->mostly;
  r->count = 0;
  r->Add(BlockAt(row, col)->mean);
  auto absorb = [&](Block* q) {
    if (q->mask_label != kNone || q->mostly != flag) return false;
    q->mask_label = r->index;
    r->Add(q->mean);
    return true;
  };
  r->runs.assign(1, qrtBgRun(row, col, 1));
  for (size_t i = 0; i < r->runs.size(); ++i) {
    // A copy, because the appends below may move the vector's storage.
    const uint32_t run = r->runs[i];
    const int rr = qrtBgRunRow(run);
    int left = qrtBgRunCol(run), right = left + qrtBgRunLen(run) - 1;
    while (left > 0 && absorb(BlockAt(rr, left - 1))) --left;
    while (right < bpr_ - 1 && absorb(BlockAt(rr, right + 1))) ++right;
    r->runs[i] = qrtBgRun(rr, left, right - left + 1);
    for (int dir = -1; dir <= 1; dir += 2) {
      const int nrow = rr + dir;
      if (nrow < 0 || nrow >= rows_) continue;
      int s = left;
      for (int c = left; c <= right; ++c) {
        if (absorb(BlockAt(nrow, c))) {
          if (c == right) r->runs.push_back(qrtBgRun(nrow, s, c + 1 - s));
          continue;
        }
        if (c > s) r->runs.push_back(qrtBgRun(nrow, s, c - s));
        s = c + 1;
      }
    }
  }
}

}  // namespace ns_vpp
