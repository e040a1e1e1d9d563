/*
 * Carries macroblock kinds, vectors and QPs of a decoded picture over to the macroblock grid of a
 * second picture that may differ in size or rotation. A helper object owns either the export or
 * the import side, allocated by SetState(1) and sized by SetMbCount. For each picture the free
 * functions run in a fixed order: qrtVidHelperUpdateSource sets intra and refresh,
 * qrtVidHelperDecideMode derives scale, letterbox and mode from them, and qrtVidHelperConvert
 * fills records and hints. The import reads the export through a plain pointer, so the export has
 * to outlive its use.
 */
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/base/qrt_status_codes.h"

#include <algorithm>
#include <new>

namespace ns_avc {
namespace {

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Source macroblock index of (c, r) for each rotation on a w x h source grid.
int RotatedIndex(int rotation, int c, int r, int w, int h) {
  auto cx = [&](int v) { return Clamp(v, 0, w - 1); };
  auto cy = [&](int v) { return Clamp(v, 0, h - 1); };
  switch (rotation & 3) {
    case 1:
      // On an 80 x 45 source, target (0, 0) reads column 0 of row 44, index 3520. The clamps keep
      // positions beyond the grid on its edge.
      return cx(r) + w * cy(h - c - 1);
    case 2:
      return cx(w - c - 1) + w * cy(h - r - 1);
    case 3:
      return cx(w - r - 1) + w * cy(c);
    default:
      return cx(c) + w * cy(r);
  }
}

void SourceSize(const qrtTrcExport& ex, int* w, int* h) {
  // A quarter turn exchanges width and height, so the fit below compares the picture as it will be
  // shown.
  const bool swap = ex.rotation == 1 || ex.rotation == 3;
  *w = swap ? ex.visible_height : ex.visible_width;
  *h = swap ? ex.visible_width : ex.visible_height;
}

void Geometry(qrtTrcImport* im) {
  int w, h;
  SourceSize(*im->source, &w, &h);
  const int W = im->width, H = im->height;
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) {
    // Without usable sizes the scale falls back to 1:1, which also avoids dividing by zero further
    // down.
    im->scale = 256;
    im->scaled_width = W;
    im->scaled_height = H;
  } else if (im->source->visible_width == W && im->source->visible_height == H) {
    im->scale = 256;
    im->scaled_width = W;
    im->scaled_height = H;
  } else if (static_cast<int64_t>(w) * H < static_cast<int64_t>(W) * h) {
    // The source is narrower than the target, so the height fills it and bars go left and right.
    // 640x480 into 1280x720 gives scale 122880 / 720 = 170, a scaled width of 963 made even as
    // 964, and letterbox_x 158.
    im->scaled_height = H;
    im->scale = std::max(1, h * 256 / H);  // a source under 1/256 of the target
    im->scaled_width = ((w * 256 / im->scale) + 1) & ~1;
  } else {
    im->scaled_width = W;
    im->scale = std::max(1, w * 256 / W);
    im->scaled_height = ((h * 256 / im->scale) + 1) & ~1;
  }
  im->letterbox_x = ((W - im->scaled_width) / 2 + 1) & ~1;
  im->letterbox_y = ((H - im->scaled_height) / 2 + 1) & ~1;
}

}  // namespace

qrtCTrcVidHelper* qrtCTrcVidHelper::Create(int mode, qrtStatus* status) {
  auto* h = new (std::nothrow) qrtCTrcVidHelper(mode);
  if (status) *status = h ? 0 : ns_status::kTrcNoMemory;
  return h;
}

qrtStatus qrtCTrcVidHelper::SetState(int state) {
  if (state > 3 || state < 0) return ns_status::kTrcStateRange;
  if (state >= 2) return ns_status::kTrcStateUnsupported;
  state_ = state;
  // Frees both sides, so pointers obtained from Export() or Import() end here.
  if (state == 0) {
    export_.reset();
    import_.reset();
    return 0;
  }
  if (mode_ == 1) {
    // An existing import is kept, and with it the remembered picture id and rotation. The export
    // below is replaced by an empty one each time and needs SetMbCount again.
    if (!import_) import_.reset(new (std::nothrow) qrtTrcImport());
    return import_ ? 0 : ns_status::kTrcImportNoMemory;
  }
  export_.reset(new (std::nothrow) qrtTrcExport());
  return export_ ? 0 : ns_status::kTrcExportNoMemory;
}

