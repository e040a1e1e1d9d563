#pragma once
// Codec diagnostics: a per-object trace over the host's event callback, and one process-wide
// trace sink with a level mask.

#include <cstdint>

#include "codec/base/qrt_status.h"

class qrtITraceCallBack {
 public:
  virtual ~qrtITraceCallBack() = default;
  // length counts the text's characters plus the terminator.
  virtual qrtStatus Trace(int level, const char* text, int length) = 0;
};

// Event kind 1: one trace line. Lives on the sender's stack for the call only.
constexpr int kQrtEventTrace = 1;
struct qrtTraceEvent {
  char text[64];   // NUL-terminated, at most 62 characters
  int32_t length;  // characters plus the terminator
};

class qrtIEventCallBack {
 public:
  virtual ~qrtIEventCallBack() = default;
  virtual qrtStatus Event(int kind, void* data) = 0;
};

enum qrtTraceLevel : int {
  kQrtTraceDebug = 1,
  kQrtTraceWarning = 4,
  kQrtTraceError = 8,
  kQrtTraceServer = 16
};

// Installs the process-wide sink (null allowed) and opens the level mask.
void qrtSetTraceSink(qrtITraceCallBack* sink);
void qrtGlobalTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the sink's and the object's addresses appended.
void qrtGlobalTraceObject(const void* object, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace ns_util {

class qrtCErrHelp {
 public:
  explicit qrtCErrHelp(qrtIEventCallBack* callback) : callback_(callback) {}
  virtual ~qrtCErrHelp() = default;
  // Formats at most 62 characters and sends them as a qrtTraceEvent of kind 1.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  qrtIEventCallBack* callback_;
};

// Default sink: prints "[Qerant][<LEVEL>] <text>" lines to standard output.
class qrtCNativeTrace final : public qrtITraceCallBack {
 public:
  qrtStatus Trace(int level, const char* text, int length) override;
};

}  // namespace ns_util
