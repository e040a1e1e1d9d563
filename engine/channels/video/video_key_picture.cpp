#include "engine/channels/video/video_key_picture.h"

namespace Morvia {
namespace {

// Big-endian bit reader over a bounded buffer; reads past the end give false.
class Bits {
 public:
  Bits(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool Read(unsigned count, uint32_t* out) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i, ++position_) {
      if (position_ / 8 >= length_) return false;
      v = v << 1 | ((data_[position_ / 8] >> (7 - position_ % 8)) & 1);
    }
    *out = v;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
};

}  // namespace

bool IsH263IntraPicture(const uint8_t* data, size_t length) {
  Bits b(data, length);
  uint32_t psc = 0, tr = 0, ptype = 0;
  // PSC (22 bits), TR (8), PTYPE bits 1-8: marker 1, 0, split screen, camera, freeze, format.
  if (!b.Read(22, &psc) || psc != 0x20 || !b.Read(8, &tr) || !b.Read(8, &ptype)) return false;
  if ((ptype & 0xC0) != 0x80) return false;
  const uint32_t format = ptype & 7;
  if (format == 0) return false;
  uint32_t v = 0;
  if (format != 7) return b.Read(1, &v) && v == 0;  // PTYPE bit 9: 0 is INTRA
  // PLUSPTYPE: UFEP, the optional part when UFEP is 1, then MPPTYPE starting with its type.
  uint32_t ufep = 0;
  if (!b.Read(3, &ufep)) return false;
  if (ufep == 1 && !b.Read(18, &v)) return false;
  if (ufep > 1) return false;
  return b.Read(3, &v) && v == 0;  // picture type 000 is I
}

bool IsKeyPicture(VideoKeyPictureCodec codec, const std::vector<CSimpleBuffer*>& buffers) {
  for (const CSimpleBuffer* b : buffers) {
    if (!b || b->UsedLength() == 0) continue;
    if (codec == kKeyPictureH264) {
      if ((b->Data()[0] & 0x1F) == 5) return true;
    } else if (IsH263IntraPicture(b->Data(), b->UsedLength())) {
      return true;
    }
  }
  return false;
}

bool StartsPicture(VideoKeyPictureCodec codec, const std::vector<CSimpleBuffer*>& buffers) {
  if (buffers.empty() || !buffers[0] || buffers[0]->UsedLength() == 0) return false;
  if (codec == kKeyPictureH263) return true;
  const uint8_t* nal = buffers[0]->Data();
  const int type = nal[0] & 0x1F;
  if (type == 6 || type == 7 || type == 8 || type == 9) return true;
  // first_mb_in_slice is ue(v): a leading 1 bit codes 0.
  return (type == 1 || type == 5) && buffers[0]->UsedLength() > 1 && (nal[1] & 0x80) != 0;
}

}  // namespace Morvia