qrtStatus qrtCTrcVidHelper::SetMbCount(int n) {
  if (mode_ == 0) {
    if (!export_) return ns_status::kTrcNoExport;
    export_->mb_count = n;
    // Storage only grows: after 3600 and then 920 macroblocks, mbs still has 3600 entries while
    // mb_count says 920.
    if (n > static_cast<int>(export_->mbs.size())) {
      export_->ref_list.assign(144, 0);
      export_->mbs.resize(static_cast<size_t>(n));
    }
    return 0;
  }
  if (!import_) return ns_status::kTrcNoImport;
  import_->mb_count = n;
  if (n > static_cast<int>(import_->mbs.size())) {
    import_->mbs.resize(static_cast<size_t>(n));
    import_->hints.resize(static_cast<size_t>(n));
  }
  return 0;
}

void qrtVidHelperUpdateSource(qrtTrcImport* im) {
  const qrtTrcExport& ex = *im->source;
  im->intra = (ex.picture_kind & 3) == 2;
  if (im->intra) {
    im->refresh = 2;
  } else {
    // A repeated picture id or a changed rotation makes the motion unusable. remembered_id starts
    // at -1, which no 16-bit id equals, so a first picture is not taken for a repeat.
    im->refresh = (ex.picture_id == im->remembered_id || ex.rotation != im->last_rotation) ? 2 : 0;
  }
  im->last_rotation = ex.rotation;
  // Remembered on every call: a picture handed again is then recognised as a repeat.
  im->remembered_id = ex.picture_id;
}

void qrtVidHelperDecideMode(qrtTrcImport* im) {
  Geometry(im);
  const qrtTrcExport& ex = *im->source;
  // The geometry is already computed at this point because Convert still runs in mode 2 and writes
  // QPs.
  if (!im->intra && im->refresh == 2) {
    im->mode = 2;
    return;
  }
  const bool plain = ex.visible_x == 0 && ex.visible_y == 0 && ex.rotation == 0 &&
                     im->crop_x == 0 && im->crop_y == 0;
  // Cross products compare the aspect exactly, without division: 1280 x 360 equals 720 x 640.
  const bool same_aspect = static_cast<int64_t>(ex.visible_width) * im->height ==
                           static_cast<int64_t>(ex.visible_height) * im->width;
  im->mode =
      (plain && same_aspect && (im->scale == 64 || im->scale == 128 || im->scale == 256)) ? 0 : 1;
}

