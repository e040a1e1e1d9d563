#pragma once
// Codec status: a 32-bit value whose low 16 bits are a negative kind (0 = success) and whose
// high 16 bits tag the site that raised it, so 0xff38fff8 is site 0xff38, kind -8. Code tests a
// status only through its low half and hands a failing one upwards unchanged; public entry points
// fold it into one of the few public codes.

#include <cstdint>

using qrtStatus = int32_t;

// Builds a status from its written form (site tag first), e.g. qrtStatusOf(0xff38fff8).
constexpr qrtStatus qrtStatusOf(uint32_t written) { return static_cast<qrtStatus>(written); }
constexpr qrtStatus qrtMakeStatus(uint16_t site, uint16_t kind) {
  return qrtStatusOf((static_cast<uint32_t>(site) << 16) | kind);
}
constexpr int qrtStatusKind(qrtStatus s) {
  const uint32_t low = static_cast<uint32_t>(s) & 0xffffu;
  return low == 0 ? 0 : static_cast<int>(low) - 65536;
}
constexpr bool qrtSucceeded(qrtStatus s) { return (static_cast<uint32_t>(s) & 0xffffu) == 0; }
constexpr bool qrtFailed(qrtStatus s) { return !qrtSucceeded(s); }

// Status kinds (the low half of a status).
enum qrtStatusKindCode : uint16_t {
  kQrtUnsupported = 0xffff,  // unsupported input or stream feature
  kQrtNotInitialised = 0xfff8,
  kQrtNotSetUp = 0xfff6,           // a list or table is not set up yet
  kQrtMissing = 0xfff5,            // a required item is missing
  kQrtWrapsCallerBuffer = 0xfff4,  // not allowed on a picture wrapping a caller's buffer
  kQrtBadPictureState = 0xfff3,
  kQrtCreateFailed = 0xfff0,  // a member object cannot be created
  kQrtAllocFailed = 0xffef,
  kQrtOutOfMemory = 0xffee,
  kQrtPoolExhausted = 0xffed,
  kQrtMissingOption = 0xffc0,
  kQrtNullArgument = 0xffbf,
  kQrtOddSize = 0xffbe,
  kQrtLengthRange = 0xffbd,
  kQrtMissingComponent = 0xffbc,
  kQrtBadFormat = 0xffbb,
  kQrtBadAuxData = 0xffba,
  kQrtDecoderKindRange = 0xffb9,
  kQrtNotForDecoderKind = 0xffb8,
  kQrtSettingRange = 0xffb7,
  kQrtPictureSizeRange = 0xffb3,
  kQrtParameterRange = 0xffaf,
  kQrtBadState = 0xffa4,
  kQrtModeRange = 0xff98,
  kQrtFlagRange = 0xff97,
  kQrtBadInput = 0xff96,
  kQrtOnOffRange = 0xff95,
  // One kind with two readings, on purpose: a decoder raises it while it waits for an IDR
  // picture, an encoder when an output buffer cannot take what is written. The site tag tells
  // them apart.
  kQrtWaitingForIdr = 0xff80,
  kQrtOutputTooSmall = 0xff80,
  kQrtParamSetAfterSlices = 0xff44,
  kQrtSlicesNotFromZero = 0xff43,
  kQrtSliceHeadersDisagree = 0xff42,
  kQrtChangeWithoutIdr = 0xff41,
  kQrtFrameNumGap = 0xff40,
  kQrtForeignReference = 0xff3f,
  kQrtIncompletePicture = 0xff3e,
  kQrtReadPastEnd = 0xff3d,
  kQrtThreadFailed = 0xfe7f,
  kQrtWorkerStopped = 0xfe7e,
};

// Marker that a failure hit a reference picture: a folded code lowered by this amount.
inline constexpr int kQrtReferenceLoss = 512;

// Folds a detailed status into a public code: 0, -1, -8, -16, -48, -64, -128, -256 or -384,
// each possibly lowered by 512. Idempotent.
int qrtFoldStatus(qrtStatus status);
