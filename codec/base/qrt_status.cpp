/*
 * Reduces a detailed status to the top value of its range of kinds, setting aside the 512 that
 * marks reference loss and putting it back afterwards.
 */
#include "codec/base/qrt_status.h"

int qrtFoldStatus(qrtStatus status) {
  int v = qrtStatusKind(status);
  if (v == 0) return 0;
  // -577 becomes -65, folds to -64 and returns as -576.
  const bool reference_loss = v < -kQrtReferenceLoss;
  if (reference_loss) v += kQrtReferenceLoss;
  int group;
  if (v >= -7)
    group = -1;
  else if (v >= -15)
    group = -8;
  else if (v >= -47)
    group = -16;
  else if (v >= -63)
    group = -48;
  else if (v >= -127)
    group = -64;
  else if (v >= -255)
    group = -128;
  else if (v >= -383)
    group = -256;
  else
    group = -384;
  return reference_loss ? group - kQrtReferenceLoss : group;
}