void qrtVidHelperConvert(qrtTrcImport* im) {
  const qrtTrcExport& ex = *im->source;
  const int tw = im->target_mb_width, th = im->target_mb_height;
  const int sw = ex.mb_width, sh = ex.mb_height;
  // These checks keep the indexing below in range, so a mismatch leaves the old records and hints
  // untouched. SetMbCount grows hints together with mbs, which is why only mbs is measured.
  if (tw <= 0 || th <= 0 || sw <= 0 || sh <= 0 || static_cast<int>(im->mbs.size()) < tw * th ||
      static_cast<int>(ex.mbs.size()) < sw * sh)
    return;
  const bool untrusted = im->refresh == 2 && !im->intra;
  // Every hint goes back to 768, 768, so branches that write only QPs leave no motion from an
  // earlier picture.
  for (auto& h : im->hints) h = qrtTrcHint();
  auto source = [&](int c, int r) -> const qrtTrcMbRecord& {
    return ex.mbs[static_cast<size_t>(Clamp(c, 0, sw - 1) + sw * Clamp(r, 0, sh - 1))];
  };
  if (im->mode == 0 && tw * th == sw * sh && ex.rotation == 0) {
    for (int i = 0; i < th; ++i)
      for (int j = 0; j < tw; ++j) {
        qrtTrcMbRecord& t = im->mbs[static_cast<size_t>(i * tw + j)];
        t = source(j * im->scale / 256, i * im->scale / 256);
        if (untrusted) t.qp = 24;
        qrtTrcHint& h = im->hints[static_cast<size_t>(i * tw + j)];
        h.mask[0] = 0;
        h.mask[1] = static_cast<uint16_t>(1u << (t.kind & 15));
        h.mv[0] = t.mv[0][0];
        h.mv[1] = t.mv[0][1];
        h.flags[0] = 1;
        h.direct = 1;
      }
    return;
  }
  if (im->mode == 0 && (im->scale == 128 || im->scale == 64)) {
    // The target is f times as large each way, so f x f target macroblocks share one source
    // macroblock.
    const int f = im->scale == 128 ? 2 : 4;
    for (int i = 0; i < th; ++i)
      for (int j = 0; j < tw; ++j) {
        const qrtTrcMbRecord& s = source(j / f, i / f);
        qrtTrcMbRecord& t = im->mbs[static_cast<size_t>(i * tw + j)];
        qrtTrcHint& h = im->hints[static_cast<size_t>(i * tw + j)];
        if (im->intra) {
          t.qp = s.qp;
          continue;
        }
        t = s;
        // Kinds above 5 are intra: the record is copied, but the hint stays empty.
        if (s.kind > 5) continue;
        h.mask[0] = s.kind == 5 ? 0 : 32;
        h.mask[1] = s.kind == 5 ? 32 : 33;
        // The 4x4 block of the source macroblock that this target macroblock covers.
        const int bx = f == 2 ? (j % 2) * 2 : j % 4, by = f == 2 ? (i % 2) * 2 : i % 4;
        // With f = 4, target (5, 2) lies in source (1, 0) at bx 1, by 2, block 9. Its vector is
        // multiplied by 4 to span the same motion in the larger picture.
        const int16_t* v = s.mv[4 * by + bx];
        t.mv[0][0] = h.mv[0] = h.candidate[0][0] = static_cast<int16_t>(v[0] * f);
        t.mv[0][1] = h.mv[1] = h.candidate[0][1] = static_cast<int16_t>(v[1] * f);
        h.candidates = 1;
        h.flags[0] = 1;
      }
    return;
  }
  if (im->scale == 512) {
    for (int i = 0; i < th; ++i)
      for (int j = 0; j < tw; ++j) {
        qrtTrcMbRecord& t = im->mbs[static_cast<size_t>(i * tw + j)];
        if (untrusted) {
          t.qp = 24;
          continue;
        }
        const int first = RotatedIndex(ex.rotation, 2 * j, 2 * i, sw, sh);
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
          const int c = 2 * j + (k & 1), r = 2 * i + (k >> 1);
          // A position past the grid counts the first macroblock again, so the sum has four terms.
          // With 45 source rows, target row 22 would need rows 44 and 45.
          const int idx = (c < sw && r < sh) ? RotatedIndex(ex.rotation, c, r, sw, sh) : first;
          sum += ex.mbs[static_cast<size_t>(idx)].qp;
        }
        // Rounded mean: QPs 20, 21, 24 and 25 add up to 90, and 92 >> 2 is 23.
        t.qp = static_cast<int8_t>(std::min((sum + 2) >> 2, 51));
      }
    return;
  }
  // QP only, through the position mapping.
  for (int i = 0; i < th; ++i)
    for (int j = 0; j < tw; ++j) {
      qrtTrcMbRecord& t = im->mbs[static_cast<size_t>(i * tw + j)];
      if (untrusted || im->scale <= 0) {
        t.qp = 24;
        continue;
      }
      // Takes the centre of the target macroblock, less the bar; centres inside a bar clamp to the
      // nearest picture edge.
      const int x = Clamp(16 * j - im->letterbox_x + 8, 0, im->scaled_width - 1);
      const int y = Clamp(16 * i - im->letterbox_y + 8, 0, im->scaled_height - 1);
      // 4096 is 256 for the scale times 16 samples per macroblock. For 1280x720 in 1280x1024,
      // target row 20 gives y = 320 - 152 + 8 = 176 and source row 11.
      const int c = x * im->scale / 4096, r = y * im->scale / 4096;
      t.qp = ex.mbs[static_cast<size_t>(RotatedIndex(ex.rotation, c, r, sw, sh))].qp;
    }
}

}  // namespace ns_avc
