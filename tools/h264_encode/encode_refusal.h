#pragma once
// Why the encoder object refuses what h264_encode asked of it, in the tool's own options: the
// object reports a folded status (mostly -64), which says neither the option nor the rule.

#include <string>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/base/qrt_picture.h"
#include "codec/base/qrt_status.h"

namespace bd_tools {

// The detailed status of the configuration the object refuses: the sequence checked as it is set
// and, with an input, the input checked and the configuration derived from both; 0 when none.
qrtStatus ConfigurationRefusal(unsigned usage, const ns_avc::qrtEncSeqParam& seq,
                               const qrtPicture* input);

// The refused option and the rule it breaks ("--refs: ..."); empty for a status that no option
// of the tool causes.
std::string RefusalText(qrtStatus detailed);

}  // namespace bd_tools
