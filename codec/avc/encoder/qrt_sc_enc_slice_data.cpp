/*
 * Passes a picture's region classes and scroll vectors to the macroblock coder and keeps the
 * caller's pointers without copying, so they must be set again before the slices of a new picture.
 */
#include "codec/avc/encoder/qrt_sc_enc_slice_data.h"

#include <new>

namespace ns_avc {

std::unique_ptr<qrtCEncSliceData> qrtCScEncSliceData::Create(
    std::unique_ptr<qrtIEncMbCoder> coder) {
  if (!coder) return nullptr;
  return std::unique_ptr<qrtCEncSliceData>(new (std::nothrow) qrtCScEncSliceData(std::move(coder)));
}

void qrtCScEncSliceData::SetScreenMaps(const uint8_t* region_class, const int16_t* scroll_mv) {
  region_class_ = region_class;
  scroll_mv_ = scroll_mv;
  Coder()->SetScreenMaps(region_class, scroll_mv);
}

}  // namespace ns_avc
