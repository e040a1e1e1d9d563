// Redundancy search, table of contents and the whole-packet check: all parse packets on private
// decoder states.
#include <cstring>
#include <memory>
#include <span>

#include "silk/silk_dec_state.h"
#include "silk/silk_decoder.h"
#include "silk/silk_frame_params.h"
#include "silk/silk_span.h"

namespace {

enum : int32_t { kTermLast = 0, kTermMore = 1, kTermFec1 = 2, kTermFec2 = 3 };

// A state that has read nothing yet: no internal rate, no history.
std::unique_ptr<silk_dec_state> fresh_state(const uint8_t* payload, int32_t length) {
  auto s = std::make_unique<silk_dec_state>();
  std::memset(s.get(), 0, sizeof(silk_dec_state));
  silk_range_dec_init(&s->rc, payload, length);
  return s;
}

// Reads the frames of a stream up to the first frame that does not announce another one: the
// bytes behind that frame and its terminator, or -1 on a parsing problem.
int32_t bytes_behind_frames(const uint8_t* payload, int32_t length, int32_t* term) {
  auto s = fresh_state(payload, length);
  silk_dec_params p;
  int32_t pulses[kSilkMaxFrame];
  for (int frame = 0; frame < kSilkMaxFramesPerPacket; frame++) {
    std::memset(&p, 0, sizeof(p));
    silk_read_frame_params(s.get(), &p, pulses, 0);
    if (s->rc.error || s->bytes_left < 0) return -1;
    if (s->terminator == kTermMore && s->bytes_left > 0) {
      s->frames_decoded++;
      continue;
    }
    if (s->terminator == kTermMore) return -1;
    *term = s->terminator;
    return s->bytes_left;
  }
  return -1;
}

}  // namespace

namespace silk {

bool reads_whole(std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > SILK_MAX_PAYLOAD) return false;
  const uint8_t* p = payload.data();
  int32_t left = static_cast<int32_t>(payload.size());
  int32_t term = 0;
  left = bytes_behind_frames(p, left, &term);
  if (left < 0 || term == kTermMore) return false;
  // Terminator 2 announces the previous packet's copy and possibly the one before it behind it,
  // 3 the one before alone; each copy's last frame carries the last-frame terminator.
  int copies = term == kTermFec1 ? 2 : term == kTermFec2 ? 1 : 0;
  for (; copies > 0 && left > 0; copies--) {
    const uint8_t* copy = p + (payload.size() - static_cast<size_t>(left));
    left = bytes_behind_frames(copy, left, &term);
    if (left < 0 || term != kTermLast) return false;
  }
  return left == 0;
}

}  // namespace silk

extern "C" {

void silk_lbrr_search(const uint8_t* payload, int32_t length, int32_t lost_offset, uint8_t* out,
                      int32_t out_capacity, int16_t* out_length) {
  if (!out_length) return;
  *out_length = 0;
  if (lost_offset != 1 && lost_offset != 2) return;
  if (!payload || !out || length < 1 || length > SILK_MAX_PAYLOAD) return;

  // Terminator 2: the copy of the previous packet follows, possibly with the copy of the one
  // before behind it; terminator 3: only the copy of the packet two back follows.
  int32_t term = 0;
  const int32_t copy = bytes_behind_frames(payload, length, &term);
  if (copy < 0 || term < kTermFec1) return;
  if (term == kTermFec2) {
    if (lost_offset != 2 || copy > out_capacity) return;
    std::memcpy(out, payload + (length - copy), static_cast<size_t>(copy));
    *out_length = static_cast<int16_t>(copy);
    return;
  }
  if (lost_offset == 1) {
    if (copy > out_capacity) return;
    std::memcpy(out, payload + (length - copy), static_cast<size_t>(copy));
    *out_length = static_cast<int16_t>(copy);
    return;
  }
  // Offset 2 behind terminator 2: whatever follows all frames of the first copy, which must end
  // with the last-frame terminator.
  if (copy == 0) return;
  const uint8_t* first = payload + (length - copy);
  int32_t inner_term = 0;
  const int32_t b = bytes_behind_frames(first, copy, &inner_term);
  if (b <= 0 || inner_term != kTermLast || b > out_capacity) return;
  std::memcpy(out, first + (copy - b), static_cast<size_t>(b));
  *out_length = static_cast<int16_t>(b);
}

int32_t silk_dec_toc(const uint8_t* payload, int16_t length, silk_dec_toc_info* toc) {
  if (!toc) return SILK_DEC_FAILED;
  std::memset(toc, 0, sizeof(*toc));
  if (!payload || length < 1) {
    toc->corrupt = 1;
    return 0;
  }
  auto s = fresh_state(payload, length);
  silk_dec_params p;
  int32_t pulses[kSilkMaxFrame];
  int frames = 0;
  bool corrupt = false;
  for (;;) {
    std::memset(&p, 0, sizeof(p));
    silk_read_frame_params(s.get(), &p, pulses, 0);
    toc->vad_flags[frames] = s->vad_flag;
    toc->signal_types[frames] = p.signal_type;
    frames++;
    if (s->rc.error) {
      corrupt = true;
      break;
    }
    if (s->bytes_left > 0 && s->terminator == kTermMore) {
      if (frames == kSilkMaxFramesPerPacket) {  // a sixth frame
        corrupt = true;
        break;
      }
      s->frames_decoded++;
      continue;
    }
    break;
  }
  if (corrupt || s->terminator == kTermMore) {
    std::memset(toc, 0, sizeof(*toc));
    toc->corrupt = 1;
    return 0;
  }
  toc->frames = frames;
  toc->fs_khz = s->fs_khz;
  toc->fec_offset = s->terminator != kTermLast ? s->terminator - 1 : 0;
  return 0;
}

}  // extern "C"
