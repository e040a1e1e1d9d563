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
  kQrtWaitingForIdr = 0xff80,
  kQrtOutputTooSmall = 0xff80,  // encoder: an output buffer cannot take what is written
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

// Statuses of the video-processing filters, by filter.

// -- Bilinear downscaling (filter 4)
// Target region pointer missing or its size not 16:
inline constexpr qrtStatus kQrtBilinearNoRegion = qrtStatusOf(0xff6fffbd);
// Sizes below 1 or not shrinking, records that do not hold their rows:
inline constexpr qrtStatus kQrtBilinearSize = qrtStatusOf(0xff6bffbd);
// Source and target formats differ:
inline constexpr qrtStatus kQrtBilinearFormatsDiffer = qrtStatusOf(0xff67ffbd);
// Region outside the target or odd:
inline constexpr qrtStatus kQrtBilinearRegion = qrtStatusOf(0xff5affbd);
// Format without bilinear kernels:
inline constexpr qrtStatus kQrtBilinearFormat = qrtStatusOf(0xff2fffff);
// No fixed ratio (internal: general path):
inline constexpr qrtStatus kQrtBilinearNoRatio = qrtStatusOf(0xfe12ffff);
// Fixed-ratio kernel not installed (internal):
inline constexpr qrtStatus kQrtBilinearRatioMasked = qrtStatusOf(0xfe11ffff);

// -- Resampling (filter 16)
// Sizes below 1 or above 16384, records that do not hold their rows:
inline constexpr qrtStatus kQrtUpsampleSize = qrtStatusOf(0xfef8ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kQrtUpsampleNullPlane = qrtStatusOf(0xfef8ffbf);
// Source and target formats differ:
inline constexpr qrtStatus kQrtUpsampleFormatsDiffer = qrtStatusOf(0xfef5ffbb);
// Format not handled:
inline constexpr qrtStatus kQrtUpsampleFormat = qrtStatusOf(0xfecbffff);
// Intermediate cannot be allocated:
inline constexpr qrtStatus kQrtUpsampleIntermediateAlloc = qrtStatusOf(0xff6bfff0);
// Weight tables cannot be allocated:
inline constexpr qrtStatus kQrtUpsampleTableAlloc = qrtStatusOf(0xff78fff0);
// Scratch of the horizontal table filling:
inline constexpr qrtStatus kQrtUpsampleHorizontalFill = qrtStatusOf(0xfe7dfff0);
// Scratch of the vertical table filling:
inline constexpr qrtStatus kQrtUpsampleVerticalFill = qrtStatusOf(0xfe37fff0);
// SetParam without value:
inline constexpr qrtStatus kQrtUpsampleParamNull = qrtStatusOf(0xff11ffbf);
// SetParam type other than 0, or blur outside 1..1000 %:
inline constexpr qrtStatus kQrtUpsampleParam = qrtStatusOf(0xff01ffbb);

// -- Blending (filter 64)
// Source format is not 2816:
inline constexpr qrtStatus kQrtBlendFormat = qrtStatusOf(0xffc2ffbb);
// Rectangle width or height below 1:
inline constexpr qrtStatus kQrtBlendEmptyRect = qrtStatusOf(0xffbbffbd);
// Rectangle outside the target, records that do not hold their rows:
inline constexpr qrtStatus kQrtBlendRectOutside = qrtStatusOf(0xffb7ffbd);
// Odd rectangle position or size:
inline constexpr qrtStatus kQrtBlendOddRect = qrtStatusOf(0xffb4ffbe);
// Work picture cannot be allocated:
inline constexpr qrtStatus kQrtBlendWorkAlloc = qrtStatusOf(0xff02ffef);

// -- Chroma upsampling (filter 2048)
// The processor does not afford the filter (mode 0):
inline constexpr qrtStatus kQrtChromaUpModeZero = qrtStatusOf(0xff00ffff);
// Source and target crop sizes differ:
inline constexpr qrtStatus kQrtChromaUpSizesDiffer = qrtStatusOf(0xfefaffbd);
// Not I420 to I444:
inline constexpr qrtStatus kQrtChromaUpFormat = qrtStatusOf(0xfef5ffbb);
// Crop below 8, records that do not hold their rows:
inline constexpr qrtStatus kQrtChromaUpSize = qrtStatusOf(0xfef2ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kQrtChromaUpNullPlane = qrtStatusOf(0xfeedffbf);
// Work planes cannot be allocated:
inline constexpr qrtStatus kQrtChromaUpWorkAlloc = qrtStatusOf(0xff18ffef);
// No worker pool:
inline constexpr qrtStatus kQrtChromaUpNoPool = qrtStatusOf(0xfe94ffbf);
// GetParam without result pointer:
inline constexpr qrtStatus kQrtChromaUpParamNull = qrtStatusOf(0xff3affbf);
// GetParam type other than 0:
inline constexpr qrtStatus kQrtChromaUpParamType = qrtStatusOf(0xff2fffbb);

// -- DCC upscaling (filter 0x8000)
// Width not a multiple of 16 or below 16, height odd or below 4, target too small:
inline constexpr qrtStatus kQrtDccSize = qrtStatusOf(0xfee9ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kQrtDccNullPlane = qrtStatusOf(0xfee9ffbf);
// Difference maps cannot be allocated:
inline constexpr qrtStatus kQrtDccWorkAlloc = qrtStatusOf(0xff05fff0);
// GetParam without result pointer:
inline constexpr qrtStatus kQrtDccParamNull = qrtStatusOf(0xff9bffbf);
// GetParam type other than 0:
inline constexpr qrtStatus kQrtDccParamType = qrtStatusOf(0xff8effbb);

// Marker that a failure hit a reference picture: a folded code lowered by this amount.
inline constexpr int kQrtReferenceLoss = 512;

// Folds a detailed status into a public code: 0, -1, -8, -16, -48, -64, -128, -256 or -384,
// each possibly lowered by 512. Idempotent.
int qrtFoldStatus(qrtStatus status);
