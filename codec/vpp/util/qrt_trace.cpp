/*
 * Formats printf-style messages into stack buffers and passes them to a process-wide sink or to
 * one object's event callback. The global functions ask SinkFor first, so a call with no sink or a
 * masked level costs no formatting. No lock is held during a call into the sink and nothing here
 * owns it, so a sink must outlive any trace still running on another thread.
 */
#include "codec/vpp/util/qrt_trace.h"
#include "codec/base/qrt_status_codes.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<qrtITraceCallBack*> g_sink{nullptr};
std::atomic<uint32_t> g_mask{0};

qrtITraceCallBack* SinkFor(int level) {
  qrtITraceCallBack* sink = g_sink.load(std::memory_order_acquire);
  if (!sink || (static_cast<uint32_t>(level) & g_mask.load(std::memory_order_relaxed)) == 0)
    return nullptr;
  return sink;
}

}  // namespace

void qrtSetTraceSink(qrtITraceCallBack* sink) {
  g_sink.store(sink, std::memory_order_release);
  g_mask.store(0xffffffffu);
}

void qrtGlobalTrace(int level, const char* format, ...) {
  qrtITraceCallBack* sink = SinkFor(level);
  if (!sink) return;
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  // The limit of 2047 leaves 2046 characters plus the terminator. vsnprintf returns the
  // untruncated length, so a 3000-character message has to be clamped below and is reported with
  // length 2047.
  const int n = std::vsnprintf(buf, 2047, format, ap);
  va_end(ap);
  int length;
  if (n < 0) {
    buf[2047] = 0;
    length = 2048;
  } else {
    length = (n < 2046 ? n : 2046) + 1;
  }
  sink->Trace(level, buf, length);
}

void qrtGlobalTraceObject(const void* object, int level, const char* format, ...) {
  qrtITraceCallBack* sink = SinkFor(level);
  if (!sink) return;
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) {
    buf[2047] = 0;
    n = 2047;
  } else {
    if (n > 2047) n = 2047;
    // The suffix gets whatever room is left: with n = 2040 it is cut to 7 characters and n ends at
    // 2047.
    if (n < 2047) {
      const int m = std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n),
                                  " trace=0x%p, this=0x%p", static_cast<void*>(sink), object);
      n = m < 0 ? 2047 : (n + m > 2047 ? 2047 : n + m);
    }
  }
  sink->Trace(level, buf, n + 1);
}

namespace ns_util {

void qrtCErrHelp::Trace(const char* format, ...) {
  if (!callback_) return;
  // The whole record goes out: receivers read the length behind the text.
  qrtTraceEvent event = {};
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(event.text, 63, format, ap);
  va_end(ap);
  event.length = int32_t(std::strlen(event.text)) + 1;
  callback_->Event(kQrtEventTrace, &event);
}

qrtStatus qrtCNativeTrace::Trace(int level, const char* text, int length) {
  if (!text || length == 0) return ns_status::kTraceEmptyText;
  // Levels are compared as whole values, so a combination of bits or an unknown level prints as
  // INFO.
  const char* tag = level == kQrtTraceDebug     ? "DEBUG"
                    : level == kQrtTraceWarning ? "WARNING"
                    : level == kQrtTraceError   ? "ERROR"
                    : level == kQrtTraceServer  ? "SERVER"
                                                : "INFO";
  std::printf("[Qerant][%s] %s\n", tag, text);
  return 0;
}

}  // namespace ns_util
