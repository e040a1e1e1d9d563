/*
 * Splits the first byte of a NAL unit into its three fields, then refuses what the decoder cannot
 * take.
 */
#include "codec/avc/nal/qrt_nal_hdr_parser.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

qrtStatus qrtCNalHdrParser::Parse(qrtCDecBitstream& bs) {
  forbidden_zero_bit = static_cast<int>(bs.Read(1));
  nal_ref_idc = static_cast<int>(bs.Read(2));
  nal_unit_type = static_cast<int>(bs.Read(5));
  // Comes first because fields read past the end mean nothing.
  if (bs.Overrun()) return ns_status::kNalHeaderPastEnd;
  if (forbidden_zero_bit) return ns_status::kNalForbiddenBit;
  const int t = nal_unit_type;
  if ((t == 5 || t == 7 || t == 8) && nal_ref_idc == 0) return ns_status::kNalRefIdcZero;
  if (!lenient && (t == 6 || t == 9) && nal_ref_idc != 0) return ns_status::kNalRefIdcNotZero;
  // Types 1 and 5 to 12 pass.
  if (t == 0 || (t >= 2 && t <= 4) || t > 12) return ns_status::kNalTypeUnsupported;
  return 0;
}

}  // namespace ns_avc
