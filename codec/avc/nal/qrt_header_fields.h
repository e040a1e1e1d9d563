#pragma once
// Lists the syntax elements of parsed headers in stream order, named as in the H.264 syntax
// tables (array elements as name[i] or name[i][j]). Used by the header dump tool and tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

using qrtHeaderFields = std::vector<std::pair<std::string, int64_t>>;

qrtHeaderFields qrtListSpsFields(const qrtCSpsNal& sps);
qrtHeaderFields qrtListPpsFields(const qrtCPpsNal& pps, const qrtCSpsNal& sps);
qrtHeaderFields qrtListSliceFields(const qrtCSliceNalHeader& sh, const qrtCSpsNal& sps,
                                   const qrtCPpsNal& pps);

}  // namespace ns_avc
