/*
 * Gives fixed names to 32-bit statuses that join a site tag in the high half with a failure kind
 * in the low half. Callers test the low half and pass the whole value upwards; qrtFoldStatus then
 * reduces the kind to a public code. The kinds used here run from -1 to -386, above the -512 line
 * for reference loss, and fold to -1, -8, -16, -64, -128 or -384. Some names share one full value,
 * so a number in a trace can fit two of them, and a switch cannot list both.
 */
#pragma once
// Every status the codec raises, named by what it means where it is raised. The values are
// part of the codec's interface (hosts and traces see them): never renumber one.

#include "codec/base/qrt_status.h"

namespace ns_status {

// Codec entry points.
inline constexpr qrtStatus kCreateDecoderNullOut = qrtStatusOf(0xffd8ffbf);
// The decoder, encoder and processing object codes use one kind, 0xffbf (-65), which folds to -64.
// After folding a host can no longer tell them apart; the sites 0xffd8, 0xffa5 and 0xff79 can.
inline constexpr qrtStatus kCreateEncoderNullOut = qrtStatusOf(0xffa5ffbf);
inline constexpr qrtStatus kCreateVppNullOut = qrtStatusOf(0xff79ffbf);
// Site and kind are both 0xffee here. The kind is 65518 - 65536 = -18, which lies in the range -16
// to -47 and folds to -16, away from the -64 of the null-pointer codes above.
inline constexpr qrtStatus kCreateNoMemory = qrtStatusOf(0xffeeffee);

// Allocator.
inline constexpr qrtStatus kAllocatorAddRefNoCallback = qrtStatusOf(0xfef3ffbf);
// Differs from kAllocatorAddRefNoCallback in the site alone, 0xfee2 against 0xfef3. Both are kind
// -65, so code that tests kinds treats them as one failure.
inline constexpr qrtStatus kAllocatorReleaseNoCallback = qrtStatusOf(0xfee2ffbf);

// CPU probe.
inline constexpr qrtStatus kCpuBrandNullOut = qrtStatusOf(0xfeaeffbf);
// Kind 0xffff is -1 and folds to itself, so a host can tell this case from kCpuBrandNullOut, which
// folds to -64.
inline constexpr qrtStatus kCpuBrandNoCpuid = qrtStatusOf(0xfea5ffff);

// Native buffer pool.
inline constexpr qrtStatus kPoolAcquireNullOut = qrtStatusOf(0xffd4ffbf);
// The size failure is -67 and the alignment failure below is -66. They stay distinct in a trace
// but merge into -64 once folded, together with the -65 of the null pointer.
inline constexpr qrtStatus kPoolAcquireSizeRange = qrtStatusOf(0xffd2ffbd);
inline constexpr qrtStatus kPoolAcquireBadAlignment = qrtStatusOf(0xffcfffbe);
// Kind -19 is kQrtPoolExhausted, separate from the -17 of kPoolAcquireNoMemory. Both fold to -16,
// so code that reacts to a full pool in its own way has to look at the unfolded kind.
inline constexpr qrtStatus kPoolFull = qrtStatusOf(0xffb1ffed);
inline constexpr qrtStatus kPoolAcquireNoMemory = qrtStatusOf(0xff8bffef);
inline constexpr qrtStatus kPoolAddRefNull = qrtStatusOf(0xff80ffbf);
// The counter failure has the length-range kind -67, so the kind is enough to recognise it among
// the add-reference codes. The null and unknown-buffer codes share -65 and need their sites,
// 0xff80 and 0xff71.
inline constexpr qrtStatus kPoolAddRefCountWraps = qrtStatusOf(0xff7dffbd);
inline constexpr qrtStatus kPoolAddRefUnknownBuffer = qrtStatusOf(0xff71ffbf);
inline constexpr qrtStatus kPoolReleaseNull = qrtStatusOf(0xff6bffbf);
// kSceneDetectNoPicture has this same 32-bit value. A trace showing 0xff57ffbf fits either name,
// and a switch with both as case labels does not compile.
inline constexpr qrtStatus kPoolReleaseUnknownBuffer = qrtStatusOf(0xff57ffbf);

// Padded picture.
inline constexpr qrtStatus kPicBadGeometryOptions = qrtStatusOf(0xff89ffc0);
// Kind -67 sets the size check apart from kPicBadGeometryOptions, kPicNoBuffer and kPicCannotWrap,
// which are -64. That number is already a public code and folds to itself.
inline constexpr qrtStatus kPicSizeRange = qrtStatusOf(0xff88ffbd);
inline constexpr qrtStatus kPicNoBuffer = qrtStatusOf(0xff70ffc0);
// Site tags follow no order in this list: 0xff99 stands after 0xff70. A site from a trace has to
// be searched for by value, not by position.
inline constexpr qrtStatus kPicCannotWrap = qrtStatusOf(0xff99ffc0);
inline constexpr qrtStatus kPicAllocNoAllocator = qrtStatusOf(0xfe02ffbf);
inline constexpr qrtStatus kPicAllocNoBuffer = qrtStatusOf(0xfdfeffef);
// Kind -12 is kQrtWrapsCallerBuffer and folds to -8. The missing allocator of kPicFreeNoAllocator
// is -65 and folds to -64, so the two ways a free can be refused remain distinct for a host.
inline constexpr qrtStatus kPicFreeWrapped = qrtStatusOf(0xfdf2fff4);
inline constexpr qrtStatus kPicFreeNoAllocator = qrtStatusOf(0xfdefffbf);
// A second release has its own two sites, 0xfdde and 0xfddb, but repeats the kinds of the free
// pair above, -12 and -65. Code that tests kinds therefore handles both pairs alike.
inline constexpr qrtStatus kPicReleaseTwiceWrapped = qrtStatusOf(0xfddefff4);
inline constexpr qrtStatus kPicReleaseTwiceNoAllocator = qrtStatusOf(0xfddbffbf);
inline constexpr qrtStatus kPicPadNoPlanes = qrtStatusOf(0xfed0ffbf);
inline constexpr qrtStatus kPicFillMarginsNoPlanes = qrtStatusOf(0xfeacffbf);
// Kind -17 files this with the allocation failures, next to kPicAllocNoBuffer. kPicNoBuffer, in
// spite of the similar name, is -64, so the folded codes are -16 and -64.
inline constexpr qrtStatus kPicExportNoBuffer = qrtStatusOf(0xff1cffef);
inline constexpr qrtStatus kPicReleaseExportedNoAllocator = qrtStatusOf(0xff10ffbf);
// From here to kCopyPictureTooSmall a copy has a format code of kind -69 followed by a size code
// of kind -67. Both fold to -64, so a host that sees folded codes cannot tell a wrong format from
// a small target.
inline constexpr qrtStatus kCopyPicBaseNotI420 = qrtStatusOf(0xfefaffbb);
inline constexpr qrtStatus kCopyPicBaseTooSmall = qrtStatusOf(0xfef7ffbd);
inline constexpr qrtStatus kCopyToPictureNotI420 = qrtStatusOf(0xfeeeffbb);
inline constexpr qrtStatus kCopyToPictureTooSmall = qrtStatusOf(0xfeebffbd);
inline constexpr qrtStatus kCopyFromPictureNotI420 = qrtStatusOf(0xff06ffbb);
inline constexpr qrtStatus kCopyFromPictureTooSmall = qrtStatusOf(0xff03ffbd);
inline constexpr qrtStatus kCopyPictureFormatsDiffer = qrtStatusOf(0xfe8cffbb);
inline constexpr qrtStatus kCopyPictureTooSmall = qrtStatusOf(0xfe89ffbd);
// The crop's format check is kind -64, unlike the -69 of the copies above, so a test for
// kQrtBadFormat does not match it.
inline constexpr qrtStatus kCropPictureNotI420 = qrtStatusOf(0xfe1effc0);

// Processing object loader.
inline constexpr qrtStatus kVppLoaderNoMemory = qrtStatusOf(0xffd9ffee);
// Kind -68, kQrtMissingComponent, folds to -64. The loader's other failure, kVppLoaderNoMemory, is
// -18 and folds to -16, which lets a host separate a shortage of memory from a failed set-up.
inline constexpr qrtStatus kVppLoaderInitFailed = qrtStatusOf(0xffb8ffbc);

// Processing object.
inline constexpr qrtStatus kVppInitNoTrace = qrtStatusOf(0xff69fff0);
inline constexpr qrtStatus kVppProcessNullPicture = qrtStatusOf(0xfe9fffbf);
// The odd size has the length-range kind 0xffbd here, not kQrtOddSize, which is 0xffbe. The whole
// value is also that of kMbRecordsCountRange, so 0xfe9effbd in a trace fits both names.
inline constexpr qrtStatus kVppProcessOddSize = qrtStatusOf(0xfe9effbd);
inline constexpr qrtStatus kVppProcessNoFilter = qrtStatusOf(0xff4affbf);
inline constexpr qrtStatus kVppProcessNoRows = qrtStatusOf(0xff3effbd);
// Two checks stand side by side with different kinds: no rows is -67, a missing row job is -65.
// Folding turns both into -64.
inline constexpr qrtStatus kVppProcessNoRowJob = qrtStatusOf(0xff39ffbf);
inline constexpr qrtStatus kVppRunNullJob = qrtStatusOf(0xfebaffbf);
inline constexpr qrtStatus kVppSetParamNoFilter = qrtStatusOf(0xff15ffbf);
// Setting, getting and the option call have three sites, 0xff15, 0xff06 and 0xfeea, for one kind,
// -65. This middle one equals kEncPpsNoBits in all 32 bits, so the number alone does not say
// whether the processing object or the encoder raised it.
inline constexpr qrtStatus kVppGetParamNoFilter = qrtStatusOf(0xff06ffbf);
inline constexpr qrtStatus kVppOptionNoFilter = qrtStatusOf(0xfeeaffbf);

// Colour conversion.
inline constexpr qrtStatus kCscRgbCodeRange = qrtStatusOf(0xfdd5ffff);
// Kind -1 marks a layout that is not supported and folds to -1. A wrong argument such as
// kCscSetParamNull folds to -64, so the two classes of failure survive folding.
inline constexpr qrtStatus kCscYuvLayoutUnsupported = qrtStatusOf(0xfdf6ffff);
// 0xff72ffbf is the value of kPostDeblockParamNull as well; the kind, a null argument, is right
// for both readings.
inline constexpr qrtStatus kCscSetParamNull = qrtStatusOf(0xff72ffbf);
inline constexpr qrtStatus kCscSetParamType = qrtStatusOf(0xff5fffbb);
// Type and range failures share kind -69, although the enum has kQrtParameterRange at -81. The
// sites 0xff5f and 0xff65 separate them, and 0xff65ffbb is at the same time
// kPostDeblockParamRange.
inline constexpr qrtStatus kCscSetParamRange = qrtStatusOf(0xff65ffbb);
// Filed as kQrtCreateFailed, kind -16, which is the first kind of its group. The allocation kinds
// -17 and -18 fold to the same code, so a host sees no difference.
inline constexpr qrtStatus kCscWorkNoMemory = qrtStatusOf(0xfe3afff0);
inline constexpr qrtStatus kCscPlainRgbFormatRange = qrtStatusOf(0xfd26ffff);
// The plain and vector names have separate sites, 0xfd26 and 0xf8d1, so the unfolded value also
// tells which of the two raised it. The kind, -1, is common to them.
inline constexpr qrtStatus kCscVectorRgbFormatRange = qrtStatusOf(0xf8d1ffff);
// Has the value of kDecNoOutput too, so 0xff45ffbf by itself does not say whether the conversion
// or the decoder object raised it.
inline constexpr qrtStatus kCscNullSource = qrtStatusOf(0xff45ffbf);
inline constexpr qrtStatus kCscNullTarget = qrtStatusOf(0xff40ffbf);
// The odd size, the size mismatch and the two outside-area codes below are all kind -67. Only the
// site shows which geometry rule was broken.
inline constexpr qrtStatus kCscOddSize = qrtStatusOf(0xff3bffbd);
inline constexpr qrtStatus kCscSizesDiffer = qrtStatusOf(0xff36ffbd);
inline constexpr qrtStatus kCscSourceOutside = qrtStatusOf(0xff30ffbd);
inline constexpr qrtStatus kCscTargetOutside = qrtStatusOf(0xff2affbd);
// From here to kCscNoFormat the kind is -1 throughout. The separate sites record which conversion
// gave up, and the folded -1 no longer shows it.
inline constexpr qrtStatus kCscToI420Unsupported = qrtStatusOf(0xfe93ffff);
inline constexpr qrtStatus kCscFromI420Unsupported = qrtStatusOf(0xfc7dffff);
inline constexpr qrtStatus kCscRgbToI444Unsupported = qrtStatusOf(0xfd6cffff);
inline constexpr qrtStatus kCscRgbToI420Unsupported = qrtStatusOf(0xfd9effff);
inline constexpr qrtStatus kCscRgbToPlanarUnsupported = qrtStatusOf(0xfd85ffff);
inline constexpr qrtStatus kCscPairUnsupported = qrtStatusOf(0xfe85ffff);
inline constexpr qrtStatus kCscNoFormat = qrtStatusOf(0xfdceffff);

// Video-processing filters. Bilinear downscaling (filter 4).
// Target region pointer missing or its size not 16:
inline constexpr qrtStatus kBilinearNoRegion = qrtStatusOf(0xff6fffbd);
// Sizes below 1 or not shrinking, records that do not hold their rows:
inline constexpr qrtStatus kBilinearSize = qrtStatusOf(0xff6bffbd);
// Source and target formats differ:
inline constexpr qrtStatus kBilinearFormatsDiffer = qrtStatusOf(0xff67ffbd);
// Region outside the target or odd:
inline constexpr qrtStatus kBilinearRegion = qrtStatusOf(0xff5affbd);
// Format without bilinear kernels:
inline constexpr qrtStatus kBilinearFormat = qrtStatusOf(0xff2fffff);
// No fixed ratio (internal: general path):
inline constexpr qrtStatus kBilinearNoRatio = qrtStatusOf(0xfe12ffff);
// Fixed-ratio kernel not installed (internal):
inline constexpr qrtStatus kBilinearRatioMasked = qrtStatusOf(0xfe11ffff);

// Resampling (filter 16).
// Sizes below 1 or above 16384, records that do not hold their rows:
inline constexpr qrtStatus kUpsampleSize = qrtStatusOf(0xfef8ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kUpsampleNullPlane = qrtStatusOf(0xfef8ffbf);
// Source and target formats differ:
inline constexpr qrtStatus kUpsampleFormatsDiffer = qrtStatusOf(0xfef5ffbb);
// Format not handled:
inline constexpr qrtStatus kUpsampleFormat = qrtStatusOf(0xfecbffff);
// Intermediate cannot be allocated:
inline constexpr qrtStatus kUpsampleIntermediateAlloc = qrtStatusOf(0xff6bfff0);
// Weight tables cannot be allocated:
inline constexpr qrtStatus kUpsampleTableAlloc = qrtStatusOf(0xff78fff0);
// Scratch of the horizontal table filling:
inline constexpr qrtStatus kUpsampleHorizontalFill = qrtStatusOf(0xfe7dfff0);
// Scratch of the vertical table filling:
inline constexpr qrtStatus kUpsampleVerticalFill = qrtStatusOf(0xfe37fff0);
// SetParam without value:
inline constexpr qrtStatus kUpsampleParamNull = qrtStatusOf(0xff11ffbf);
// SetParam type other than 0, or blur outside 1..1000 %:
inline constexpr qrtStatus kUpsampleParam = qrtStatusOf(0xff01ffbb);

// Rotation (filter 2).
// SetParam without value:
inline constexpr qrtStatus kRotateParamNull = qrtStatusOf(0xffafffbf);
// SetParam type other than 0:
inline constexpr qrtStatus kRotateParamType = qrtStatusOf(0xffa4ffbb);
// Size, stride or luma plane not a multiple of 16, or planes that do not hold the picture:
inline constexpr qrtStatus kRotateSize = qrtStatusOf(0xff95ffbd);
// No quarter-turn mode (1..3) set:
inline constexpr qrtStatus kRotateNoMode = qrtStatusOf(0xff8fffba);

// Deinterlacing (filter 1024).
// A source plane is null:
inline constexpr qrtStatus kDeinterlaceNullSource = qrtStatusOf(0xffafffbf);
// A target plane is null:
inline constexpr qrtStatus kDeinterlaceNullTarget = qrtStatusOf(0xffaaffbf);
// Source visible width or height odd:
inline constexpr qrtStatus kDeinterlaceOddSize = qrtStatusOf(0xffa5ffbd);
// Target visible size not the source's:
inline constexpr qrtStatus kDeinterlaceSizeDiffers = qrtStatusOf(0xffa0ffbd);
// Source visible area beyond the source picture or its planes:
inline constexpr qrtStatus kDeinterlaceSourceArea = qrtStatusOf(0xff9affbd);
// Target visible area beyond the target picture or its planes:
inline constexpr qrtStatus kDeinterlaceTargetArea = qrtStatusOf(0xff94ffbd);
// A format other than I420:
inline constexpr qrtStatus kDeinterlaceFormat = qrtStatusOf(0xff81ffff);

// Blending (filter 64).
// Source format is not 2816:
inline constexpr qrtStatus kBlendFormat = qrtStatusOf(0xffc2ffbb);
// Rectangle width or height below 1:
inline constexpr qrtStatus kBlendEmptyRect = qrtStatusOf(0xffbbffbd);
// Rectangle outside the target, records that do not hold their rows:
inline constexpr qrtStatus kBlendRectOutside = qrtStatusOf(0xffb7ffbd);
// Odd rectangle position or size:
inline constexpr qrtStatus kBlendOddRect = qrtStatusOf(0xffb4ffbe);
// Work picture cannot be allocated:
inline constexpr qrtStatus kBlendWorkAlloc = qrtStatusOf(0xff02ffef);

// Contrast enhancement (filter 256).
// Source visible width or height odd, or records that do not hold the visible rows:
inline constexpr qrtStatus kContrastOddSize = qrtStatusOf(0xffb8ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kContrastNullPlane = qrtStatusOf(0xffb8ffbf);

// Sharpening (filter 512).
// Records that do not hold the source's visible rows:
inline constexpr qrtStatus kSharpenSize = qrtStatusOf(0xffa9ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kSharpenNullPlane = qrtStatusOf(0xffa9ffbf);

// Chroma upsampling (filter 2048).
// The processor does not afford the filter (mode 0):
inline constexpr qrtStatus kChromaUpModeZero = qrtStatusOf(0xff00ffff);
// Source and target crop sizes differ:
inline constexpr qrtStatus kChromaUpSizesDiffer = qrtStatusOf(0xfefaffbd);
// Not I420 to I444:
inline constexpr qrtStatus kChromaUpFormat = qrtStatusOf(0xfef5ffbb);
// Crop below 8, records that do not hold their rows:
inline constexpr qrtStatus kChromaUpSize = qrtStatusOf(0xfef2ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kChromaUpNullPlane = qrtStatusOf(0xfeedffbf);
// Work planes cannot be allocated:
inline constexpr qrtStatus kChromaUpWorkAlloc = qrtStatusOf(0xff18ffef);
// No worker pool:
inline constexpr qrtStatus kChromaUpNoPool = qrtStatusOf(0xfe94ffbf);
// GetParam without result pointer:
inline constexpr qrtStatus kChromaUpParamNull = qrtStatusOf(0xff3affbf);
// GetParam type other than 0:
inline constexpr qrtStatus kChromaUpParamType = qrtStatusOf(0xff2fffbb);

// Colour adaption (filter 4096).
// SetParam without value:
inline constexpr qrtStatus kColorAdaptParamNull = qrtStatusOf(0xffbbffbf);
// SetParam type other than 0:
inline constexpr qrtStatus kColorAdaptParamType = qrtStatusOf(0xffb1ffbb);
// Source and target visible sizes differ, a visible area outside its picture, or planes and
// strides that do not hold the visible rows:
inline constexpr qrtStatus kColorAdaptSize = qrtStatusOf(0xffa7ffbd);
// A format other than plain I420:
inline constexpr qrtStatus kColorAdaptFormat = qrtStatusOf(0xffa2ffff);
// A plane pointer is null:
inline constexpr qrtStatus kColorAdaptNullPlane = qrtStatusOf(0xffa2ffbf);

// Background extraction (filter 8192).
inline constexpr qrtStatus kBgExtractParamNull = qrtStatusOf(0xff86ffbf);
// A wrong type is kind -69, against -65 for the missing value in kBgExtractParamNull. Other
// filters in this list keep the same split between ParamNull and ParamType.
inline constexpr qrtStatus kBgExtractParamType = qrtStatusOf(0xfe88ffbb);
// Replacement picture not planar RGB or a null plane:
inline constexpr qrtStatus kBgExtractReplacementFormat = qrtStatusOf(0xfe95ffbb);
// Key picture not planar RGB, a null plane, or planes that do not hold its visible rows:
inline constexpr qrtStatus kBgExtractKeyPictureFormat = qrtStatusOf(0xff4dffbb);
// A missing point is -65, a wrong point size and a point outside are both -70 (kQrtBadAuxData),
// and a bad key picture format is -69. Of these four the two -70 cases alone need their sites,
// 0xff41 and 0xff32.
inline constexpr qrtStatus kBgExtractKeyPictureNoPoint = qrtStatusOf(0xff47ffbf);
inline constexpr qrtStatus kBgExtractKeyPictureBadPointSize = qrtStatusOf(0xff41ffba);
inline constexpr qrtStatus kBgExtractPointOutside = qrtStatusOf(0xff32ffba);
// Kind -8 is also its own folded form. kBgExtractNotConfigured is -11 and lands on the same -8, so
// the two differ in a trace and not in a public code.
inline constexpr qrtStatus kBgExtractNoCandidate = qrtStatusOf(0xff1afff8);
inline constexpr qrtStatus kBgExtractNotConfigured = qrtStatusOf(0xfe7efff5);
// Source or target not planar RGB, null planes, sizes that differ, or planes and strides that
// do not hold the visible rows:
inline constexpr qrtStatus kBgExtractPictures = qrtStatusOf(0xfe78ffbb);
// Caller replacement smaller than the source or its planes not holding that much:
inline constexpr qrtStatus kBgExtractReplacementSmall = qrtStatusOf(0xfe72ffbb);
// Width or height not a multiple of 16, zero, or over 1023 blocks:
inline constexpr qrtStatus kBgExtractSize = qrtStatusOf(0xfd77ffbd);
// Memory failures of this filter use two kinds: -17 here and -18 for the region, cluster and mask
// codes below. A test on one kind misses the other; after folding both are -16.
inline constexpr qrtStatus kBgExtractNoMemory = qrtStatusOf(0xfd5dffef);
inline constexpr qrtStatus kBgExtractStatsNoPool = qrtStatusOf(0xfc73ffbf);
// A missing pool is a null argument, kind -65, and folds to -64. It does not join the -16 of a
// memory shortage or the -384 of a thread failure.
inline constexpr qrtStatus kBgExtractCompositeNoPool = qrtStatusOf(0xf63cffbf);
inline constexpr qrtStatus kBgExtractRegionNoMemory = qrtStatusOf(0xfb55ffee);
inline constexpr qrtStatus kBgExtractClusterNoMemory = qrtStatusOf(0xf8feffee);
inline constexpr qrtStatus kBgExtractMaskNoMemory = qrtStatusOf(0xf43dffee);

// Denoise (filter 8).
// Target region pointer missing or its size not 16:
inline constexpr qrtStatus kDenoiseNoRegion = qrtStatusOf(0xffacffba);
// Region beyond the target's visible area or what either record holds, odd or negative x or y:
inline constexpr qrtStatus kDenoiseRegion = qrtStatusOf(0xffa0ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kDenoiseNullPlane = qrtStatusOf(0xffa6ffbf);

// DCC upscaling (filter 0x8000).
// Width not a multiple of 16 or below 16, height odd or below 4, target too small:
inline constexpr qrtStatus kDccSize = qrtStatusOf(0xfee9ffbd);
// A plane pointer is null:
inline constexpr qrtStatus kDccNullPlane = qrtStatusOf(0xfee9ffbf);
// Difference maps cannot be allocated:
inline constexpr qrtStatus kDccWorkAlloc = qrtStatusOf(0xff05fff0);
// GetParam without result pointer:
inline constexpr qrtStatus kDccParamNull = qrtStatusOf(0xff9bffbf);
// GetParam type other than 0:
inline constexpr qrtStatus kDccParamType = qrtStatusOf(0xff8effbb);

// Post-deblocking (filter 128).
// Target crop x not 0, visible width not the whole width, visible height below 33, source and
// target visible sizes differing, records that do not hold their rows:
inline constexpr qrtStatus kPostDeblockSize = qrtStatusOf(0xff5affbd);
// A plane pointer is null:
inline constexpr qrtStatus kPostDeblockNullPlane = qrtStatusOf(0xff5affbf);
// SetParam without value pointer:
inline constexpr qrtStatus kPostDeblockParamNull = qrtStatusOf(0xff72ffbf);
// SetParam type other than 0:
inline constexpr qrtStatus kPostDeblockParamType = qrtStatusOf(0xff67ffbb);
// SetParam strength outside 0..51:
inline constexpr qrtStatus kPostDeblockParamRange = qrtStatusOf(0xff65ffbb);

// Stream dump files.
inline constexpr qrtStatus kDumpDisabled = qrtStatusOf(0xfe60fff5);
// The three dump codes use two kinds. Disabled and open-failed are both -11, so telling a dump
// that is switched off from a failed open needs the sites 0xfe60 and 0xfe5e. The name check is -67
// and can be told by kind.
inline constexpr qrtStatus kDumpBadName = qrtStatusOf(0xfe5fffbd);
inline constexpr qrtStatus kDumpOpenFailed = qrtStatusOf(0xfe5efff5);

// Thread pool.
inline constexpr qrtStatus kThreadStartFailed = qrtStatusOf(0xffa2fe7f);

// Thread pool holder.
inline constexpr qrtStatus kThreadPoolNoMemory = qrtStatusOf(0xfe92ffee);

// Trace.
inline constexpr qrtStatus kTraceEmptyText = qrtStatusOf(0xffdaffc0);

// Bitstream.
inline constexpr qrtStatus kTrimZerosNullArgument = qrtStatusOf(0xfe5bffbf);
// Empty input has a failing status of its own, kind -67, beside the -65 for a null argument.
inline constexpr qrtStatus kTrimZerosEmpty = qrtStatusOf(0xfe58ffbd);
inline constexpr qrtStatus kUnescapeNullArgument = qrtStatusOf(0xfe81ffbf);
// Uses the same two kinds as the zero trimming, -65 for null and -67 for empty, so a caller can
// treat the results of both helpers alike.
inline constexpr qrtStatus kUnescapeEmpty = qrtStatusOf(0xfe7effbd);

// Macroblock records.
inline constexpr qrtStatus kMbRecordsCountRange = qrtStatusOf(0xfe9effbd);
// An allocation failure, -17, folds to -16, while the count check kMbRecordsCountRange is -67 and
// folds to -64.
inline constexpr qrtStatus kMbRecordsNoMemory = qrtStatusOf(0xfe9dffef);

// NAL header.
inline constexpr qrtStatus kNalHeaderPastEnd = qrtStatusOf(0xffbeff3d);
// Kind 0xff7e is -130 and has no name in qrtStatusKindCode; neither has the -131 below. The fold
// works on ranges and needs none: any kind from -128 to -255 becomes -128.
inline constexpr qrtStatus kNalForbiddenBit = qrtStatusOf(0xffbcff7e);
// One kind, -131, covers both RefIdc codes, zero and not zero. The sites 0xffb4 and 0xffb2 tell
// them apart.
inline constexpr qrtStatus kNalRefIdcZero = qrtStatusOf(0xffb4ff7d);
inline constexpr qrtStatus kNalRefIdcNotZero = qrtStatusOf(0xffb2ff7d);
// An unsupported type is -1 and folds to -1, while the header errors above fold to -128. A host
// can thereby separate a stream with a type that is not handled from one with a malformed header.
inline constexpr qrtStatus kNalTypeUnsupported = qrtStatusOf(0xffafffff);

// NAL manager.
inline constexpr qrtStatus kNalManagerSpsNoMemory = qrtStatusOf(0xffb3ffee);
inline constexpr qrtStatus kNalManagerPpsNoMemory = qrtStatusOf(0xff9cffee);
// The index failure is kind -11 and folds to -8. The three memory codes around it are -18 and fold
// to -16.
inline constexpr qrtStatus kNalManagerSliceIndexRange = qrtStatusOf(0xff05fff5);
inline constexpr qrtStatus kNalManagerSliceNoMemory = qrtStatusOf(0xfeebffee);

// Scaling lists.
inline constexpr qrtStatus kScalingDeltaRange = qrtStatusOf(0xfea2ff79);
// Every name here that ends in PastEnd has kind -195, so one test on kQrtReadPastEnd finds running
// out of data in whichever syntax structure it happened.
inline constexpr qrtStatus kScalingPastEnd = qrtStatusOf(0xfea1ff3d);

// Sequence parameter set.
inline constexpr qrtStatus kHrdCpbCountRange = qrtStatusOf(0xfdeeff5b);
// The five HRD value checks share kind -165 and differ by site; kHrdPastEnd alone is -195. All six
// fold to -128.
inline constexpr qrtStatus kHrdBitRateInvalid = qrtStatusOf(0xfde5ff5b);
inline constexpr qrtStatus kHrdCpbSizeInvalid = qrtStatusOf(0xfde0ff5b);
// Successive entries have opposite order rules: bit rates must rise, which this code stands for,
// while CPB sizes must not, which is kHrdCpbSizeRising.
inline constexpr qrtStatus kHrdBitRateNotRising = qrtStatusOf(0xfde3ff5b);
inline constexpr qrtStatus kHrdCpbSizeRising = qrtStatusOf(0xfddeff5b);
inline constexpr qrtStatus kHrdPastEnd = qrtStatusOf(0xfddaff3d);
// An unsupported profile is -1, a bad level -133 and a bad id -134. The first reaches a host as
// -1, the other two as -128.
inline constexpr qrtStatus kSpsProfileUnsupported = qrtStatusOf(0xff74ffff);
inline constexpr qrtStatus kSpsLevelRange = qrtStatusOf(0xff66ff7b);
inline constexpr qrtStatus kSpsIdRange = qrtStatusOf(0xff62ff7a);
inline constexpr qrtStatus kSpsChromaFormatRange = qrtStatusOf(0xff57ff79);
inline constexpr qrtStatus kSpsChromaFormatHigh = qrtStatusOf(0xff55ff79);
// Chroma format failures split in two: the range code and the High code are kind -135 and fold to
// -128, while this one is -1 and folds to -1.
inline constexpr qrtStatus kSpsChromaFormatUnsupported = qrtStatusOf(0xff53ffff);
inline constexpr qrtStatus kSpsBitDepthRange = qrtStatusOf(0xff4eff77);
// Bit depths have one kind, -137, both for out of range and for unsupported. Unlike an unsupported
// chroma format, an unsupported depth therefore reaches a host as -128 and not as -1.
inline constexpr qrtStatus kSpsBitDepthUnsupported = qrtStatusOf(0xff4cff77);
inline constexpr qrtStatus kSpsTransformBypass = qrtStatusOf(0xff48ff78);
// Kind -138 and the -139 of the next code belong to one name each, so here the kind identifies the
// field even without the site.
inline constexpr qrtStatus kSpsFrameNumBitsRange = qrtStatusOf(0xff15ff76);
inline constexpr qrtStatus kSpsPocLsbBitsRange = qrtStatusOf(0xff0eff75);
// Kind -156 is shared by the offset checks of the sequence set and by the three POC codes of the
// slice header further down. The site is needed to know which structure held the bad value.
inline constexpr qrtStatus kSpsNonRefOffsetInvalid = qrtStatusOf(0xff06ff64);
inline constexpr qrtStatus kSpsTopBottomOffsetInvalid = qrtStatusOf(0xff02ff64);
inline constexpr qrtStatus kSpsPocCycleRange = qrtStatusOf(0xfefeff74);
inline constexpr qrtStatus kSpsRefFrameOffsetInvalid = qrtStatusOf(0xfef8ff64);
inline constexpr qrtStatus kSpsPocTypeRange = qrtStatusOf(0xfef4ff73);
// Kind -142 covers four different things: the reference frame count, the picture size, the DPB
// size and the cropping. A test on the kind cannot say which of them failed.
inline constexpr qrtStatus kSpsRefFramesRange = qrtStatusOf(0xfef0ff72);
inline constexpr qrtStatus kSpsSizeRange = qrtStatusOf(0xfeecff72);
inline constexpr qrtStatus kSpsDpbTooLarge = qrtStatusOf(0xfeeaff72);
// Stands as -1 between neighbours of kind -142, so field coding reaches a host as unsupported (-1)
// and not in the -128 group of stream errors.
inline constexpr qrtStatus kSpsFieldsUnsupported = qrtStatusOf(0xfee6ffff);
inline constexpr qrtStatus kSpsCropRange = qrtStatusOf(0xfee4ff72);
inline constexpr qrtStatus kSpsPastEnd = qrtStatusOf(0xfee0ff3d);
// The VUI checks from here to kVuiMotionVectorRange share kind -164, and the end of data is -195.
// The kind says that the VUI was at fault, the site says which field.
inline constexpr qrtStatus kVuiAspectNotReduced = qrtStatusOf(0xfe6bff5c);
inline constexpr qrtStatus kVuiMatrixIdentity = qrtStatusOf(0xfe51ff5c);
inline constexpr qrtStatus kVuiColourRange = qrtStatusOf(0xfe4fff5c);
inline constexpr qrtStatus kVuiChromaLocation = qrtStatusOf(0xfe47ff5c);
inline constexpr qrtStatus kVuiChromaLocationRange = qrtStatusOf(0xfe41ff5c);
inline constexpr qrtStatus kVuiTimingZero = qrtStatusOf(0xfe38ff5c);
inline constexpr qrtStatus kVuiLowDelayFixedRate = qrtStatusOf(0xfe17ff5c);
inline constexpr qrtStatus kVuiRestrictionRange = qrtStatusOf(0xfe07ff5c);
inline constexpr qrtStatus kVuiMotionVectorRange = qrtStatusOf(0xfe03ff5c);
inline constexpr qrtStatus kVuiPastEnd = qrtStatusOf(0xfdfbff3d);

// Picture parameter set.
inline constexpr qrtStatus kPpsIdRange = qrtStatusOf(0xfd45ff71);
// A bad SPS id is one kind, -134, whether it stands in the sequence set or in a picture set that
// refers to it. A bad PPS id works the same way: kPpsIdRange and kSlicePpsIdRange are both -143.
inline constexpr qrtStatus kPpsSpsIdRange = qrtStatusOf(0xfd41ff7a);
// Kind -129 marks a parameter set that is not there. kSliceNoParameterSets, kEncSliceNoPps and
// kTrcSliceNoParamSets use it too, so one kind test finds all four.
inline constexpr qrtStatus kPpsNoSps = qrtStatusOf(0xfd3eff7f);
inline constexpr qrtStatus kPpsBaselineCabac = qrtStatusOf(0xfd38ff70);
inline constexpr qrtStatus kPpsSliceGroupsRange = qrtStatusOf(0xfd32ff6f);
// The two slice group refusals fold differently. This one is -1 and stays -1;
// kPpsSliceGroupsUnsupported, for all its name, is -145 and becomes -128.
inline constexpr qrtStatus kPpsBaselineSliceGroups = qrtStatusOf(0xfd30ffff);
inline constexpr qrtStatus kPpsSliceGroupsUnsupported = qrtStatusOf(0xfd2eff6f);
inline constexpr qrtStatus kPpsRefCountL0Range = qrtStatusOf(0xfcecff6e);
// Both list counts use kind -146, and the slice header repeats it in kSliceRefCountRange and
// kSliceRefCountOverrideRange. The four sites say where the count was read.
inline constexpr qrtStatus kPpsRefCountL1Range = qrtStatusOf(0xfce8ff6e);
inline constexpr qrtStatus kPpsBaselineWeighted = qrtStatusOf(0xfce4ff6d);
inline constexpr qrtStatus kPpsBipredIdcRange = qrtStatusOf(0xfcdfff6d);
inline constexpr qrtStatus kPpsInitQpRange = qrtStatusOf(0xfcdaff6c);
inline constexpr qrtStatus kPpsInitQsRange = qrtStatusOf(0xfcd6ff6c);
// Kind -148 serves five names in this block: the initial QP and QS, both chroma offset ranges and
// kPpsChromaQpOffsetsDiffer.
inline constexpr qrtStatus kPpsChromaQpOffsetRange = qrtStatusOf(0xfcd2ff6c);
inline constexpr qrtStatus kPpsRedundantPicCount = qrtStatusOf(0xfccbff6b);
inline constexpr qrtStatus kPpsPastEnd = qrtStatusOf(0xfcc7ff3d);
// Kind 0xff80 also serves kQrtWaitingForIdr and kQrtOutputTooSmall, so code that singles out this
// case compares the whole value or the site 0xfcc3.
inline constexpr qrtStatus kPpsExtensionNotHigh = qrtStatusOf(0xfcc3ff80);
inline constexpr qrtStatus kPpsTransform8x8NotHigh = qrtStatusOf(0xfcbfff6a);
// The 8x8 transform and the scaling code have kinds of their own, -150 and -151, so either can be
// recognised without its site, unlike kPpsExtensionNotHigh.
inline constexpr qrtStatus kPpsScalingNotHigh = qrtStatusOf(0xfcbaff69);
inline constexpr qrtStatus kPpsSecondChromaQpOffsetRange = qrtStatusOf(0xfc67ff6c);
inline constexpr qrtStatus kPpsExtensionPastEnd = qrtStatusOf(0xfc61ff3d);
// Differing chroma offsets have two outcomes. The High name is -1 and reads as unsupported after
// folding; kPpsChromaQpOffsetsDiffer is -148 and joins the stream errors at -128.
inline constexpr qrtStatus kPpsChromaQpOffsetsDifferHigh = qrtStatusOf(0xfc63ffff);
inline constexpr qrtStatus kPpsChromaQpOffsetsDiffer = qrtStatusOf(0xfc65ff6c);

// Slice header.
inline constexpr qrtStatus kSliceHdrNoBitstream = qrtStatusOf(0xfc20ffbf);
// Out of range is -153 and folds to -128, whereas kSliceTypeUnsupported is -1 and keeps that
// value. The split is the one used for chroma formats in the sequence set.
inline constexpr qrtStatus kSliceTypeRange = qrtStatusOf(0xfc18ff67);
inline constexpr qrtStatus kSliceTypeUnsupported = qrtStatusOf(0xfc15ffff);
inline constexpr qrtStatus kSlicePpsIdRange = qrtStatusOf(0xfc11ff71);
inline constexpr qrtStatus kSliceNoParameterSets = qrtStatusOf(0xfc0eff7f);
// Several slice header fields have a kind that no other name here uses: -152 for this one, -154
// and -155 for the two IDR codes below, and -157 for the redundant count.
inline constexpr qrtStatus kSliceFirstMbRange = qrtStatusOf(0xfc08ff68);
inline constexpr qrtStatus kSliceIdrFrameNum = qrtStatusOf(0xfbffff66);
inline constexpr qrtStatus kSliceIdrPicIdRange = qrtStatusOf(0xfbfbff65);
inline constexpr qrtStatus kSlicePocBottomInvalid = qrtStatusOf(0xfbeaff64);
inline constexpr qrtStatus kSlicePocDelta0Invalid = qrtStatusOf(0xfbe1ff64);
inline constexpr qrtStatus kSlicePocDelta1Invalid = qrtStatusOf(0xfbdbff64);
inline constexpr qrtStatus kSliceRedundantCountRange = qrtStatusOf(0xfbd2ff63);
inline constexpr qrtStatus kSliceRefCountRange = qrtStatusOf(0xfbc9ff6e);
inline constexpr qrtStatus kSliceRefCountOverrideRange = qrtStatusOf(0xfbc2ff6e);
inline constexpr qrtStatus kSliceCabacInitRange = qrtStatusOf(0xfba4ff5f);
inline constexpr qrtStatus kSliceQpRange = qrtStatusOf(0xfb9dff5e);
// Kinds -161, -162 and -163 belong to the CABAC init, QP and deblocking codes in that order, one
// name each, so the low half is enough to identify them.
inline constexpr qrtStatus kSliceDeblockRange = qrtStatusOf(0xfb8cff5d);
inline constexpr qrtStatus kSliceHdrPastEnd = qrtStatusOf(0xfb88ff3d);
inline constexpr qrtStatus kRefListModCountRange = qrtStatusOf(0xfb4dff62);
inline constexpr qrtStatus kRefListModPastEnd = qrtStatusOf(0xfb4bff3d);
inline constexpr qrtStatus kRefListModBad = qrtStatusOf(0xfb48ff62);
// A bad count, a bad command and this picture number check are three sites of kind -158. The end
// of data in the same syntax is -195, which a kind test does separate.
inline constexpr qrtStatus kRefListModPicNumRange = qrtStatusOf(0xfb3dff62);
// The denominator and both weight ranges share kind -159; the sites 0xfb24, 0xfb15 and 0xfb02 show
// which part of the table was wrong.
inline constexpr qrtStatus kWeightDenomRange = qrtStatusOf(0xfb24ff61);
inline constexpr qrtStatus kWeightLumaRange = qrtStatusOf(0xfb15ff61);
inline constexpr qrtStatus kWeightChromaRange = qrtStatusOf(0xfb02ff61);
inline constexpr qrtStatus kWeightPastEnd = qrtStatusOf(0xfb00ff3d);
inline constexpr qrtStatus kMarkingLongTermNoRefs = qrtStatusOf(0xfaecff60);
inline constexpr qrtStatus kMarkingCountRange = qrtStatusOf(0xfadfff60);
inline constexpr qrtStatus kMarkingPastEnd = qrtStatusOf(0xfaddff3d);
inline constexpr qrtStatus kMarkingOpRange = qrtStatusOf(0xfadbff60);
// A conflict between operations has the same kind, -160, as a bad count, a bad operation or a
// long-term mark without references. Only the end of data has a different kind among the marking
// codes.
inline constexpr qrtStatus kMarkingOpsConflict = qrtStatusOf(0xfabfff60);

// Text blocks.
inline constexpr qrtStatus kTextZeroMask = qrtStatusOf(0xff76ff1f);
// The two signed-range codes share kind -224 and are split by entropy coder: site 0xff26 for
// CAVLC, 0xfec0 for CABAC. kTextListIndex has the same kind for another cause.
inline constexpr qrtStatus kTextSignedRangeCavlc = qrtStatusOf(0xff26ff20);
inline constexpr qrtStatus kTextSignedRangeCabac = qrtStatusOf(0xfec0ff20);
inline constexpr qrtStatus kTextListIndex = qrtStatusOf(0xfe3aff20);
// The text blocks use three neighbouring kinds, -224 to -226, with -226 for this code alone. They
// have no name in qrtStatusKindCode and fold to -128.
inline constexpr qrtStatus kTextPaletteState = qrtStatusOf(0xfdc3ff1e);

// Screen content.
inline constexpr qrtStatus kScreenRingBuffers = qrtStatusOf(0xff42ffef);
// kScCoreCollectPastEnd repeats this value in full, so 0xf9d4ff3d leads to two names. The kind is
// the usual -195 for reading past the end.
inline constexpr qrtStatus kScreenPastTheEnd = qrtStatusOf(0xf9d4ff3d);

// Loop filter.
inline constexpr qrtStatus kDeblockNoTables = qrtMakeStatus(0xff1a, kQrtAllocFailed);
// qrtMakeStatus shifts the site 0xfe1a up by 16 bits and puts kQrtNullArgument below it, giving
// 0xfe1affbf. The result has the same form as a value written out for qrtStatusOf, so both styles
// can be compared freely.
inline constexpr qrtStatus kDeblockNoRecord = qrtMakeStatus(0xfe1a, kQrtNullArgument);
// Kind 0xfe7e is -386, below the -383 bound of the -256 group, so it folds to -384. It is the
// lowest kind in this list and still above -512, so the fold does not take it for a reference
// loss.
inline constexpr qrtStatus kDeblockAborted = qrtMakeStatus(0xfdf9, kQrtWorkerStopped);
// As with the other missing pools the kind is -65, which folds to -64; an aborted run folds to
// -384 and is thus distinct for a host.
inline constexpr qrtStatus kDeblockNoPool = qrtMakeStatus(0xfe5d, kQrtNullArgument);

// Parse-mode dump.
inline constexpr qrtStatus kDecDumpDisabled = qrtStatusOf(0xff0ffff5);
// Both codes of the parse-mode dump are kind -11. As for the stream dump, the site is what
// separates a disabled dump, 0xff0f, from a failed open, 0xfef9.
inline constexpr qrtStatus kDecDumpOpenFailed = qrtStatusOf(0xfef9fff5);

// Reference lists.
inline constexpr qrtStatus kRefListNoPicture = qrtMakeStatus(0xfd50, kQrtPoolExhausted);
// The three reference list codes fold to three results. No picture is -19 and becomes -16, this
// one is -193 and becomes -128, and the bad marking is -106 and becomes -64.
inline constexpr qrtStatus kRefListBadModification = qrtMakeStatus(0xfd51, kQrtForeignReference);
inline constexpr qrtStatus kRefListBadMarking = qrtMakeStatus(0xfd52, kQrtBadInput);

// Macroblock decoder.
inline constexpr qrtStatus kMbMissingReference = qrtMakeStatus(0xfd30, kQrtForeignReference);

// Slice data.
inline constexpr qrtStatus kSliceDataOverlap = qrtMakeStatus(0xfd40, kQrtSliceHeadersDisagree);
inline constexpr qrtStatus kSliceDataTooMany = qrtMakeStatus(0xfd41, kQrtBadInput);
// The missing screen layer is filed as out of memory, -18. The slice data codes therefore fold to
// -128 for an overlap (-190), -64 for too many (-106) and -16 here.
inline constexpr qrtStatus kSliceDataNoScreenLayer = qrtMakeStatus(0xfd42, kQrtOutOfMemory);

// Transcoder helper.
inline constexpr qrtStatus kTrcNoMemory = qrtStatusOf(0xffdeffee);
inline constexpr qrtStatus kTrcStateRange = qrtStatusOf(0xff1dffa4);
// Kind -92, kQrtBadState, is common to both state codes. The site tells a state outside the range,
// 0xff1d, from one that is unsupported, 0xff1a.
inline constexpr qrtStatus kTrcStateUnsupported = qrtStatusOf(0xff1affa4);
inline constexpr qrtStatus kTrcImportNoMemory = qrtStatusOf(0xff10ffef);
inline constexpr qrtStatus kTrcExportNoMemory = qrtStatusOf(0xff07ffef);
// A missing export or import is a null argument, -65, and folds to -64. Running out of memory
// during either is -17 and folds to -16.
inline constexpr qrtStatus kTrcNoExport = qrtStatusOf(0xffb2ffbf);
inline constexpr qrtStatus kTrcNoImport = qrtStatusOf(0xff88ffbf);

// CAVLC macroblock syntax.
inline constexpr qrtStatus kCavlcBadSyntax = qrtMakeStatus(0xfd10, kQrtBadInput);
// Site 0xfd10 is shared with kCavlcBadSyntax, so here the kind does the separating: -195 folds to
// -128, while bad syntax is -106 and folds to -64. A search by site alone would mix the two.
inline constexpr qrtStatus kCavlcReadPastEnd = qrtMakeStatus(0xfd10, kQrtReadPastEnd);

// CABAC macroblock syntax.
inline constexpr qrtStatus kCabacBadSyntax = qrtMakeStatus(0xfd20, kQrtBadInput);
// Mirrors the CAVLC pair at site 0xfd20. The low halves match between the entropy coders, and the
// high half says which of them was reading.
inline constexpr qrtStatus kCabacReadPastEnd = qrtMakeStatus(0xfd20, kQrtReadPastEnd);

// Statistics collector.
inline constexpr qrtStatus kCollectorNoMemory = qrtStatusOf(0xffb5ffef);

// Decode core.
inline constexpr qrtStatus kCoreTooLong = qrtMakeStatus(0xfd60, kQrtLengthRange);
// Has the site of kCoreTooLong, 0xfd60. The kinds -18 and -67 split the two, and they fold to -16
// and -64.
inline constexpr qrtStatus kCoreNoMemory = qrtMakeStatus(0xfd60, kQrtOutOfMemory);
inline constexpr qrtStatus kCoreUnsupportedSlice = qrtMakeStatus(0xfd61, kQrtUnsupported);
// Kind -190 is also that of kSliceDataOverlap and of the eight Differs codes below, so one test on
// kQrtSliceHeadersDisagree finds all ten.
inline constexpr qrtStatus kCoreSlicesDisagree = qrtMakeStatus(0xfd62, kQrtSliceHeadersDisagree);
// 0xfd63ffaf is kind -81 and folds to -64. The QP check of the slice header, kSliceQpRange, is
// -162 and folds to -128, so a bad QP reaches a host differently depending on where it is found.
inline constexpr qrtStatus kCoreBadQp = qrtMakeStatus(0xfd63, kQrtParameterRange);
// Kind -77, kQrtPictureSizeRange, is the one the encoder configuration uses for its layer sizes.
// The size check of the sequence set is -142 instead, so the two fold to -64 and -128.
inline constexpr qrtStatus kCoreTooLarge = qrtMakeStatus(0xfd67, kQrtPictureSizeRange);
// Absent sets are kQrtMissing here, -11, and fold to -8. The slice header's kSliceNoParameterSets
// is -129 and folds to -128.
inline constexpr qrtStatus kCoreNoSliceSets = qrtMakeStatus(0xfd6a, kQrtMissing);
inline constexpr qrtStatus kCoreProcessPastEnd = qrtStatusOf(0xfe5cff3d);
// Processing and collecting have separate sites, 0xfe5c and 0xfe38, for the same kind, -195, so a
// trace shows in which of them the data ran out.
inline constexpr qrtStatus kCoreCollectPastEnd = qrtStatusOf(0xfe38ff3d);
inline constexpr qrtStatus kScCoreCollectPastEnd = qrtStatusOf(0xf9d4ff3d);
// 0xff80 is 65408, so the kind is 65408 - 65536 = -128. This is the first kind of its group and
// folds to itself.
inline constexpr qrtStatus kCoreWaitingForIdr = qrtStatusOf(0xfe44ff80);
inline constexpr qrtStatus kCoreParamSetAfterSlices = qrtStatusOf(0xfec8ff44);
inline constexpr qrtStatus kCoreNotFromZero = qrtStatusOf(0xfdf2ff43);
// Pairs with kCoreNotFromZero: sites 0xf9be and 0xfdf2, kind -189 in both, so a test on
// kQrtSlicesNotFromZero covers the two cores.
inline constexpr qrtStatus kScCoreNotFromZero = qrtStatusOf(0xf9beff43);
// Each header field compared from here to kCoreAdaptiveDiffers has a site of its own. The kind,
// -190, only says that slices disagree, so the site is the way to learn which field did.
inline constexpr qrtStatus kCoreRefIdcDiffers = qrtStatusOf(0xfbf8ff42);
inline constexpr qrtStatus kCoreIdrDiffers = qrtStatusOf(0xfbf1ff42);
inline constexpr qrtStatus kCoreFrameNumDiffers = qrtStatusOf(0xfbecff42);
inline constexpr qrtStatus kCorePpsDiffers = qrtStatusOf(0xfbe7ff42);
inline constexpr qrtStatus kCoreIdrPicIdDiffers = qrtStatusOf(0xfbe0ff42);
inline constexpr qrtStatus kCoreNoOutputDiffers = qrtStatusOf(0xfbdaff42);
inline constexpr qrtStatus kCoreLongTermDiffers = qrtStatusOf(0xfbd4ff42);
inline constexpr qrtStatus kCoreAdaptiveDiffers = qrtStatusOf(0xfbceff42);
inline constexpr qrtStatus kCoreChangeWithoutIdr = qrtStatusOf(0xfbc2ff41);
// Kind -191 as in kCoreChangeWithoutIdr, so turning to another SPS is classed as a change without
// an IDR picture.
inline constexpr qrtStatus kCoreOtherSps = qrtStatusOf(0xfbbdff41);
inline constexpr qrtStatus kCoreFrameNumGap = qrtStatusOf(0xfb2dff40);
// No free picture is kQrtMissing, -11, and folds to -8. The similar kRefListNoPicture uses
// kQrtPoolExhausted, -19, and folds to -16.
inline constexpr qrtStatus kCoreNoFreePicture = qrtStatusOf(0xfafdfff5);
// Kind -194 has no other name in this list. It folds to -128 like the gap code, -192, so a host
// that treats gaps and incomplete pictures differently needs the unfolded status.
inline constexpr qrtStatus kCoreIncomplete = qrtStatusOf(0xfd69ff3e);
inline constexpr qrtStatus kCoreNotInSliceMap = qrtMakeStatus(0xfae8, kQrtMissing);

// Decoder object.
inline constexpr qrtStatus kDecNotInitialised = qrtStatusOf(0xff38fff8);
// A wrong unit count is -1 and folds to -1. The codes for counts and pieces below are
// kQrtBadInput, -106, and fold to -64.
inline constexpr qrtStatus kDecUnitCount = qrtStatusOf(0xff35ffff);
inline constexpr qrtStatus kDecBadCounts = qrtStatusOf(0xff2dff96);
inline constexpr qrtStatus kDecBadPieces = qrtStatusOf(0xff25ff96);
inline constexpr qrtStatus kDecNeedPieces = qrtStatusOf(0xff1eff96);
inline constexpr qrtStatus kDecOnePiece = qrtStatusOf(0xff17ff96);
inline constexpr qrtStatus kDecBadFormat = qrtStatusOf(0xff0affbb);
// A bad kind is -106 here, whereas kDecInitKindRange is -71. Both fold to -64, but a kind test
// written for one does not match the other.
inline constexpr qrtStatus kDecBadKind = qrtStatusOf(0xfed8ff96);
inline constexpr qrtStatus kDecNoBuffer = qrtStatusOf(0xfd8cffef);
// Equals kCscNullSource, so 0xff45ffbf has two readings. Next to it, kDecNoBuffer is -17 and folds
// to -16, while this one is -65 and folds to -64.
inline constexpr qrtStatus kDecNoOutput = qrtStatusOf(0xff45ffbf);
inline constexpr qrtStatus kDecInitKindRange = qrtStatusOf(0xffc4ffb9);
inline constexpr qrtStatus kDecInitModeRange = qrtStatusOf(0xffbaff98);
inline constexpr qrtStatus kDecInitParseModeKind = qrtStatusOf(0xffb8ff98);
// The value is 0xffb6ffff, and an unsupported parse mode thus folds to -1. The mode range and the
// mode-for-kind codes are both -104 and fold to -64.
inline constexpr qrtStatus kDecInitParseModeUnsupported = qrtMakeStatus(0xffb6, kQrtUnsupported);
inline constexpr qrtStatus kDecInitNoMemory = qrtStatusOf(0xff67ffee);
// The option calls report a null pointer as kQrtMissingOption, -64, and not as kQrtNullArgument,
// -65, so a test for the latter misses this code, kDecGetOptionNull and kDecCoreOptionNull.
inline constexpr qrtStatus kDecSetOptionNull = qrtStatusOf(0xfe46ffc0);
inline constexpr qrtStatus kDecSettingsRange = qrtStatusOf(0xff43ffb7);
// Settings failures use four kinds: -73 for a range, -105 for this flag and the flag in parse
// mode, -72 for a setting that does not suit the decoder kind, and -107 for an on-off value.
inline constexpr qrtStatus kDecSettingsFlagRange = qrtStatusOf(0xff40ff97);
inline constexpr qrtStatus kDecSettingsFlagInParseMode = qrtStatusOf(0xff3dff97);
inline constexpr qrtStatus kDecSettingsNotForKind = qrtStatusOf(0xff3affb8);
inline constexpr qrtStatus kDecSettingsOnOffRange = qrtStatusOf(0xff37ff95);
inline constexpr qrtStatus kDecGetOptionNull = qrtStatusOf(0xfde9ffc0);
inline constexpr qrtStatus kDecCoreOptionNull = qrtStatusOf(0xfdb0ffc0);

// Encoder bit writer and Annex B output.
inline constexpr qrtStatus kEncBitsNoBuffer = qrtStatusOf(0xffc2ffbf);
// Shares site 0xffc2 with kEncBitsNoBuffer and the entire value with kMeNoMemory. kEncBitsNoBuffer
// in turn equals kMotionCreateNoTools, so the tag 0xffc2 leads to four names.
inline constexpr qrtStatus kEncBitsNoMemory = qrtStatusOf(0xffc2ffee);
inline constexpr qrtStatus kEncNoNalEnd = qrtStatusOf(0xfe88ffbf);
inline constexpr qrtStatus kAnnexBNullArgument = qrtStatusOf(0xfebeffbf);
inline constexpr qrtStatus kAnnexBNoNalEnds = qrtStatusOf(0xfebbffbd);
// The sites 0xfe60 to 0xfe63 stand for bit writer overflow, start code, payload and escaping. The
// four share kind -128, so one test on kQrtOutputTooSmall finds them, and the tag says what did
// not fit.
inline constexpr qrtStatus kAnnexBStartCodeTooSmall = qrtStatusOf(0xfe61ff80);
inline constexpr qrtStatus kAnnexBPayloadTooSmall = qrtStatusOf(0xfe62ff80);
inline constexpr qrtStatus kAnnexBNalEndRange = qrtStatusOf(0xfe93ffbd);
inline constexpr qrtStatus kEscapeNullArgument = qrtStatusOf(0xfedaffbf);
// Empty input to escaping is kind -67, in line with kUnescapeEmpty and kTrimZerosEmpty.
inline constexpr qrtStatus kEscapeEmpty = qrtStatusOf(0xfed7ffbd);
inline constexpr qrtStatus kEscapeTooSmall = qrtStatusOf(0xfe63ff80);

// Encoder motion search.
inline constexpr qrtStatus kMeNoMemory = qrtStatusOf(0xffc2ffee);
// Kind -11 although the name speaks of a range, so it folds to -8. The length and parameter
// ranges, -67 and -81, fold to -64.
inline constexpr qrtStatus kMeHalfPositionRange = qrtStatusOf(0xfce3fff5);
inline constexpr qrtStatus kMeLineSearchNot16x16 = qrtStatusOf(0xfe51fff5);

// Encoder bit writer overflow.
inline constexpr qrtStatus kEncBitsOverflow = qrtStatusOf(0xfe60ff80);

// Encoder parameter set writers.
inline constexpr qrtStatus kEncSpsScalingMatrix = qrtStatusOf(0xff7fffba);
// The writers' refusals from kEncSpsScalingMatrix to kEncPpsScalingDelta are kind -70. The
// parser's range codes for sequence and picture sets lie in the -128 group, so folding keeps a
// record that cannot be written (-64) apart from a bad stream (-128).
inline constexpr qrtStatus kEncSpsChromaFormat = qrtStatusOf(0xff7effba);
inline constexpr qrtStatus kEncSpsFieldCoding = qrtStatusOf(0xff7dffba);
inline constexpr qrtStatus kEncSpsPocType = qrtStatusOf(0xff7cffba);
inline constexpr qrtStatus kEncVuiSwitch = qrtStatusOf(0xff36ffba);
inline constexpr qrtStatus kEncPpsSliceGroups = qrtStatusOf(0xff05ffba);
inline constexpr qrtStatus kEncPpsTransform8x8 = qrtStatusOf(0xff04ffba);
inline constexpr qrtStatus kEncPpsScalingDelta = qrtStatusOf(0xff03ffba);
inline constexpr qrtStatus kEncNalHeaderWriterNoMemory = qrtStatusOf(0xffdaffee);
// Kind -10 here, but -65 in kEncSpsNoBits, kEncPpsNoBits and kEncSliceNoBits. The same complaint
// therefore folds to -8 for the NAL header and to -64 for the others.
inline constexpr qrtStatus kEncNalHeaderNoBits = qrtStatusOf(0xffc6fff6);
// kPreCreateNoMemory has this value as well. Both are out of memory, so handling by kind is
// unaffected, but a trace fits either name.
inline constexpr qrtStatus kEncSpsWriterNoMemory = qrtStatusOf(0xffa9ffee);
// Repeated in full by kSceneDetectGetParamNoOutput; the shared kind is -65, a null argument.
inline constexpr qrtStatus kEncSpsNoBits = qrtStatusOf(0xff95ffbf);
inline constexpr qrtStatus kEncPpsWriterNoMemory = qrtStatusOf(0xff1cffee);
inline constexpr qrtStatus kEncPpsNoBits = qrtStatusOf(0xff06ffbf);

// Encoder slice header writer.
inline constexpr qrtStatus kEncSliceMissingParamSet = qrtStatusOf(0xfe73ffbf);
inline constexpr qrtStatus kEncSliceType = qrtStatusOf(0xfe72ffba);
// From kEncSliceType to kEncSliceMarkingOperation the sites run from 0xfe72 down to 0xfe6f with
// kind -70 throughout, so the tag is the one clue to the refused value.
inline constexpr qrtStatus kEncSliceRefCount = qrtStatusOf(0xfe71ffba);
inline constexpr qrtStatus kEncSliceModificationIdc = qrtStatusOf(0xfe70ffba);
inline constexpr qrtStatus kEncSliceMarkingOperation = qrtStatusOf(0xfe6fffba);
inline constexpr qrtStatus kEncSliceWriterNoMemory = qrtStatusOf(0xfe9cffee);
inline constexpr qrtStatus kEncSliceNoBits = qrtStatusOf(0xfe74ffbf);
inline constexpr qrtStatus kEncRefListModNoBits = qrtStatusOf(0xfe20ffbf);
inline constexpr qrtStatus kEncPredWeightNoBits = qrtStatusOf(0xfdfeffbf);
// List modification, prediction weights and marking have NoBits codes beside the one for the slice
// header itself. The kind, -65, is the same, and the sites tell in which part it was found.
inline constexpr qrtStatus kEncMarkingNoBits = qrtStatusOf(0xfddfffbf);

// Encoder object, sessions and picture steps.
inline constexpr qrtStatus kEncWrapUsage = qrtStatusOf(0xffa2ffb9);
// Five Wrap codes answer with kind -8, its own public code: this one, kEncWrapSetBeforeInit, the
// two NoConfig codes and kEncWrapOptionNoSession.
inline constexpr qrtStatus kEncWrapNotInit = qrtStatusOf(0xff8cfff8);
inline constexpr qrtStatus kEncWrapSessionCreate = qrtStatusOf(0xff74fff0);
// A missing session is kQrtCreateFailed here, -16. kEncWrapOptionNoSession is -8, so the folded
// code depends on which call met the missing session.
inline constexpr qrtStatus kEncWrapNoSession = qrtStatusOf(0xff6dfff0);
inline constexpr qrtStatus kEncWrapNullRecord = qrtStatusOf(0xff50ffc0);
inline constexpr qrtStatus kEncWrapSetBeforeInit = qrtStatusOf(0xff4dfff8);
inline constexpr qrtStatus kEncWrapUnknownType = qrtStatusOf(0xff48ffc0);
inline constexpr qrtStatus kEncWrapSourceNull = qrtStatusOf(0xfefaffc0);
inline constexpr qrtStatus kEncWrapSourceNoConfig = qrtStatusOf(0xfef6fff8);
inline constexpr qrtStatus kEncWrapClockNull = qrtStatusOf(0xfeefffc0);
inline constexpr qrtStatus kEncWrapClockNoConfig = qrtStatusOf(0xfeebfff8);
inline constexpr qrtStatus kEncWrapThreadCapNull = qrtStatusOf(0xfed4ffc0);
// Kind 0xffb9 is called kQrtDecoderKindRange in the enum, yet this code and kEncWrapUsage use it
// on the encoder side. The name of a kind is no guide to the object that raised it.
inline constexpr qrtStatus kEncWrapThreadCapRange = qrtStatusOf(0xfed2ffb9);
// A null reconstruction pointer is -64 at this level and -65 in kEncSessionReconNull. The two fold
// to -64, so the difference is visible in an unfolded status alone.
inline constexpr qrtStatus kEncWrapReconNull = qrtStatusOf(0xfee4ffc0);
inline constexpr qrtStatus kEncWrapOptionNoSession = qrtStatusOf(0xfed9fff8);
inline constexpr qrtStatus kEncSessionInitFailed = qrtStatusOf(0xffa2ffee);
inline constexpr qrtStatus kEncSessionPreNotInit = qrtStatusOf(0xff75fff5);
// The session codes for not being initialised are kQrtMissing, -11, where the Wrap codes use -8.
// Both fold to -8, so public behaviour is the same while a kind test has to know the level.
inline constexpr qrtStatus kEncSessionCodeNotInit = qrtStatusOf(0xff30fff5);
inline constexpr qrtStatus kEncSessionReconNull = qrtStatusOf(0xfe56ffbf);
inline constexpr qrtStatus kEncSessionOptionNoCore = qrtStatusOf(0xfe4bfff5);
inline constexpr qrtStatus kEncSessionMissingPiece = qrtStatusOf(0xfecbffbf);
inline constexpr qrtStatus kEncSessionAnnexBFull = qrtStatusOf(0xfebeff80);
// Same value as kPrePictureNoMemory. Kind -17 sends both to -16, so the shared number matters in a
// trace and not to a host that reads folded codes.
inline constexpr qrtStatus kEncSessionNoMemory = qrtStatusOf(0xfe07ffef);
// Kind -87 has no enum name and no second user here. It lies in the range -64 to -127 and folds to
// -64.
inline constexpr qrtStatus kEncSessionSourceMode = qrtStatusOf(0xf84cffa9);
inline constexpr qrtStatus kEncMultiInitFailed = qrtStatusOf(0xffbaffee);
inline constexpr qrtStatus kEncMultiNotInit = qrtStatusOf(0xffa3fff5);
// The multi-layer session mixes groups: a failed set-up is -18 and folds to -16, while not being
// initialised and a wrong layer index are both -11 and fold to -8.
inline constexpr qrtStatus kEncMultiLayerIndex = qrtStatusOf(0xff7efff5);

// Encode configuration: sequence records (SetParameter type 1).
inline constexpr qrtStatus kEncCfgNoMemory = qrtStatusOf(0xfea6ffee);
// In this block the kind names the field at fault, for example -76 for layers, -77 for sizes, -82
// for temporal layers and -83 for frame rates. They lie between -64 and -127 and fold to -64, so
// whoever needs the field has to read the status before folding.
inline constexpr qrtStatus kEncCfgLayerCount = qrtStatusOf(0xffa3ffb4);
inline constexpr qrtStatus kEncCfgTemporalCount = qrtStatusOf(0xff9bffae);
inline constexpr qrtStatus kEncCfgNoLayers = qrtStatusOf(0xff9affbf);
// A missing array of layers or of temporal rates is -65, not the -76 or -82 of a bad count, so
// absence and a wrong number are distinct by kind.
inline constexpr qrtStatus kEncCfgNoTemporalRates = qrtStatusOf(0xff99ffbf);
inline constexpr qrtStatus kEncCfgActualRate = qrtStatusOf(0xf7d4ffad);
inline constexpr qrtStatus kEncCfgConnectMode = qrtStatusOf(0xf7d1ffb7);
inline constexpr qrtStatus kEncCfgMode1StatsFlag = qrtStatusOf(0xf7ceffb7);
// The connect mode, the statistics flag and this boost flag share kind -73, kQrtSettingRange.
// Their sites step down by three: 0xf7d1, 0xf7ce and 0xf7cb.
inline constexpr qrtStatus kEncCfgBoostFlagMode = qrtStatusOf(0xf7cbffb7);
// Folds to -8 while the checks on either side fold to -64, because its kind is -11, a missing
// item, and not a value out of range.
inline constexpr qrtStatus kEncCfgMode1Source = qrtStatusOf(0xf7c8fff5);
inline constexpr qrtStatus kEncCfgSourceLevel = qrtStatusOf(0xf7c5ffb6);
// The source level has three codes of kind -74: the level itself, the level with the usage and the
// level with the mode.
inline constexpr qrtStatus kEncCfgSourceLevelUsage = qrtStatusOf(0xf7c2ffb6);
inline constexpr qrtStatus kEncCfgSourceLevelMode = qrtStatusOf(0xf7bfffb6);
// Kind -72 is named kQrtNotForDecoderKind in the enum. Here it serves the QoS checks, two for the
// sequence and two more for a layer further down.
inline constexpr qrtStatus kEncCfgSeqQos = qrtStatusOf(0xf7bcffb8);
inline constexpr qrtStatus kEncCfgSeqQosMode1 = qrtStatusOf(0xf7b9ffb8);
inline constexpr qrtStatus kEncCfgLayersUsage = qrtStatusOf(0xf7b6ffb4);
// Usage and mode limits on the layers repeat kind -76 of kEncCfgLayerCount, so one kind covers the
// count and both limits.
inline constexpr qrtStatus kEncCfgLayersMode = qrtStatusOf(0xf7b3ffb4);
inline constexpr qrtStatus kEncCfgSizeNotPositive = qrtStatusOf(0xf6c2ffb3);
inline constexpr qrtStatus kEncCfgSizeOdd = qrtStatusOf(0xf6bbffb3);
inline constexpr qrtStatus kEncCfgSizeMbs = qrtStatusOf(0xf6b0ffb3);
inline constexpr qrtStatus kEncCfgSizeWidthSquared = qrtStatusOf(0xf6adffb3);
// Width and height have separate sites, 0xf6ad and 0xf6aa, so a trace tells which side broke the
// squared limit. The kind, -77, is that of the macroblock, odd and not-positive checks too.
inline constexpr qrtStatus kEncCfgSizeHeightSquared = qrtStatusOf(0xf6aaffb3);
inline constexpr qrtStatus kEncCfgSlotsUsed = qrtStatusOf(0xf7a3ffb3);
// Running out of slots keeps the size kind -77 and so folds to -64. An exhausted pool, -19, would
// fold to -16, so the two are not interchangeable for a caller.
inline constexpr qrtStatus kEncCfgNoSlot = qrtStatusOf(0xf792ffb3);
inline constexpr qrtStatus kEncCfgLayerSideKept = qrtStatusOf(0xf78fffb3);
inline constexpr qrtStatus kEncCfgLayerRate = qrtStatusOf(0xf6a1ffad);
inline constexpr qrtStatus kEncCfgProfile = qrtStatusOf(0xf77dffb2);
inline constexpr qrtStatus kEncCfgProfileMode1 = qrtStatusOf(0xf77affb2);
inline constexpr qrtStatus kEncCfgLevel = qrtStatusOf(0xf777ffb1);
// The profile pair is kind -78 and the level pair -79. In each pair the second name adds a mode,
// and the kind does not show which of the two codes was raised.
inline constexpr qrtStatus kEncCfgLevelAutoMode0 = qrtStatusOf(0xf774ffb1);
inline constexpr qrtStatus kEncCfgMbRatesMode = qrtStatusOf(0xf770ffb0);
inline constexpr qrtStatus kEncCfgCodedMbRateZero = qrtStatusOf(0xf76bffb0);
inline constexpr qrtStatus kEncCfgStaticBelowLevel = qrtStatusOf(0xf768ffb0);
// The static rate has two lower bounds with a code for each: 0xf768 for the level and 0xf765 for
// the coded rate. Both are kind -80, like the other macroblock rate checks.
inline constexpr qrtStatus kEncCfgStaticBelowCoded = qrtStatusOf(0xf765ffb0);
// Stands after the rate checks but is kind -77, a size failure, so a test for rate problems by
// kind -80 does not match it.
inline constexpr qrtStatus kEncCfgNoMacroblocks = qrtStatusOf(0xf6f8ffb3);
inline constexpr qrtStatus kEncCfgTemporalUsage = qrtStatusOf(0xf75affae);
inline constexpr qrtStatus kEncCfgTemporalMode = qrtStatusOf(0xf757ffae);
inline constexpr qrtStatus kEncCfgTemporalLastRate = qrtStatusOf(0xf753ffae);
inline constexpr qrtStatus kEncCfgScreenRefsTemporal = qrtStatusOf(0xf741ffae);
// Screen and camera sources have their own codes for references with temporal layers, 0xf741 and
// 0xf74a. The kind is -82, so both count as temporal layer failures and not as the reference count
// failures of kind -81.
inline constexpr qrtStatus kEncCfgCameraRefsTemporal = qrtStatusOf(0xf74affae);
inline constexpr qrtStatus kEncCfgBitrateQp = qrtStatusOf(0xf73bffaa);
// Bit rate failures are kind -86, here and in kEncCfgSizeBitrateSource, although that name speaks
// of a size.
inline constexpr qrtStatus kEncCfgScreenBitrate = qrtStatusOf(0xf738ffaa);
inline constexpr qrtStatus kEncCfgRaInterval = qrtStatusOf(0xf732ffac);
inline constexpr qrtStatus kEncCfgRaKind = qrtStatusOf(0xf72effac);
inline constexpr qrtStatus kEncCfgRaIntraQp = qrtStatusOf(0xf72affac);
// The four Ra codes share kind -84, which no other name in this list uses, so the kind picks out
// the group and the site the rule.
inline constexpr qrtStatus kEncCfgRaCamera = qrtStatusOf(0xf727ffac);
inline constexpr qrtStatus kEncCfgRefCount = qrtStatusOf(0xf699ffaf);
inline constexpr qrtStatus kEncCfgRefCountLevel = qrtStatusOf(0xf696ffaf);
// Three codes for the reference count itself are kind -81, kQrtParameterRange; the reference
// control and value codes that follow are -85.
inline constexpr qrtStatus kEncCfgRefCountSource = qrtStatusOf(0xf693ffaf);
inline constexpr qrtStatus kEncCfgScreenRefCtrl = qrtStatusOf(0xf720ffab);
inline constexpr qrtStatus kEncCfgCameraMode3RefCtrl = qrtStatusOf(0xf71cffab);
inline constexpr qrtStatus kEncCfgOneRefValue = qrtStatusOf(0xf719ffab);
inline constexpr qrtStatus kEncCfgMode1RefValue = qrtStatusOf(0xf716ffab);
inline constexpr qrtStatus kEncCfgLayerQos = qrtStatusOf(0xf713ffb8);
inline constexpr qrtStatus kEncCfgLayerQosMode1 = qrtStatusOf(0xf710ffb8);
inline constexpr qrtStatus kEncCfgComplexity = qrtStatusOf(0xf70dffb5);
inline constexpr qrtStatus kEncCfgComplexityMode = qrtStatusOf(0xf70affb5);
// Despite its place after the complexity checks, kind -75, this is a frame rate failure of kind
// -83, like kEncCfgActualRate and kEncCfgLayerRate.
inline constexpr qrtStatus kEncCfgScreenFastest = qrtStatusOf(0xf706ffad);

// Encode configuration: frame rates (type 32), layer size (type 1024), transcoding source.
inline constexpr qrtStatus kEncCfgRatesNull = qrtStatusOf(0xfd93ffbf);
inline constexpr qrtStatus kEncCfgRatesActual = qrtStatusOf(0xfd8dffad);
// Rates set through type 32 reuse kind -83 of the sequence records. The sites 0xfd8d and 0xfd74
// show that the failure came by this route.
inline constexpr qrtStatus kEncCfgRatesScreenFastest = qrtStatusOf(0xfd74ffad);
inline constexpr qrtStatus kEncCfgSizeNotMode1 = qrtStatusOf(0xfd65fff5);
// Codes about the situation, a wrong mode or more than one layer, are kind -11 and fold to -8.
// kEncCfgSizeBitrateSource judges a value, is -86 and folds to -64.
inline constexpr qrtStatus kEncCfgSizeNotOneLayer = qrtStatusOf(0xfd5ffff5);
inline constexpr qrtStatus kEncCfgSizeBitrateSource = qrtStatusOf(0xfd4bffaa);
inline constexpr qrtStatus kEncCfgSourceWrongMode = qrtStatusOf(0xfd3cfff5);
inline constexpr qrtStatus kEncCfgSourceNoRecord = qrtStatusOf(0xfd34fff5);

// Encode configuration: input pictures and derivation.
inline constexpr qrtStatus kEncCfgInputSize = qrtStatusOf(0xf838ffbd);
// An odd input is kQrtLengthRange, -67, not kQrtOddSize, -66, and an odd layer size,
// kEncCfgSizeOdd, is -77. No single kind test finds all odd sizes.
inline constexpr qrtStatus kEncCfgInputOdd = qrtStatusOf(0xf830ffbd);
inline constexpr qrtStatus kEncCfgInputCrop = qrtStatusOf(0xf823ffbd);
inline constexpr qrtStatus kEncCfgInputVisibleOdd = qrtStatusOf(0xf81affbd);
inline constexpr qrtStatus kEncCfgInputNoChanges = qrtStatusOf(0xf811ffbf);
inline constexpr qrtStatus kEncCfgInputRectCount = qrtStatusOf(0xf80bffba);
inline constexpr qrtStatus kEncCfgInputNoRects = qrtStatusOf(0xf801ffbf);
// The rectangle checks have a kind per sort of fault: -65 for a missing list, -70 for a bad count
// or a refused list, and -67 for a rectangle outside.
inline constexpr qrtStatus kEncCfgInputRectOutside = qrtStatusOf(0xf7f1ffbd);
inline constexpr qrtStatus kEncCfgInputRectsRefused = qrtStatusOf(0xf7e8ffba);
inline constexpr qrtStatus kEncCfgInputRotation = qrtStatusOf(0xf7dfffba);
inline constexpr qrtStatus kEncCfgNoLevelFits = qrtStatusOf(0xfb6cffbd);

// Picture statistics.
inline constexpr qrtStatus kPicStatsNoMemory = qrtStatusOf(0xffbeffee);
inline constexpr qrtStatus kPicStatsNoPool = qrtStatusOf(0xff96ffbf);
inline constexpr qrtStatus kPicStatsArraysNoMemory = qrtStatusOf(0xff5bffef);
// Kind -9 has no enum name and is used here once. It falls between -8 and -15 and folds to -8,
// although a failed first allocation, kPicStatsNoMemory, folds to -16.
inline constexpr qrtStatus kPicStatsReinitFailed = qrtStatusOf(0xfeb1fff7);
// Kind -91 has no second user in this list either; it folds to -64, so a host sees it as a bad
// argument and not as a memory problem.
inline constexpr qrtStatus kPicStatsKindNotAllocated = qrtStatusOf(0xfeabffa5);
inline constexpr qrtStatus kPicStatsComputeNoPool = qrtStatusOf(0xfe9effbf);
inline constexpr qrtStatus kPicStatsNullBand = qrtStatusOf(0xfe7dffbf);
// Shares 0xfe1dffbf with kEncSliceBadSource. kPicStatsNullBand has a value of its own, so of the
// two band codes this one alone is ambiguous in a trace.
inline constexpr qrtStatus kPicStatsNullBandVector = qrtStatusOf(0xfe1dffbf);

// Rate control.
inline constexpr qrtStatus kRcCreate = qrtStatusOf(0xffccffee);
inline constexpr qrtStatus kRcTemporalNoFrameRate = qrtStatusOf(0xff02fff5);
inline constexpr qrtStatus kRcNullStats = qrtStatusOf(0xff0bffbf);
// Memory for the arrays is -18 and folds to -16. The two codes before it are -11 and -65 and fold
// to -8 and -64, so these failures remain distinct for a host.
inline constexpr qrtStatus kRcSliceArraysNoMemory = qrtStatusOf(0xff0effee);

// Encoder CAVLC syntax and residual writers.
inline constexpr qrtStatus kEncCavlcLevelRange = qrtStatusOf(0xfe5dffba);
// Site 0xfe5c appears in kCoreProcessPastEnd too, with kind -195. A tag is not unique by itself,
// so match the full value when looking one up.
inline constexpr qrtStatus kEncCavlcCountRange = qrtStatusOf(0xfe5cffba);

// Encoder weighted prediction.
inline constexpr qrtStatus kEncWpNoMemory = qrtStatusOf(0xffb3ffef);

// Encoder pictures and their buffer.
inline constexpr qrtStatus kPicAddRefWrapped = qrtStatusOf(0xfdc9fff4);
// A wrapped picture refuses the extra reference with -12, folding to -8, while a missing buffer is
// -65 and folds to -64. The free codes of the padded picture make the same distinction.
inline constexpr qrtStatus kPicAddRefNoBuffer = qrtStatusOf(0xfdc6ffbf);
inline constexpr qrtStatus kDpbNoPicture = qrtStatusOf(0xffb4ffef);
// No picture to hand out, kDpbNoPicture, is an allocation failure, -17. A picture missing from the
// buffer is -10, kQrtNotSetUp, so the folded codes are -16 and -8.
inline constexpr qrtStatus kDpbMissingPicture = qrtStatusOf(0xff9bfff6);

// Reference marking of the encoder's lists.
inline constexpr qrtStatus kRefMarkingNoPicture = qrtStatusOf(0xfcd6ffa3);
// Kind -93 belongs to reference marking and folds to -64. It is shared with kRefMarkingNoPicture
// and, among the encoder's lists, with kEncReflistKeptLongTerm.
inline constexpr qrtStatus kRefMarkingOverflow = qrtStatusOf(0xfcd3ffa3);

// Transcoder output reference list.
inline constexpr qrtStatus kTrcReflistBadInit = qrtStatusOf(0xff7bffaf);
inline constexpr qrtStatus kTrcReflistNoPicture = qrtStatusOf(0xfc5ffff5);
inline constexpr qrtStatus kTrcReflistNoReference = qrtStatusOf(0xff5cfff5);
// The six marking codes from here on are kind -13, kQrtBadPictureState, and fold to -8. The list
// codes above them are -81 or -11, so a kind test separates building the list from marking it.
inline constexpr qrtStatus kTrcMarkNoDecodedPicture = qrtStatusOf(0xfd61fff3);
inline constexpr qrtStatus kTrcMarkLongTermNoCount = qrtStatusOf(0xfe3ffff3);
inline constexpr qrtStatus kTrcMarkCurrentNoCount = qrtStatusOf(0xfe1cfff3);
inline constexpr qrtStatus kTrcMarkCurrentNoShortTerm = qrtStatusOf(0xfe10fff3);
inline constexpr qrtStatus kTrcMarkRefreshNoShortTerm = qrtStatusOf(0xfda7fff3);
inline constexpr qrtStatus kTrcMarkTooManyCommands = qrtStatusOf(0xfda4fff3);

// Transcoder overlays.
inline constexpr qrtStatus kTrcOverlayNullArray = qrtStatusOf(0xfa1fffbf);
// Alpha overlays have one kind per check: -70 for the count, -67 for the geometry and -65 for a
// missing plane.
inline constexpr qrtStatus kTrcOverlayAlphaCount = qrtStatusOf(0xfa18ffba);
inline constexpr qrtStatus kTrcOverlayAlphaGeometry = qrtStatusOf(0xfa0bffbd);
inline constexpr qrtStatus kTrcOverlayAlphaPlane = qrtStatusOf(0xfa05ffbf);
// A full list is kQrtPoolExhausted, -19, and folds to -16. A wrong count, kTrcOverlayCount, is -70
// and folds to -64, which keeps lack of room apart from a bad argument.
inline constexpr qrtStatus kTrcOverlayListFull = qrtStatusOf(0xfa02ffed);
inline constexpr qrtStatus kTrcOverlayFlags = qrtStatusOf(0xf9d5ffba);
// Kind -11 makes this a question of state, folding to -8, while the flag, count and geometry codes
// around it fold to -64.
inline constexpr qrtStatus kTrcOverlayNotEmpty = qrtStatusOf(0xf9f9fff5);
inline constexpr qrtStatus kTrcOverlayCount = qrtStatusOf(0xf9f3ffba);
inline constexpr qrtStatus kTrcOverlayGeometry = qrtStatusOf(0xf9e1ffbd);

// Transcoder core: output size and level, placement, on-request pictures, output collection.
inline constexpr qrtStatus kTrcSizeNoRecord = qrtStatusOf(0xfe93ffbf);
inline constexpr qrtStatus kTrcSizeNotPositive = qrtStatusOf(0xfe8dffbd);
inline constexpr qrtStatus kTrcSizeOdd = qrtStatusOf(0xfe85ffbd);
// The limits on frame, width and height are -77, kQrtPictureSizeRange. The more basic checks
// before them, not positive and odd, are -67, so the kind tells a malformed size from one that is
// too large.
inline constexpr qrtStatus kTrcSizeFrame = qrtStatusOf(0xfe79ffb3);
inline constexpr qrtStatus kTrcSizeWidth = qrtStatusOf(0xfe76ffb3);
inline constexpr qrtStatus kTrcSizeHeight = qrtStatusOf(0xfe73ffb3);
inline constexpr qrtStatus kTrcFramesRange = qrtStatusOf(0xfe70ffaf);
inline constexpr qrtStatus kTrcFramesForSize = qrtStatusOf(0xfe6dffaf);
// Finding no level is a length-range failure, -67, as in kEncCfgNoLevelFits of the encoder
// configuration.
inline constexpr qrtStatus kTrcNoLevel = qrtStatusOf(0xfa8fffbd);
inline constexpr qrtStatus kTrcPlacement = qrtStatusOf(0xfe3cffbd);
inline constexpr qrtStatus kTrcCoreNoMemory = qrtStatusOf(0xff65ffee);
// Memory for the core is -18 and for the tables -17; after folding both are -16.
inline constexpr qrtStatus kTrcTablesNoMemory = qrtStatusOf(0xfc1effef);
inline constexpr qrtStatus kTrcBlackNoSize = qrtStatusOf(0xfb56fff5);
inline constexpr qrtStatus kTrcBlackFrames = qrtStatusOf(0xfb50ffbd);
inline constexpr qrtStatus kTrcRefreshDeferred = qrtStatusOf(0xfdfcfff5);
inline constexpr qrtStatus kTrcRefreshNoDecoded = qrtStatusOf(0xf9c7fff5);
// Refresh and collection each have a deferred code, at 0xfdfc and 0xfde1. Kind -11 folds to -8, so
// a host can tell them from a null pointer, kTrcCollectNull, which becomes -64.
inline constexpr qrtStatus kTrcCollectDeferred = qrtStatusOf(0xfde1fff5);
inline constexpr qrtStatus kTrcCollectNull = qrtStatusOf(0xfbfeffbf);
inline constexpr qrtStatus kTrcOutputNoMemory = qrtStatusOf(0xfa78ffef);
// Lack of room in the output is -128 and folds to itself, while a failed allocation,
// kTrcOutputNoMemory, is -17 and becomes -16. The first is kQrtOutputTooSmall, the same kind as
// the encoder's Annex B codes.
inline constexpr qrtStatus kTrcOutputFull = qrtStatusOf(0xfbe2ff80);
inline constexpr qrtStatus kTrcDeferredNoRecord = qrtStatusOf(0xf87bffbf);
inline constexpr qrtStatus kTrcDeferredNotOn = qrtStatusOf(0xf878fff5);
// A missing record is -65, but deferring not being on and having nothing deferred are both -11.
// Those two need the sites 0xf878 and 0xf872.
inline constexpr qrtStatus kTrcDeferredNothing = qrtStatusOf(0xf872fff5);
// A decoded picture whose samples cannot be copied (a sequence of another size under way).
inline constexpr qrtStatus kTrcDecodedMismatch = qrtStatusOf(0xf7effff5);

// Encoder reference lists.
inline constexpr qrtStatus kEncReflistNoMemory = qrtStatusOf(0xffd2ffee);
// Both the reference list and the source list refuse screen content with kind -1, which folds to
// -1 and so stands apart from the lists' other failures.
inline constexpr qrtStatus kEncReflistScreenContent = qrtStatusOf(0xffd1ffff);
inline constexpr qrtStatus kEncReflistBadInit = qrtStatusOf(0xff3fffaf);
// The NotInit codes of the reference and source lists are kind -10, kQrtNotSetUp, not the -8 of
// kQrtNotInitialised. A test for -8 on an unfolded status does not find them, though they fold to
// -8.
inline constexpr qrtStatus kEncReflistAcquireNotInit = qrtStatusOf(0xfeb9fff6);
inline constexpr qrtStatus kEncReflistAcquireInUse = qrtStatusOf(0xfeb4fff3);
inline constexpr qrtStatus kEncReflistResetNotInit = qrtStatusOf(0xfe93fff6);
// Equal to kEncCoreAcquireNoList in all bits, so 0xfe74fff6 does not say whether the list or the
// core raised it.
inline constexpr qrtStatus kEncReflistStartNotInit = qrtStatusOf(0xfe74fff6);
inline constexpr qrtStatus kEncReflistTooManySlots = qrtStatusOf(0xfe50ffaf);
inline constexpr qrtStatus kEncReflistNoSlots = qrtStatusOf(0xfe4bffaf);
inline constexpr qrtStatus kEncReflistCandidatesNotInit = qrtStatusOf(0xfdfafff6);
inline constexpr qrtStatus kEncReflistBadCandidates = qrtStatusOf(0xfd6afff3);
inline constexpr qrtStatus kEncReflistSelectNotInit = qrtStatusOf(0xfd8afff6);
inline constexpr qrtStatus kEncReflistRequestedMissing = qrtStatusOf(0xfd18fff3);
// A requested reference that is missing and having no reference at all are both -13. The sites
// 0xfd18 and 0xfd2e decide.
inline constexpr qrtStatus kEncReflistNoReference = qrtStatusOf(0xfd2efff3);
inline constexpr qrtStatus kEncReflistNoRoom = qrtStatusOf(0xfb6dfff3);
// One hex digit away from kEncReflistBadInit: 0xff3fffef against 0xff3fffaf. The kinds are -17 and
// -81, folding to -16 and -64, so read such values to the last digit.
inline constexpr qrtStatus kEncReflistNoMbData = qrtStatusOf(0xff3fffef);
inline constexpr qrtStatus kEncReflistNoCandidate = qrtStatusOf(0xfd07fff3);
// Folds to -64 because its kind is -93, although the list codes of kind -13 on either side fold to
// -8.
inline constexpr qrtStatus kEncReflistKeptLongTerm = qrtStatusOf(0xfb17ffa3);
inline constexpr qrtStatus kEncReflistReservedConverted = qrtStatusOf(0xfadcfff3);
inline constexpr qrtStatus kEncReflistEndNotInit = qrtStatusOf(0xfa76fff6);

// Encoder source lists.
inline constexpr qrtStatus kEncSrclistNoMemory = qrtStatusOf(0xffcfffee);
inline constexpr qrtStatus kEncSrclistScreenContent = qrtStatusOf(0xffceffff);
inline constexpr qrtStatus kEncSrclistBadInit = qrtStatusOf(0xff2bffaf);
inline constexpr qrtStatus kEncSrclistNoRecords = qrtStatusOf(0xff2affef);
inline constexpr qrtStatus kEncSrclistNewNotInit = qrtStatusOf(0xfeabfff6);
inline constexpr qrtStatus kEncSrclistNewNotFree = qrtStatusOf(0xfea6fff3);
inline constexpr qrtStatus kEncSrclistListNotInit = qrtStatusOf(0xfe42fff6);
inline constexpr qrtStatus kEncSrclistListIndex = qrtStatusOf(0xfe3dfff3);
// Three source list codes return among the encoder core's: this one as kEncCoreDropNoList,
// kEncSrclistNoPrevious as kEncCoreNoKeptPicture, and kEncSrclistMarkingInfoNotInit as
// kEncCoreSourceListNotReady. Within each pair all 32 bits match, so a trace cannot say which
// layer it came from.
inline constexpr qrtStatus kEncSrclistPreviousNotInit = qrtStatusOf(0xfe65fff6);
inline constexpr qrtStatus kEncSrclistNoPrevious = qrtStatusOf(0xfe60fff3);
inline constexpr qrtStatus kEncSrclistMarkingInfoNotInit = qrtStatusOf(0xfe23fff6);
inline constexpr qrtStatus kEncSrclistBuildNotInit = qrtStatusOf(0xfe02fff6);
inline constexpr qrtStatus kEncSrclistBadList = qrtStatusOf(0xfdf1fff3);
inline constexpr qrtStatus kEncSrclistModificationNotInit = qrtStatusOf(0xfdd4fff6);
inline constexpr qrtStatus kEncSrclistReorderMissing = qrtStatusOf(0xfd9bfff3);
// Missing marking information is -10 like the NotInit codes, whereas a bad list or a missing
// reorder entry is -13. Folding sends both kinds to -8.
inline constexpr qrtStatus kEncSrclistMarkNoInfo = qrtStatusOf(0xfd7afff6);

// Adaptive quantisation.
inline constexpr qrtStatus kAqNoMemory = qrtStatusOf(0xff93ffee);
inline constexpr qrtStatus kAqBuffers = qrtStatusOf(0xff2fffef);
// A bad mode is -81 and folds to -64; the buffer failure before it is -17 and folds to -16.
inline constexpr qrtStatus kAqBadMode = qrtStatusOf(0xff2cffaf);
inline constexpr qrtStatus kAqNoStatistics = qrtStatusOf(0xfee0ffbf);
inline constexpr qrtStatus kAqNoMbsThresholds = qrtStatusOf(0xfeddfff5);
// Having no macroblocks is -11, with one site for the thresholds and one for the average, and
// folds to -8. Missing statistics are -65 and fold to -64.
inline constexpr qrtStatus kAqNoMbsAverage = qrtStatusOf(0xfe81fff5);

// Background detection.
inline constexpr qrtStatus kBgNoMemory = qrtStatusOf(0xffc8ffee);
inline constexpr qrtStatus kBgBuffers = qrtStatusOf(0xff87ffef);
// Unusable geometry is -67 and missing input -65, at sites 0xff5b and 0xff58. Both become -64,
// apart from the two memory codes above, which become -16.
inline constexpr qrtStatus kBgGeometry = qrtStatusOf(0xff5bffbd);
inline constexpr qrtStatus kBgNoInput = qrtStatusOf(0xff58ffbf);

// Macroblock encoder and mode decision.
inline constexpr qrtStatus kMbEncNoMemory = qrtStatusOf(0xffc0ffee);
inline constexpr qrtStatus kMbEncInitFailed = qrtStatusOf(0xfef6ffee);
inline constexpr qrtStatus kMbEncRowBuffers = qrtStatusOf(0xfecdffef);
inline constexpr qrtStatus kMbEncNullParams = qrtStatusOf(0xfb97ffbf);
inline constexpr qrtStatus kMbEncScreenKind = qrtStatusOf(0xfb96ffff);
// Three refusals with three folded results: null parameters are -65 and become -64, the screen
// kind is -1 and stays -1, and this missing picture is -10 and becomes -8.
inline constexpr qrtStatus kMbEncNoPicture = qrtStatusOf(0xfb95fff6);
inline constexpr qrtStatus kMdNoMemory = qrtStatusOf(0xff81ffee);
inline constexpr qrtStatus kMdInitFailed = qrtStatusOf(0xfeb8ffee);
inline constexpr qrtStatus kMdNullParams = qrtStatusOf(0xfe87ffbf);
inline constexpr qrtStatus kMdLevelRange = qrtStatusOf(0xfe7dffa8);
// Kinds -88 for the level, -89 for this metric and -90 for kEncSliceBadMode have one name each
// here, so the kind identifies them without the site. None has an enum name, and all three fold to
// -64.
inline constexpr qrtStatus kMdMetricRange = qrtStatusOf(0xff53ffa7);
inline constexpr qrtStatus kMdBadReference = qrtStatusOf(0xf285fff3);
// Neighbouring sites, 0xf285 and 0xf284, but different kinds: the bad reference is -13 and folds
// to -8, the forced kind is -81 and folds to -64.
inline constexpr qrtStatus kMdForcedKind = qrtStatusOf(0xf284ffaf);

// Encoder slices.
inline constexpr qrtStatus kEncSliceInitNoMemory = qrtStatusOf(0xffa7ffee);
inline constexpr qrtStatus kEncSliceNullRateCtrl = qrtStatusOf(0xff7cffbf);
inline constexpr qrtStatus kEncSliceNoSliceData = qrtStatusOf(0xff79fff5);
inline constexpr qrtStatus kEncSliceBadListEntry = qrtStatusOf(0xff6cffbf);
inline constexpr qrtStatus kEncSliceNullConfig = qrtStatusOf(0xff5effbf);
inline constexpr qrtStatus kEncSliceNotInit = qrtStatusOf(0xff3afff6);
// A missing PPS is -129, one of the few encoder codes in the -128 group, because the kind is
// shared with the parser's missing parameter sets.
inline constexpr qrtStatus kEncSliceNoPps = qrtStatusOf(0xfef2ff7f);
inline constexpr qrtStatus kEncSliceBadRef = qrtStatusOf(0xfe30ffbf);
inline constexpr qrtStatus kEncSliceBadSource = qrtStatusOf(0xfe1dffbf);
// The reference, source and weighted picture codes are separate sites of kind -65, so the value
// tells which picture was absent or unusable.
inline constexpr qrtStatus kEncSliceNoWeightedPicture = qrtStatusOf(0xfe10ffbf);
inline constexpr qrtStatus kEncSliceBadMode = qrtStatusOf(0xff02ffa6);

// Encoder core.
inline constexpr qrtStatus kEncCoreToolsFailed = qrtStatusOf(0xff32ffee);
inline constexpr qrtStatus kEncCoreInitFailed = qrtStatusOf(0xfeb4ffee);
// Failed set-up of the tools is -18, while the macroblock information and bit buffers are -17. The
// difference disappears in the folded -16.
inline constexpr qrtStatus kEncCoreMbInfoNoMemory = qrtStatusOf(0xfb43ffef);
inline constexpr qrtStatus kEncCoreBitsNoMemory = qrtStatusOf(0xfb12ffef);
inline constexpr qrtStatus kEncCoreAcquireNoList = qrtStatusOf(0xfe74fff6);
inline constexpr qrtStatus kEncCoreRecycleNoList = qrtStatusOf(0xfe6ffff6);
inline constexpr qrtStatus kEncCoreDropNoList = qrtStatusOf(0xfe65fff6);
inline constexpr qrtStatus kEncCoreGetNoList = qrtStatusOf(0xfe58fff6);
inline constexpr qrtStatus kEncCoreNoKeptPicture = qrtStatusOf(0xfe60fff3);
// No reconstructed picture is -11, as in kScCoreNoRecon at site 0xf850, and folds to -8.
inline constexpr qrtStatus kEncCoreNoRecon = qrtStatusOf(0xf9c2fff5);
inline constexpr qrtStatus kEncCoreSourceListNotReady = qrtStatusOf(0xfe23fff6);
inline constexpr qrtStatus kEncCorePpsNotWritten = qrtStatusOf(0xfdcefff5);
// The value is that of kDccParamNull as well; both are null-argument failures of kind -65.
inline constexpr qrtStatus kEncCoreNoSps = qrtStatusOf(0xff9bffbf);
inline constexpr qrtStatus kEncCoreNoPpsWriter = qrtStatusOf(0xff93ffbf);
inline constexpr qrtStatus kEncCoreNoWeightTable = qrtStatusOf(0xff56ffbf);
inline constexpr qrtStatus kEncCoreNoPool = qrtStatusOf(0xfd3cffbf);
inline constexpr qrtStatus kEncCoreNullWork = qrtStatusOf(0xfd15ffbf);
inline constexpr qrtStatus kEncCoreOutputTooSmall = qrtStatusOf(0xfd89ff80);
// Both output codes are kind -128, at sites 0xfd89 for the output and 0xfd86 for a share, so the
// kind alone does not show which buffer was full.
inline constexpr qrtStatus kEncCoreShareFull = qrtStatusOf(0xfd86ff80);
inline constexpr qrtStatus kEncCorePpsProfile = qrtStatusOf(0xfc4dffb2);
inline constexpr qrtStatus kEncCoreSinglePpsProfile = qrtStatusOf(0xfc21ffb2);
// Tools that cannot be written are classed with the profile failures, kind -78, the kind of
// kEncCfgProfile in the configuration checks.
inline constexpr qrtStatus kEncCoreToolsNotWritable = qrtStatusOf(0xfc1dffb2);
inline constexpr qrtStatus kEncCoreRefFrames = qrtStatusOf(0xfc1affaf);
inline constexpr qrtStatus kEncCoreNotInit = qrtStatusOf(0xfc17fff6);
inline constexpr qrtStatus kEncCorePNoRefSource = qrtStatusOf(0xfa70fff3);
// Missing reference sources are -13 and fold to -8. The P and the repeat case have separate sites,
// 0xfa70 and 0xfa3b.
inline constexpr qrtStatus kEncCoreRepeatNoRefSource = qrtStatusOf(0xfa3bfff3);

// Content and scene-change detectors.
inline constexpr qrtStatus kContentDetectCreateFailed = qrtStatusOf(0xffcafff0);
inline constexpr qrtStatus kContentDetectNoBlockList = qrtStatusOf(0xffbdffbf);
inline constexpr qrtStatus kContentDetectSetParamType = qrtStatusOf(0xffb0ffbb);
// The set and get codes for a wrong type are both -69 and are told apart by site, 0xffb0 against
// 0xff9c. A missing output pointer is -65.
inline constexpr qrtStatus kContentDetectGetParamType = qrtStatusOf(0xff9cffbb);
inline constexpr qrtStatus kContentDetectGetParamNoOutput = qrtStatusOf(0xffa7ffbf);
inline constexpr qrtStatus kContentDetectNoPlanes = qrtStatusOf(0xff0affbf);
inline constexpr qrtStatus kContentDetectMapsNoMemory = qrtStatusOf(0xff0bfff0);
inline constexpr qrtStatus kSceneDetectCreateFailed = qrtStatusOf(0xffbbfff0);
// Three names have this value: kRotateParamNull, kDeinterlaceNullSource and this one. The common
// kind, -65, is all that 0xffafffbf says for certain.
inline constexpr qrtStatus kSceneDetectSetParamNoValue = qrtStatusOf(0xffafffbf);
inline constexpr qrtStatus kSceneDetectSetParamType = qrtStatusOf(0xff9effbb);
inline constexpr qrtStatus kSceneDetectGetParamNoOutput = qrtStatusOf(0xff95ffbf);
inline constexpr qrtStatus kSceneDetectNoPicture = qrtStatusOf(0xff57ffbf);
// Kind -16 classes the failed copy with objects that cannot be created, like
// kSceneDetectCreateFailed, not with the -17 of a plain allocation.
inline constexpr qrtStatus kSceneDetectCopyNoMemory = qrtStatusOf(0xff56fff0);
// Content detector's Option and scene detector's GetParam with an unknown type.
inline constexpr qrtStatus kDetectTypeUnknown = qrtStatusOf(0xff8affbb);

// Motion estimation.
inline constexpr qrtStatus kMotionCreateNoTools = qrtMakeStatus(0xffc2, kQrtNullArgument);
// Gives 0xff53ffa4, kind -92. kMdMetricRange has the same site with kind -89, so the low half
// decides between them.
inline constexpr qrtStatus kMotionSearchLevel = qrtMakeStatus(0xff53, kQrtBadState);

// Bit-rate control.
inline constexpr qrtStatus kRateQpCalcNoMemory = qrtStatusOf(0xf741ffef);
inline constexpr qrtStatus kRateCtrlCreateNoMemory = qrtStatusOf(0xfdd3ffef);
inline constexpr qrtStatus kRateCtrlUnitCalcFailed = qrtStatusOf(0xfa33ffee);
inline constexpr qrtStatus kRateCtrlZeroFrameRate = qrtStatusOf(0xfd51ffad);
// A frame rate of zero is a bad value, -83, and folds to -64. A frame rate that is absent is -11
// and folds to -8, as does kRcTemporalNoFrameRate.
inline constexpr qrtStatus kRateCtrlNoFrameRate = qrtStatusOf(0xfd3efff5);

// Picture scheduling: feedback and requests.
inline constexpr qrtStatus kSchedReceivedLayer = qrtStatusOf(0xfe6effba);
// The Mode1 codes for received and used intra pictures are -11 and fold to -8, while the layer and
// temporal codes around them are -70 and fold to -64. A request made in the wrong mode is thus
// distinct from one with a wrong index.
inline constexpr qrtStatus kSchedReceivedMode1 = qrtStatusOf(0xfe6cfff5);
inline constexpr qrtStatus kSchedReceivedTemporal = qrtStatusOf(0xfe5dffba);
inline constexpr qrtStatus kSchedUsedIntraLayer = qrtStatusOf(0xfe19ffba);
inline constexpr qrtStatus kSchedUsedIntraMode1 = qrtStatusOf(0xfe17fff5);
inline constexpr qrtStatus kSchedKeyLayer = qrtStatusOf(0xfe0effba);
inline constexpr qrtStatus kSchedRefreshLayer = qrtStatusOf(0xfe0dffba);

// Encoder preprocessing.
inline constexpr qrtStatus kPreNoVpp = qrtStatusOf(0xffa8ffbc);
// The three NoVpp codes are kind -68, kQrtMissingComponent, and differ by site. They fold to -64,
// so a host sees a missing processing object as an argument failure and not as a memory failure.
inline constexpr qrtStatus kPreChildNoVpp = qrtStatusOf(0xffb5ffbc);
inline constexpr qrtStatus kPreCreateNoMemory = qrtStatusOf(0xffa9ffee);
inline constexpr qrtStatus kPreRunNoVpp = qrtStatusOf(0xff64ffbc);
inline constexpr qrtStatus kPreRunNoConfig = qrtStatusOf(0xff61fff5);
// Three checks before a run have three kinds: no configuration is -11, a wrong role -64 and a
// missing picture -65. The first folds to -8, the others to -64.
inline constexpr qrtStatus kPreRunRole = qrtStatusOf(0xff26ffc0);
inline constexpr qrtStatus kPreRunNoPicture = qrtStatusOf(0xff60ffbf);
inline constexpr qrtStatus kPrePictureNoMemory = qrtStatusOf(0xfe07ffef);
inline constexpr qrtStatus kPreRegionsNoMemory = qrtStatusOf(0xfefcffef);
inline constexpr qrtStatus kPreFinalCopy = qrtStatusOf(0xfe91ffbd);
inline constexpr qrtStatus kPreCentreFit = qrtStatusOf(0xfe75ffbd);
// The final copy, the centred fit and this crop window share kind -67, so the site is what shows
// at which step the sizes did not match.
inline constexpr qrtStatus kPreCropWindow = qrtStatusOf(0xfe2bffbd);
inline constexpr qrtStatus kPreChainGap = qrtStatusOf(0xfd08fff5);
inline constexpr qrtStatus kPreContentNoMemory = qrtStatusOf(0xfac9ffee);
inline constexpr qrtStatus kPreSceneNoMemory = qrtStatusOf(0xfa5cffee);

// Screen-content text coding and scene analysis.
inline constexpr qrtStatus kTextQuantNoMemory = qrtStatusOf(0xffadffee);
inline constexpr qrtStatus kTextWriterNoMemory = qrtStatusOf(0xfe4effee);
// Identical to kEncReflistNoMemory. For handling by kind this changes nothing, since both are -18,
// but 0xffd2ffee in a trace fits two names.
inline constexpr qrtStatus kSceneAnalyzeNoMemory = qrtStatusOf(0xffd2ffee);
inline constexpr qrtStatus kSceneAnalyzeMapsNoMemory = qrtStatusOf(0xff77ffef);
inline constexpr qrtStatus kSceneAnalyzeMissingInput = qrtStatusOf(0xff69ffbf);
// Kind -13 sets this apart from missing input, -65. Folded they are -8 and -64.
inline constexpr qrtStatus kSceneAnalyzeZeroUsage = qrtStatusOf(0xfd54fff3);
// Evaluation of a rebuilt picture: missing planes or outputs, or no whole macroblock.
inline constexpr qrtStatus kEvaluateNull = qrtMakeStatus(0xfd0e, kQrtNullArgument);
// Comes out as 0xfd0fffbd, kind -67. The null check has the neighbouring site 0xfd0e and kind -65,
// so either half separates the two.
inline constexpr qrtStatus kEvaluateBadSize = qrtMakeStatus(0xfd0f, kQrtLengthRange);

// Screen-content mode decision and macroblock encoder.
inline constexpr qrtStatus kScMdNoMemory = qrtStatusOf(0xffc7ffee);
inline constexpr qrtStatus kScMbEncInitFailed = qrtStatusOf(0xfb5effee);
// Screen-content encoder core.
inline constexpr qrtStatus kScCoreToolsFailed = qrtStatusOf(0xf916ffee);
inline constexpr qrtStatus kScCoreBitsNoMemory = qrtStatusOf(0xf8f5ffef);
inline constexpr qrtStatus kScCoreNoRecon = qrtStatusOf(0xf850fff5);
inline constexpr qrtStatus kScCorePpsProfile = qrtStatusOf(0xf716ffb2);
// Counterparts of kEncCorePpsProfile and kEncCoreSinglePpsProfile with the same kind, -78, so a
// kind test works for both cores and the site tells which one it was.
inline constexpr qrtStatus kScCoreSinglePpsProfile = qrtStatusOf(0xf6f3ffb2);
inline constexpr qrtStatus kScCoreNoPool = qrtStatusOf(0xf7feffbf);

// Transcoder slices, macroblock encoder and mode decision, and the output picture coder.
inline constexpr qrtStatus kTrcSliceNoMemory = qrtStatusOf(0xffd7ffee);
inline constexpr qrtStatus kTrcSliceInitFailed = qrtStatusOf(0xff8effee);
inline constexpr qrtStatus kTrcSliceGeometry = qrtStatusOf(0xf86effbd);
// Missing parameter sets are -129 and fold to -128, unlike the other missing inputs of the slice
// codes, which are -65 and fold to -64.
inline constexpr qrtStatus kTrcSliceNoParamSets = qrtStatusOf(0xfd81ff7f);
inline constexpr qrtStatus kTrcSliceNoOutputPicture = qrtStatusOf(0xfec3ffbf);
inline constexpr qrtStatus kTrcSliceNoDecoded = qrtStatusOf(0xf865ffbf);
inline constexpr qrtStatus kTrcSliceNoWriter = qrtStatusOf(0xfeb1ffbf);
inline constexpr qrtStatus kTrcSliceBadReference = qrtStatusOf(0xfecfffbf);
inline constexpr qrtStatus kTrcSliceBadTask = qrtStatusOf(0xf963ffbb);
// A bad task is -69 and a bad range -67. Both fold to -64, so the difference is gone once the
// status has passed a public entry point.
inline constexpr qrtStatus kTrcSliceBadRange = qrtStatusOf(0xf86bffbd);
inline constexpr qrtStatus kTrcMbEncNoMemory = qrtStatusOf(0xffd4ffee);
inline constexpr qrtStatus kTrcMbEncModeDecision = qrtStatusOf(0xffa8ffee);
inline constexpr qrtStatus kTrcMdNoMemory = qrtStatusOf(0xf85cffee);
// A decoded picture of more than 16 slices (the output's slice table holds 16).
inline constexpr qrtStatus kTrcTooManySlices = qrtStatusOf(0xf868ffba);
inline constexpr qrtStatus kTrcCoderNoWorker = qrtStatusOf(0xf859ffbf);
// Running out of memory is -17 and folds to -16, whereas a missing worker is a null argument, -65,
// and folds to -64.
inline constexpr qrtStatus kTrcCoderNoMemory = qrtStatusOf(0xf856ffef);

}  // namespace ns_status
