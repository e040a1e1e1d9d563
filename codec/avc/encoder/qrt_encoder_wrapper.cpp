/*
 * Runs the encoder's life cycle behind the public interface. Init builds the configuration,
 * processing object, preprocessing and scheduler, but no session. Encode applies the input to the
 * configuration, derives the layers, and creates a session when there is none or the configuration
 * asks for a new one. The parts refer to each other by raw pointer, so the order of creation and
 * release matters throughout.
 */
#include "codec/avc/encoder/qrt_encoder_wrapper.h"

#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_enc_slice_threads.h"
#include "codec/avc/encoder/qrt_encoder_core.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

int Cores() {
  int n = ns_util::qrtGetPhysicalCoreCount();
  return n > 0 ? n : ns_util::qrtGetLogicalProcessorCount();
}

}  // namespace

qrtCEncoderWrapper::~qrtCEncoderWrapper() { Uninit(); }

// The session goes first because it was lent raw pointers to the configuration, scheduler and
// preprocessing. The scheduler goes before the configuration it was given, and the preprocessing
// before the processing object. It also works on a half-built object, which is how Init uses it on
// its failure paths. The reconstruction pointer and the assistant are left in place.
int qrtCEncoderWrapper::Uninit() {
  session_.reset();
  preprocess_.reset();
  scheduler_.reset();
  config_.reset();
  vpp_.reset();
  trace_.reset();
  param_ = qrtInitParam{};
  initialised_ = false;
  return 0;
}

// A repeated Init starts over and drops the old session and settings. With a null param the
// defaults put in place by Uninit stay. initialised_ is set only at the very end, so after a
// failed Init both SetParameter and Encode refuse to work.
int qrtCEncoderWrapper::Init(const qrtInitParam* param, int) {
  Uninit();
  // The record is kept by value: the processing object points at this copy.
  if (param) param_ = *param;
  trace_.reset(new (std::nothrow) ns_util::qrtCErrHelp(param_.event_callback));
  qrtStatus st = 0;
  config_.reset(qrtCEncodeConfig::Create(&st));
  // st reports on the configuration alone, so when only the trace helper could not be allocated
  // the out-of-memory code is returned.
  if (!config_ || !trace_) {
    Uninit();
    return qrtFoldStatus(qrtFailed(st) ? st : ns_status::kCreateNoMemory);
  }
  if (usage_ >= kQrtEncUsageCount) {
    Uninit();
    return qrtFoldStatus(ns_status::kEncWrapUsage);
  }
  config_->SetUsage(usage_);
  config_->SetCoreCount(Cores());
  vpp_ = ns_util::qrtCVppLoader::Create(&st, &param_);
  if (!vpp_) {
    Uninit();
    return qrtFoldStatus(qrtFailed(st) ? st : ns_status::kCreateNoMemory);
  }
  // Vpp() may be null. Its Init is then skipped and the preprocessing is created with a null
  // pointer.
  if (vpp_->Vpp()) vpp_->Vpp()->Init(&param_, 0);
  preprocess_ = qrtCEncPreprocess::Create(&param_, vpp_->Vpp(), &st);
  scheduler_.reset(new (std::nothrow) qrtCEncScheduler(config_.get()));
  if (!preprocess_ || !scheduler_) {
    Uninit();
    return qrtFoldStatus(qrtFailed(st) ? st : ns_status::kCreateNoMemory);
  }
  initialised_ = true;
  return 0;
}

// The type decides how record is read, so the two must match. Nothing is checked for null here:
// SetParameter has already turned away a null record and an encoder without configuration and
// scheduler.
qrtStatus qrtCEncoderWrapper::SetParameterDetailed(int32_t type, const void* record) {
  switch (type) {
    case kQrtEncParamSequence:
      return config_->SetSequence(*static_cast<const qrtEncSeqParam*>(record));
    case kQrtEncParamReceived:
      return scheduler_->OnReceivedPicture(*static_cast<const qrtEncReceivedFeedback*>(record));
    case kQrtEncParamUsedIPic:
      return scheduler_->OnUsedIntraPicture(*static_cast<const qrtEncUsedIPicFeedback*>(record));
    case kQrtEncParamKeyRequest:
      return scheduler_->OnKeyRequest(*static_cast<const qrtEncKeyRequest*>(record));
    case kQrtEncParamRefresh:
      return scheduler_->RequestRefresh(*static_cast<const int32_t*>(record));
    case kQrtEncParamFrameRates:
      return config_->SetFrameRates(static_cast<const float*>(record));
    case kQrtEncParamLayerSize:
      return config_->SetLayerSize(*static_cast<const qrtEncLayerSizeParam*>(record));
    default:
      return ns_status::kEncWrapUnknownType;
  }
}

int qrtCEncoderWrapper::SetParameter(int32_t type, const void* record) {
  if (!record) return ns_status::kEncWrapNullRecord;
  if (!initialised_) return ns_status::kEncWrapSetBeforeInit;
  // The record as given, refused or not.
  if (assistant_ && assistant_->Reload()) assistant_->DumpParameter(type, record);
  return qrtFoldStatus(SetParameterDetailed(type, record));
}

