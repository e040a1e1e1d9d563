#pragma once

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/nal/qrt_nal_records.h"

namespace ns_avc {

// Fills list i of lists with one of the standard default matrices (intra for lists 0-2 and
// even 8x8 lists, inter otherwise) or with the flat value 16.
void qrtSetDefaultScalingList(qrtScalingLists* lists, int i);
void qrtSetFlatScalingLists(qrtScalingLists* lists);

// Reads the scaling lists of a parameter set. present receives each list's flag. An absent list
// takes fallback[i] when fallback is given (the sequence's lists) for lists 0, 3, 6 and 7, else
// the default; the other absent lists copy the previous list of their size.
qrtStatus qrtReadScalingLists(qrtCDecBitstream& bs, int count, std::array<int, 12>* present,
                              qrtScalingLists* lists, const qrtScalingLists* fallback);

}  // namespace ns_avc
