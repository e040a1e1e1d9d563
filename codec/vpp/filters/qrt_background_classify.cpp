// Background extraction: classification of the regions against the chosen background region,
// the tolerance statistics that feed the running model, and the choice of the background region
// of a frame by colour or by hue.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_background_extraction.h"
#include "codec/vpp/filters/qrt_background_records.h"

namespace ns_vpp {

namespace {

// Stands for the cost of a cluster when there is none to compare with. A region's own cost is
// always below it, so the region then becomes background.
constexpr int64_t kBgInfinite = INT64_MAX;

// Quarter of the squared length of a x b: each component halved (rounded) before squaring. In
// 64 bits: against a saturated key the squares reach 3.2e9.
int64_t BgHalfCrossSquare(const int64_t a[3], const int64_t b[3]) {
  const int64_t x[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                        a[0] * b[1] - a[1] * b[0]};
  int64_t w = 0;
  for (int64_t c : x) {
    // The shift rounds towards minus infinity after adding 1, so 3 gives 2 and -3 gives -1.
    const int64_t h = (c + 1) >> 1;
    w += h * h;
  }
  return w;
}

}  // namespace

// Measures each untextured region against the background region and derives the limits that
// BuildClusters and ClassifyRegions use. bg_region_ must be a valid index. The background region's
// own lum_diff and chroma are not written here.
void qrtCBackgroundExtraction::RegionStatistics() {
  const Region* bg = regions_[bg_region_];
  int64_t p = 0, lum_sum = 0, lum_w = 0, chroma_sum = 0, chroma_w = 0;
  for (Region* r : regions_) {
    if (r == bg || r->kind == kBgKindTextured) continue;
    const Diff d = DiffOf(r->mean, bg->mean);
    r->lum_diff = d.lum;
    r->chroma = d.chroma2;
    p = std::max<int64_t>(p, d.chroma2);
    // Only regions clearly off the background enter the averages, weighted by their count.
    // fg_lum_mean_ is therefore either 0, when no region qualifies, or at least 49.
    if (std::abs(d.lum) > 48) lum_sum += int64_t{r->count} * std::abs(d.lum), lum_w += r->count;
    if (d.chroma2 > 110) chroma_sum += int64_t{r->count} * Distance(d.chroma2), chroma_w += r->count;
  }
  fg_lum_mean_ = lum_w ? static_cast<int>((lum_sum + lum_w / 2) / lum_w) : 0;
  int h = chroma_w ? static_cast<int>((chroma_sum + chroma_w / 2) / chroma_w) : 0;
  lum_limit_ = 80;
  // The average chroma distance may not exceed half of the largest one, and the result is then
  // held within 20 to 50. An average of 60 with a largest distance of 90 gives 45; no distant
  // region at all gives 20.
  h = std::min(h, Distance(p) >> 1);
  chroma_limit_ = std::clamp(h, 20, 50);
}

// Adds a colour to the cheapest cluster within reach, or opens a new one. Means move as samples
// join, so the clusters depend on the order in which samples arrive.
qrtStatus qrtCBackgroundExtraction::AddClusterSample(const uint8_t c[3], uint32_t w) {
  Cluster* best = nullptr;
  int64_t best_cost = 0;
  for (Cluster* k : clusters_) {
    const Diff d = DiffOf(k->mean, c);
    if (d.chroma2 > 110 || std::abs(d.lum) > 48) continue;
    const int64_t cost = Cost(d);
    if (!best || cost < best_cost) best = k, best_cost = cost;
  }
  if (!best) {
    best = new (std::nothrow) Cluster;
    if (!best) return ns_status::kBgExtractClusterNoMemory;
    try {
      clusters_.push_back(best);
    } catch (const std::bad_alloc&) {
      // The cluster is not in the list yet, so nothing else would free it.
      delete best;
      return ns_status::kBgExtractClusterNoMemory;
    }
  }
  best->count += w;
  for (int i = 0; i < 3; ++i) {
    best->sums[i] += uint64_t{w} * c[i];
    // The mean is taken from the full sums each time, so rounding errors do not pile up.
    best->mean[i] = static_cast<uint8_t>((best->sums[i] + best->count / 2) / best->count);
  }
  return 0;
}

// Collects the colours that lie beyond the limits, first from the regions and then from single
// samples of the strong blocks. RegionStatistics must have run, since its limits and differences
// are read here. On a failure the clusters made so far stay in the list, and the next call frees
// them.
qrtStatus qrtCBackgroundExtraction::BuildClusters() {
  for (Cluster* c : clusters_) delete c;
  clusters_.clear();
  const Region* bg = regions_[bg_region_];
  const uint8_t* b = bg->mean;
  for (const Region* r : regions_) {
    if (r == bg || r->kind == kBgKindTextured) continue;
    // At this stage chroma is still a squared distance, so it goes through Distance before it
    // meets the limit.
    if (Distance(r->chroma) > chroma_limit_ || std::abs(r->lum_diff) > lum_limit_) {
      const qrtStatus st = AddClusterSample(r->mean, r->count);
      if (st) return st;
    }
  }
  const qrtPicture& s = *src_;
  // Offsets are x then y: the four corners of a 16 by 16 block and a point near its centre.
  static constexpr int kAt[5][2] = {{0, 0}, {0, 15}, {15, 0}, {15, 15}, {8, 8}};
  for (const Block* blk : strong_) {
    uint8_t px[5][3];
    Diff d[5];
    for (int n = 0; n < 5; ++n) {
      // One offset serves all three planes, so they must share the stride of the first. The
      // calculation is done in 64 bits.
      const int64_t at = (int64_t{s.crop_y} + 16 * blk->row + kAt[n][1]) * s.stride[0] + s.crop_x +
                         16 * blk->col + kAt[n][0];
      for (int c = 0; c < 3; ++c) px[n][c] = s.plane[c][at];
      d[n] = DiffOf(px[n], b);
    }
    // cp is the sample furthest from the background in chroma and lp the one furthest in
    // luminance. Each breaks ties by the other measure.
    int cp = 0, lp = 0;
    for (int n = 1; n < 5; ++n) {
      const int al = std::abs(d[n].lum);
      if (d[n].chroma2 > d[cp].chroma2 || (d[n].chroma2 == d[cp].chroma2 && al > std::abs(d[cp].lum)))
        cp = n;
      if (al > std::abs(d[lp].lum) || (al == std::abs(d[lp].lum) && d[n].chroma2 > d[lp].chroma2))
        lp = n;
    }
    if (Distance(d[cp].chroma2) > chroma_limit_ || std::abs(d[lp].lum) > lum_limit_) {
      // When two different samples stand out, the costlier one represents the block. It enters
      // with a weight of 1.
      const int pick = (cp != lp && Cost(d[cp]) < Cost(d[lp])) ? lp : cp;
      const qrtStatus st = AddClusterSample(px[pick], 1);
      if (st) return st;
    }
  }
  // Differences are taken only now, because the means keep moving until the last sample is in.
  for (Cluster* c : clusters_) {
    c->length2 = 0;
    for (int i = 0; i < 3; ++i) {
      c->diff[i] = static_cast<int16_t>(c->mean[i] - b[i]);
      c->length2 += int64_t{c->diff[i]} * c->diff[i];
    }
  }
  return 0;
}

// Finds clusters whose colour is a mixture of the background and another cluster. Such a cluster
// lies near the line from the background to the other one, and closer to the background.
// ClassifyRegions leaves these out when it looks for the nearest cluster.
void qrtCBackgroundExtraction::MarkBlendClusters() {
  for (size_t i = 0; i < clusters_.size(); ++i)
    for (size_t j = i + 1; j < clusters_.size(); ++j) {
      Cluster* ci = clusters_[i];
      Cluster* cj = clusters_[j];
      const int64_t di[3] = {ci->diff[0], ci->diff[1], ci->diff[2]};
      const int64_t dj[3] = {cj->diff[0], cj->diff[1], cj->diff[2]};
      const int64_t v = di[0] * dj[0] + di[1] * dj[1] + di[2] * dj[2];
      // A negative product means that the two clusters lie on opposite sides of the background, so
      // neither can be a mixture of the other.
      if (v < 0) continue;
      const int64_t w = BgHalfCrossSquare(di, dj);
      // A cluster on the background colour has no line to measure against.
      if (v < ci->length2 && ci->length2 > 0) {
        // This is a quarter of the squared distance from the line. With differences (100, 0, 0)
        // and (50, 6, 0), v is 5000, w is 90000 and a is 9, below 18, so the second cluster is a
        // blend. The limit corresponds to a distance of about 8.5.
        const int64_t a = (w + ci->length2 / 2) / ci->length2;
        if (a < cj->best_line) cj->best_line = a, cj->blend = a < 18;
      }
      if (v <= cj->length2 && cj->length2 > 0) {
        const int64_t a = (w + cj->length2 / 2) / cj->length2;
        if (a < ci->best_line) ci->best_line = a, ci->blend = a < 18;
      }
    }
}

// Lists for each untextured region the regions that touch it. markers_ must be all zero on entry;
// it serves as a "already listed" flag and is zero again on return. Textured regions get an empty
// list but can still appear in the lists of others.
void qrtCBackgroundExtraction::BuildAdjacency() {
  for (Region* r : regions_) {
    r->neighbours.clear();
    if (r->kind == kBgKindTextured) continue;
    for (uint32_t run : r->runs) {
      const int row = qrtBgRunRow(run), first = qrtBgRunCol(run), len = qrtBgRunLen(run);
      for (int col = first; col < first + len; ++col) {
        const Block* b = BlockAt(row, col);
        const struct {
          uint8_t bit;
          int dr, dc;
        } sides[4] = {{kBgBorderLeft, 0, -1}, {kBgBorderRight, 0, 1}, {kBgBorderTop, -1, 0},
                      {kBgBorderBottom, 1, 0}};
        for (const auto& sd : sides) {
          if (!(b->border & sd.bit)) continue;
          const int nr = row + sd.dr, nc = col + sd.dc;
          if (nr < 0 || nr >= rows_ || nc < 0 || nc >= bpr_) continue;
          const uint32_t label = BlockAt(nr, nc)->label;
          if (label == kNone || label >= regions_.size() || markers_[label]) continue;
          markers_[label] = 1;
          r->neighbours.push_back(regions_[label]);
        }
      }
    }
    // Only the flags set for this region are cleared, which is cheaper than wiping the whole array
    // for each one.
    for (Region* n : r->neighbours) markers_[n->index] = 0;
  }
}

// Recognises a region that is the key colour made darker or brighter until one channel ran into
// the end of its range. mi and ma must be different channels.
void qrtCBackgroundExtraction::DetectKeyShade(Region* q, int mi, int ma) {
  const uint8_t* b = regions_[bg_region_]->mean;
  const uint8_t* m = q->mean;
  // The three channel indices add up to 3, so this yields the remaining one.
  const int md = 3 - mi - ma;
  const int d_max = b[ma] - m[ma], d_min = b[mi] - m[mi], d_mid = b[md] - m[md];
  for (int i = 0; i < 3; ++i) q->shade_colour[i] = m[i];
  int g = 0;
  if (d_max > 48 && d_mid > 0 && d_min > 0) {
    // For a darker region the largest and middle channels must fall by about the same amount while
    // the smallest falls less, having reached the floor. Key values of 220, 200 and 40 against
    // 150, 131 and 20 give drops of 70, 69 and 20. Then g is 70, the shade test passes, and the
    // smallest channel of the shade colour becomes 0.
    if (std::abs(d_max - d_mid) < 10) {
      g = (d_mid + d_max + 1) >> 1;
      q->shade = b[mi] - d_max < 16 && g - d_min > 10;
      q->shade_colour[mi] = static_cast<int16_t>(std::max(b[mi] - g, 0));
    }
  } else if (-d_min > 48 && d_mid < 0 && d_max < 0) {
    // The mirrored case: all differences are negative, and the largest channel is the one stopped
    // near 255.
    if (std::abs(d_min - d_mid) < 10) {
      g = (d_mid + d_min + 1) >> 1;
      q->shade = b[ma] - d_min > 239 && d_max - g > 10;
      q->shade_colour[ma] = static_cast<int16_t>(std::min(b[ma] - g, 255));
    }
  }
  if (q->shade) {
    q->chroma = 110;
    // With a nonzero foreground mean this keeps the absolute difference below that mean, so
    // ClassifyRegions does not send the shade to the foreground on luminance alone but compares
    // costs.
    q->lum_diff = std::max(1 - fg_lum_mean_, std::min(g, fg_lum_mean_ - 1));
  }
}

// Looks outward from the foreground regions in f for neighbours that are mixtures of their colour
// and the background colour g. A neighbour recognised as a blend becomes a source in its turn.
// Only marked regions are considered.
void qrtCBackgroundExtraction::PropagateBlends(const uint8_t g[3], std::vector<Region*>* f) {
  const size_t k = f->size();
  // The size is read anew on each pass and s is a copied pointer, so regions appended below are
  // visited too, even if the vector has to move its storage.
  for (size_t idx = 0; idx < f->size(); ++idx) {
    Region* s = (*f)[idx];
    int64_t d[3];
    int64_t e = 0;
    for (int i = 0; i < 3; ++i) d[i] = s->working[i] - g[i], e += d[i] * d[i];
    if (e == 0) continue;  // no direction to project on
    for (Region* o : s->neighbours) {
      if ((o->kind != kBgKindBlend && o->kind != kBgKindCandidate) || !markers_[o->index]) continue;
      // A foreground source may claim any eligible neighbour, while a blend claims only those
      // whose recorded projection is below its own.
      if (!(s->kind == kBgKindForeground || o->projection < s->projection)) continue;
      const int64_t v[3] = {o->mean[0] - g[0], o->mean[1] - g[1], o->mean[2] - g[2]};
      const int64_t gd = (BgHalfCrossSquare(v, d) + e / 2) / e;
      if (gd > 18) continue;
      // The position along the line in 256ths: 0 is the background colour, 256 the source's
      // working colour and 128 the point halfway.
      const int64_t p = ((v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) * 256 + e / 2) / e;
      if (gd < o->line_distance || (gd == o->line_distance && p > o->projection)) {
        o->projection = static_cast<int>(std::clamp<int64_t>(p, INT32_MIN, INT32_MAX));
        o->line_distance = static_cast<int>(gd);
        // Positions outside 1 to 254 are recorded without changing the kind; ClassifyRegions
        // decides what they mean.
        if (p >= 1 && p <= 254) {
          if (o->kind == kBgKindCandidate) {
            o->kind = kBgKindBlend;
            f->push_back(o);
          }
          for (int i = 0; i < 3; ++i) {
            const int64_t num = (s->working[i] - g[i]) * 256;
            // p is at least 1 here, so the division is defined. Half of p is added with the sign
            // of the numerator, which rounds to the nearest value on both sides of zero.
            const int64_t q = (num >= 0 ? num + p / 2 : num - p / 2) / p;
            o->working[i] = static_cast<uint8_t>(std::clamp<int64_t>(g[i] + q, 0, 255));
          }
        }
      }
    }
  }
  // Appended blends are dropped again, so the caller gets back just the foreground regions it
  // collected.
  f->resize(k);
}

// Settles the clear regions first, then grows groups from each background region across its
// neighbours and decides the candidates met on the way. It reads the differences, limits, clusters
// and neighbour lists, so the methods that fill them must run before it. A candidate that no group
// reaches keeps its kind.
void qrtCBackgroundExtraction::ClassifyRegions() {
  Region* bg = regions_[bg_region_];
  const uint8_t* b = bg->mean;
  const int mi = bg->min_idx, ma = bg->max_idx, md = 3 - mi - ma;
  const bool saturated = b[ma] - b[mi] > 84;
  // Below 20 the tolerance is scaled by 1.25 and rounded, so 12 gives 15. The next line subtracts
  // the gap between the key's largest and middle channels and stops at zero.
  const int w = chroma_tol_ >= 20 ? 20 : (chroma_tol_ * 5 + 2) >> 2;
  const int hue_tol = std::clamp(w + b[md] - b[ma], 0, 255);
  for (Region* r : regions_) {
    if (r->kind == kBgKindTextured) continue;
    if (r == bg || (std::abs(r->lum_diff) <= 24 && r->chroma <= 30)) {
      r->kind = kBgKindBackground;
      continue;
    }
    bool near = true;
    // A second way into the background: every channel within 15 of its mean, even where the chroma
    // test above failed.
    for (int i = 0; i < 3; ++i) near = near && std::abs(r->mean[i] - b[i]) < 16;
    if (near)
      r->kind = kBgKindBackground;
    else if (Distance(r->chroma) > chroma_limit_ || std::abs(r->lum_diff) > lum_limit_)
      r->kind = kBgKindForeground;
  }
  // Nearest clusters by chroma and by luminance, blend clusters left out.
  auto nearest_cost = [&](const int16_t x[3]) {
    // The cluster nearest in chroma and the one nearest in luminance may differ, so both are
    // priced and the lower cost is returned.
    int64_t best_c = kBgInfinite, best_l = kBgInfinite;
    Diff dc{}, dl{};
    bool any = false;
    for (const Cluster* c : clusters_) {
      if (c->blend) continue;
      const Diff d = DiffOf(c->mean[0] - x[0], c->mean[1] - x[1], c->mean[2] - x[2]);
      if (!any) {
        dc = dl = d;
        any = true;
        continue;
      }
      if (d.chroma2 < dc.chroma2 || (d.chroma2 == dc.chroma2 && std::abs(d.lum) < std::abs(dc.lum)))
        dc = d;
      if (std::abs(d.lum) < std::abs(dl.lum) || (std::abs(d.lum) == std::abs(dl.lum) && d.chroma2 < dl.chroma2))
        dl = d;
    }
    if (any) best_c = Cost(dc), best_l = Cost(dl);
    return std::min(best_c, best_l);
  };
  uint64_t total = 0, sums[3] = {0, 0, 0};
  std::vector<Region*> a, f;
  for (Region* r : regions_) {
    if (r->kind != kBgKindBackground || markers_[r->index]) continue;
    a.assign(1, r);
    f.clear();
    markers_[r->index] = 1;
    uint64_t ct = 0, cs[3] = {0, 0, 0};
    // The list grows while it is walked, so the group spreads until no further neighbour
    // qualifies.
    for (size_t i = 0; i < a.size(); ++i) {
      Region* q = a[i];
      // Candidates carry the group onwards, but only background regions shape its mean colour.
      if (q->kind == kBgKindBackground) {
        ct += q->count;
        for (int c = 0; c < 3; ++c) cs[c] += q->sums[c];
      }
      for (Region* n : q->neighbours) {
        if (markers_[n->index]) continue;
        if (n->kind == kBgKindCandidate) {
          // A candidate is compared with the region it was reached from, not with the seed, so a
          // gradual change in brightness can be followed across many regions.
          const Diff d = DiffOf(n->mean, q->mean);
          if (std::abs(d.lum) > 48 || d.chroma2 > 110) continue;
          markers_[n->index] = 1;
          a.push_back(n);
        } else if (n->kind == kBgKindBackground) {
          markers_[n->index] = 1;
          a.push_back(n);
        } else if (n->kind == kBgKindForeground) {
          markers_[n->index] = 1;
          f.push_back(n);
        }
      }
    }
    uint8_t g[3];
    for (int c = 0; c < 3; ++c) g[c] = static_cast<uint8_t>(ct ? (cs[c] + ct / 2) / ct : 0);
    if (!f.empty()) {
      PropagateBlends(g, &f);
      // Foreground regions are unmarked so that another group can collect them too. Group members
      // stay marked, so each is handled once.
      for (Region* n : f) markers_[n->index] = 0;
    }
    for (Region* q : a) {
      if (q->line_distance <= 18 && q->kind == kBgKindCandidate) {
        // The blends have already changed kind, so candidates on the line lie beyond its ends.
        // Slightly behind the background counts as background, and 255 or more as foreground.
        // Anything below -16 is left to the cost test.
        if (q->projection >= -16 && q->projection <= 0)
          q->kind = kBgKindBackground;
        else if (q->projection >= 255)
          q->kind = kBgKindForeground;
      }
      if (q->kind == kBgKindCandidate) {
        int16_t x[3] = {q->mean[0], q->mean[1], q->mean[2]};
        // Shades are looked for only under a strongly coloured key, and only when the region has
        // the same smallest and largest channels as the key.
        if (saturated && q->chroma >= 31 && q->chroma <= 1640 && q->min_idx == mi &&
            q->max_idx == ma) {
          DetectKeyShade(q, mi, ma);
          if (q->shade)
            for (int c = 0; c < 3; ++c) x[c] = q->shade_colour[c];
        }
        // Read after the shade test, which may have replaced lum_diff and chroma.
        const int l = std::abs(q->lum_diff);
        if (l > fg_lum_mean_) {
          q->kind = kBgKindForeground;
        } else if (hue_mode_ &&
                   static_cast<uint8_t>(q->mean[q->max_idx] - q->mean[ma]) > hue_tol &&
                   q->max_idx != key_max_) {
          q->kind = kBgKindForeground;
        } else {
          // Luminance squared plus 16 times the squared chroma distance: a difference of 10 with a
          // chroma of 50 costs 900. A tie with the nearest cluster goes to the foreground.
          const int64_t own = int64_t{l} * l + 16 * int64_t{q->chroma};
          q->kind = own < nearest_cost(x) ? kBgKindBackground : kBgKindForeground;
        }
      }
      if (q->kind == kBgKindBackground) {
        total += q->count;
        for (int c = 0; c < 3; ++c) sums[c] += q->sums[c];
      }
    }
  }
  std::fill(markers_.begin(), markers_.end(), 0);
  SetBackgroundFromTotals(total, sums);
}

// Takes background regions at the far end of the distance histograms out of the background, then
// recomputes its colour from what remains.
void qrtCBackgroundExtraction::RemoveOutliers() {
  std::fill(hist_chroma_.begin(), hist_chroma_.end(), 0);
  std::fill(hist_lum_.begin(), hist_lum_.end(), 0);
  int d_max = 0, l_max = 0;
  for (Region* r : regions_) {
    if (r->kind != kBgKindBackground) continue;
    const Diff d = DiffOf(r->mean, bg_colour_);
    const int l = std::abs(d.lum), dist = Distance(d.chroma2);
    hist_lum_[l] += r->count;
    hist_chroma_[dist] += r->count;
    r->lum_diff = l;
    // From here on chroma holds the distance itself and lum_diff an absolute value, unlike the
    // square and signed difference that RegionStatistics stores.
    r->chroma = dist;
    d_max = std::max(d_max, dist);
    l_max = std::max(l_max, l);
  }
  const Region* bg = regions_[bg_region_];
  // Walks down from the largest distance and stops at the first bin that holds more than 16 and
  // brings the running sum above 32. With 10, 20 and 17 in bins 40, 39 and 38 it returns 38, so
  // the two upper bins are cut. If no bin qualifies it returns the lower bound t.
  auto cut_off = [](const std::vector<uint32_t>& h, int top, int t) {
    uint64_t s = 0;
    for (int i = top; i > t; --i) {
      s += h[i];
      if (h[i] > 16 && s > 32) return i;
    }
    return t;
  };
  // The lower bound includes the background region's own distance, so that region is never cut
  // itself.
  const int chroma_cut = cut_off(hist_chroma_, d_max, std::max(bg->chroma, 10));
  const int lum_cut = cut_off(hist_lum_, l_max, std::max(bg->lum_diff, 24));
  for (Region* r : regions_) {
    if (r->kind != kBgKindBackground) continue;
    if (r->lum_diff > lum_cut || r->chroma > chroma_cut) {
      r->kind = kBgKindTextured;
      // The totals are unsigned, so each subtraction is capped to keep it from wrapping round.
      bg_weight_ -= std::min<uint64_t>(bg_weight_, r->count);
      for (int c = 0; c < 3; ++c) bg_sums_[c] -= std::min(bg_sums_[c], r->sums[c]);
    }
  }
  const uint64_t sums[3] = {bg_sums_[0], bg_sums_[1], bg_sums_[2]};
  SetBackgroundFromTotals(bg_weight_, sums);
}

// Measures the spread of the background block by block, since a region's mean would hide its
// extremes.
void qrtCBackgroundExtraction::ToleranceStatistics() {
  int c_max = 0, hi = static_cast<int>(0xC0000000), lo = 0x40000000;
  for (const Block& b : blocks_) {
    if (b.label >= regions_.size() || regions_[b.label]->kind != kBgKindBackground) continue;
    const Diff d = DiffOf(b.mean, bg_colour_);
    c_max = std::max(c_max, d.chroma2);
    hi = std::max(hi, d.lum);
    lo = std::min(lo, d.lum);
  }
  if (hi < lo) hi = lo = 0;  // no background block
  // A margin of 4 is added to the distance before it is squared again: a distance of 6 gives 100.
  const int64_t c = Distance(c_max) + 4;
  frame_chroma_input_ = c * c;
  frame_lum_high_ = hi;
  frame_lum_low_ = lo;
}

qrtCBackgroundExtraction::Hue qrtCBackgroundExtraction::HueAngle(const uint8_t x[3]) const {
  const int d[3] = {x[0], x[1], x[2]};
  const int s = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  Hue h{};
  h.half = sqrt_table_[std::min((s + 2) >> 2, 65535)];
  int largest = d[0] < d[1] ? 1 : 0;
  if (d[largest] < d[2]) largest = 2;
  int smallest = d[0] < d[1] ? 0 : 1;
  if (d[2] < d[smallest]) smallest = 2;
  const int mid = 3 - largest - smallest;
  // For a grey colour the largest and smallest channels are equal. Then e makes the divisor 1 and
  // moves the hue to 720, far from the 0 to 360 of real hues, so it cannot match one.
  const int e = d[smallest] >= d[largest] ? 1 : 0;
  const int c = d[largest] - d[smallest] + e;
  int t = d[mid] - d[smallest];
  if (mid != (largest + 1) % 3) t = -t;
  // Each largest channel owns a range of 120 centred on 60, 180 or 300, and the middle channel
  // shifts the hue within it. For (200, 100, 50) the shift is 20 and the hue 80.
  h.hue = 60 + 120 * largest + (60 * t + (c >> 1)) / c + 660 * e;
  const double l = d[0] + d[1] + d[2];
  // The cosine of the angle between the colour and the grey axis, clamped because rounding could
  // push it past 1. Black has no direction; the added 1 avoids dividing by zero and gives it 90
  // degrees.
  const double ratio = std::clamp(l / std::sqrt(3.0 * s + (s == 0 ? 1 : 0)), -1.0, 1.0);
  h.angle = static_cast<int>(std::acos(ratio) * 180 / 3.1415926);
  return h;
}

// Compares the regions with three reference colours, gathers a weight and a best region for each
// reference, and returns the best region of the winning reference, or kNone if none is convincing.
uint32_t qrtCBackgroundExtraction::SelectBackgroundRegion() const {
  const uint8_t* refs[3] = {target_colour_, run_bg_colour_, key_colour_};
  Hue rh[3];
  for (int k = 0; k < 3; ++k) rh[k] = HueAngle(refs[k]);
  // The wider of the tolerance and the band applies on each side; only the hue mode uses these
  // two.
  const int64_t high = std::max(tol_high_, band_high_), low = std::min(tol_low_, band_low_);
  uint64_t weight[3] = {0, 0, 0};
  int64_t best_score[3] = {0x40000000, 0x40000000, 0x40000000};
  uint32_t best_index[3] = {kNone, kNone, kNone};
  int selected = -1;
  if (hue_mode_) {
    Hue cand[3] = {};
    for (const Region* r : regions_) {
      if (r->count <= 4 || r->max_idx != key_max_ || r->kind == kBgKindTextured) continue;
      const Hue h = HueAngle(r->mean);
      // Colours this close to grey have no dependable hue.
      if (h.angle <= 3) continue;
      for (int k = 0; k < 3; ++k) {
        const int l = DiffOf(r->mean, refs[k]).lum;
        const int dh = std::abs(h.hue - rh[k].hue), da = std::abs(h.angle - rh[k].angle),
                  ds = std::abs(h.half - rh[k].half);
        if (dh < 45 && da < 12 && low - 8 < l && l < high + 8) {
          weight[k] += r->count;
          const int score = 4 * dh + 8 * da + ds;
          if (score < best_score[k]) best_score[k] = score, best_index[k] = r->index, cand[k] = h;
        }
      }
    }
    int64_t best_total = 0x40000000;
    for (int k = 0; k < 3; ++k) {
      if (!weight[k]) continue;
      int64_t total = 0;
      // Each reference's candidate is measured against all three references, so the one that
      // agrees best with all of them wins. On a tie the earlier reference is kept.
      for (int j = 0; j < 3; ++j)
        total += 4 * std::abs(cand[k].hue - rh[j].hue) + 8 * std::abs(cand[k].angle - rh[j].angle) +
                 std::abs(cand[k].half - rh[j].half);
      if (total < best_total) best_total = total, selected = k;
    }
  } else {
    uint64_t q[3] = {0, 0, 0};
    for (const Region* r : regions_) {
      if (r->count <= 4 || r->kind == kBgKindTextured) continue;
      for (int k = 0; k < 3; ++k) {
        const Diff d = DiffOf(r->mean, refs[k]);
        if (Distance(d.chroma2) > chroma_tol_ + 4 || d.lum < tol_low_ - 8 || d.lum > tol_high_ + 8)
          continue;
        weight[k] += r->count;
        const int64_t c = Cost(d);
        // The cost reaches 16 x 65,535 + 65,025: clamp the index to the table.
        q[k] += uint64_t{r->count} * sqrt_table_[std::min<int64_t>((c + 8) >> 4, 65535)];
        if (c < best_score[k]) best_score[k] = c, best_index[k] = r->index;
      }
    }
    uint64_t best_avg = 0x40000000;
    for (int k = 0; k < 3; ++k) {
      if (!weight[k]) continue;
      // The average cost root over all matching regions, weighted by count, so a reference wins by
      // how well its regions fit, not by how many there are.
      const uint64_t avg = (q[k] + weight[k] / 2) / weight[k];
      if (avg < best_avg) best_avg = avg, selected = k;
    }
  }
  if (selected < 0) return kNone;
  // The weight must exceed the number of block rows: with 45 rows a total of 45 is refused and 46
  // accepted.
  return weight[selected] > static_cast<uint64_t>(rows_) ? best_index[selected] : kNone;
}

// Finds the nearest brighter and nearest darker foreground region of about the background's hue,
// and keeps their distances as the band that SelectBackgroundRegion reads. An invalid background
// index leaves the old band in place.
void qrtCBackgroundExtraction::UpdateLumBand() {
  if (bg_region_ >= regions_.size()) return;
  const Region* bg = regions_[bg_region_];
  const Hue hb = HueAngle(bg->mean);
  // If no such region turns up on one side, the extreme value stays and the hue mode has
  // practically no luminance limit there.
  int up = 0x40000000, down = static_cast<int>(0xC0000000);
  for (const Region* r : regions_) {
    if (r->max_idx != bg->max_idx || r->kind != kBgKindForeground) continue;
    const Hue h = HueAngle(r->mean);
    if (std::abs(h.hue - hb.hue) >= 45 || std::abs(h.angle - hb.angle) >= 12) continue;
    // A quarter of the difference between the channel sums, rounded: sums of 460 and 400 give 15.
    // A result of 0 moves neither limit.
    const int e = ((r->mean[0] + r->mean[1] + r->mean[2]) - (bg->mean[0] + bg->mean[1] + bg->mean[2]) + 2) >> 2;
    if (e > 0) up = std::min(up, e);
    if (e < 0) down = std::max(down, e);
  }
  band_high_ = up;
  band_low_ = down;
}

}  // namespace ns_vpp
