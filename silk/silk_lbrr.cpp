// Redundancy search and table of contents: both parse packets on private decoder states.
#include <cstring>
#include <memory>

#include "silk/silk_dec_state.h"
#include "silk/silk_decoder.h"
#include "silk/silk_frame_params.h"

namespace {

enum : int32_t { kTermLast = 0, kTermMore = 1, kTermFec1 = 2 };

// A state that has read nothing yet: no internal rate, no history.
std::unique_ptr<silk_dec_state> fresh_state(const uint8_t* payload, int32_t length) {
  auto s = std::make_unique<silk_dec_state>();
  std::memset(s.get(), 0, sizeof(silk_dec_state));
  silk_range_dec_init(&s->rc, payload, length);
  return s;
}

}  // namespace

extern "C" {

void silk_lbrr_search(const uint8_t* payload, int32_t length, int32_t lost_offset, uint8_t* out,
                      int32_t out_capacity, int16_t* out_length) {
  if (!out_length) return;
  *out_length = 0;
  if (lost_offset != 1 && lost_offset != 2) return;
  if (!payload || !out || length < 1 || length > SILK_MAX_PAYLOAD) return;

  auto s = fresh_state(payload, length);
  silk_dec_params p;
  int32_t pulses[kSilkMaxFrame];
  int32_t copy = -1;
  for (int frame = 0; frame < kSilkMaxFramesPerPacket; frame++) {
    std::memset(&p, 0, sizeof(p));
    silk_read_frame_params(s.get(), &p, pulses, 0);
    if (s->rc.error) return;
    if (s->terminator >= kTermFec1 && s->bytes_left >= 0) {
      copy = s->bytes_left;
      break;
    }
    if (s->terminator == kTermMore && s->bytes_left > 0) {
      s->frames_decoded++;
      continue;
    }
    return;
  }
  if (copy < 0 || copy > out_capacity) return;
  std::memcpy(out, payload + (length - copy), static_cast<size_t>(copy));
  if (lost_offset == 1 || copy == 0) {
    *out_length = static_cast<int16_t>(copy);
    return;
  }

  // Offset 2: the second copy sits behind the first copy's first frame.
  auto inner = fresh_state(out, copy);
  std::memset(&p, 0, sizeof(p));
  silk_read_frame_params(inner.get(), &p, pulses, 0);
  if (inner->rc.error) return;
  if (inner->terminator != kTermLast || inner->bytes_left < 0) {
    *out_length = static_cast<int16_t>(copy);
    return;
  }
  const int32_t b = inner->bytes_left;
  std::memmove(out, out + (copy - b), static_cast<size_t>(b));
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