qrtStatus qrtCEncoderWrapper::CreateSession() {
  // The old session holds a raw pointer to preprocess_, so it has to go before that object is
  // replaced.
  session_.reset();
  // A fresh preprocessing object in the single-session role (a multi-spatial session made the
  // last one a parent).
  qrtStatus st = 0;
  preprocess_ = qrtCEncPreprocess::Create(&param_, vpp_ ? vpp_->Vpp() : nullptr, &st);
  if (!preprocess_) return ns_status::kEncWrapSessionCreate;
  const qrtEncSessionEnv env{config_.get(), scheduler_.get(), preprocess_.get(),
                             param_.event_callback};
  if (config_->ConnectMode() == 3)
    session_.reset(new (std::nothrow) qrtCEncodeMultiSpatialSession(env));
  else
    session_.reset(new (std::nothrow) qrtCEncodeSession(env));
  return session_ ? 0 : ns_status::kEncWrapSessionCreate;
}

int qrtCEncoderWrapper::Encode(const qrtPicture* input, qrtEncOutput* output) {
  if (!initialised_) return ns_status::kEncWrapNotInit;
  if (!input || !output) return qrtFoldStatus(ns_status::kEncSessionReconNull);
  *output = qrtEncOutput{};
  // The output's pLayers will point at this member array, so the layer records a caller receives
  // last only until the next Encode.
  std::memset(static_cast<void*>(layers_), 0, sizeof layers_);
  qrtStatus st = config_->ApplyInput(*input);
  if (qrtFailed(st)) return qrtFoldStatus(st);
  // Nothing to derive before the first sequence.
  if (config_->Sequence().layer_num == 0) return ns_status::kEncWrapNoSession;
  if (qrtFailed(st = config_->Derive())) return qrtFoldStatus(st);
  if (config_->RecreateSession() || !session_) {
    if (qrtFailed(st = CreateSession())) return st;
    if (qrtFailed(st = session_->Init(config_->LayerCount(), 0, 0))) {
      // A session whose Init failed must not stay, or the next Encode would take it for a usable
      // one; with it gone, a new one is created.
      session_.reset();
      return qrtFoldStatus(st);
    }
  }
  if (!session_) return ns_status::kEncWrapNoSession;
  // Handed over before each picture, so a newly created session gets it too and a change made
  // through Option counts from the next Encode.
  if (qrtFailed(st = session_->Option(kQrtCoreOptionRecon, nullptr, &recon_))) return st;
  output->pLayers = layers_;
  output->nCapacity = kQrtEncMaxSpatialLayers;
  if (qrtFailed(st = session_->Encode(input, output))) return qrtFoldStatus(st);
  if (assistant_) {
    assistant_->Reload();
    assistant_->DumpPicture(*input, *output, *config_);
  }
  config_->ClosePicture();
  // Screen content: a long-term refresh on every layer once none coded a base-layer picture for
  // a second.
  if (scheduler_->ScreenRefreshDue()) {
    for (int a = 0; a < config_->LayerCount(); ++a)
      if (qrtFailed(st = scheduler_->RequestRefresh(a))) return qrtFoldStatus(st);
  }
  return 0;
}

// The reconstruction target can be set at any time. Source, frame clock and thread cap live in the
// configuration, so they need Init first. Other types go to the session, which exists only once an
// Encode has created it.
int qrtCEncoderWrapper::Option(int32_t type, void* object, void* value) {
  switch (type) {
    case kQrtEncOptSource:
      if (!object) return ns_status::kEncWrapSourceNull;
      if (!config_) return ns_status::kEncWrapSourceNoConfig;
      return config_->AttachSource(static_cast<qrtTrcExport*>(object));
    case kQrtEncOptFrameClock: {
      if (!object) return ns_status::kEncWrapClockNull;
      if (!config_) return ns_status::kEncWrapClockNoConfig;
      int32_t on = 0;
      // Copied bytewise, so object need not be aligned for an int32_t.
      std::memcpy(&on, object, sizeof on);
      config_->SetFrameClock(on != 0);
      // Layers already derived follow at once.
      for (int i = 0; i < kQrtEncMaxSpatialLayers; ++i) config_->Layer(i)[kQrtFrameClock] = on != 0;
      return 0;
    }
    case kQrtEncOptThreadCap: {
      if (!object) return ns_status::kEncWrapThreadCapNull;
      if (!config_) return ns_status::kEncWrapClockNoConfig;
      int32_t cap = 0;
      std::memcpy(&cap, object, sizeof cap);
      if (cap < 0 || cap > kQrtMaxSliceThreads) return ns_status::kEncWrapThreadCapRange;
      config_->SetThreadCap(cap);
      return 0;
    }
    case kQrtEncOptRecon:
      if (!value) return ns_status::kEncWrapReconNull;
      // value points to a picture pointer and only that pointer is kept, so the picture has to
      // outlive the Encode calls that use it.
      recon_ = *static_cast<qrtPicture**>(value);
      return 0;
    default:
      if (!session_) return ns_status::kEncWrapOptionNoSession;
      return session_->Option(static_cast<uint32_t>(type), object, value);
  }
}

}  // namespace ns_avc
