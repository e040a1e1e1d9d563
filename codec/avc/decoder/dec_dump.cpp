/*
 * Keeps copies of the latest parameter sets, IDR unit and failing unit, and writes them in that
 * order as one stream. Record sorts each input by the type of its last NAL unit, and Write joins
 * the stored parts when asked. The IDR flag links the two, telling Write whether the last recorded
 * unit is already stored as the IDR. Nothing is kept or written while disabled.
 */
#include "codec/avc/decoder/dec_dump.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <new>

#include "codec/vpp/util/qrt_file_io.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Bytes of every unit of the input, in order.
void AppendInput(const qrtDecInput* in, std::vector<uint8_t>* out) {
  for (int i = 0; i < in->unit_count; ++i) {
    const qrtDecUnit& u = in->units[i];
    if (u.kind == 2) {
      for (int k = 0; u.pieces && k < u.piece_count; ++k)
        if (u.pieces[k].data && u.pieces[k].length > 0) {
          // Pieces are stored behind a start code added here, while whole units are copied as they
          // are.
          static const uint8_t kStart[4] = {0, 0, 0, 1};
          out->insert(out->end(), kStart, kStart + 4);
          out->insert(out->end(), u.pieces[k].data, u.pieces[k].data + u.pieces[k].length);
        }
    } else if (u.data && u.length > 0) {
      out->insert(out->end(), u.data, u.data + u.length);
    }
  }
}

bool HasData(const qrtDecInput* in) {
  if (!in || !in->units || in->unit_count < 1) return false;
  // Only the first unit decides; AppendInput skips empty ones later in the list.
  const qrtDecUnit& u = in->units[0];
  return u.kind == 2 ? (u.pieces && u.piece_count > 0) : (u.data && u.length > 0);
}

}  // namespace

qrtCDecDump* qrtCDecDump::Create() { return new (std::nothrow) qrtCDecDump(); }

void qrtCDecDump::Record(const qrtDecInput* input, bool failing, int nal_type,
                         bool* first_failure) {
  if (!enabled_ || !HasData(input)) return;
  // A new SPS starts the collection over, while a PPS is appended, so several PPS units after one
  // SPS are all kept.
  if (nal_type == 7) param_sets_.clear();
  if (nal_type == 7 || nal_type == 8) {
    AppendInput(input, &param_sets_);
  } else if (nal_type == 5) {
    idr_.clear();
    AppendInput(input, &idr_);
    if (first_failure) *first_failure = true;
    last_was_idr_ = true;
  } else {
    last_was_idr_ = false;
    if (failing) {
      failing_.clear();
      AppendInput(input, &failing_);
    }
  }
}

qrtStatus qrtCDecDump::Write() {
  if (!enabled_) return ns_status::kDecDumpDisabled;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm t{};
  localtime_r(&tv.tv_sec, &t);
  char name[96];
  std::snprintf(name, sizeof(name), "codec_decoder_bs_%4d_%02d_%02d_%02d_%02d_%02d_%03d.264",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  ns_util::qrtCStreamDump file;
  if (qrtFailed(file.Open(name))) return ns_status::kDecDumpOpenFailed;
  file.Write(param_sets_.data(), static_cast<int64_t>(param_sets_.size()));
  file.Write(idr_.data(), static_cast<int64_t>(idr_.size()));
  // A failing IDR is already in idr_, and failing_ was not filled for it.
  if (!last_was_idr_) file.Write(failing_.data(), static_cast<int64_t>(failing_.size()));
  return 0;
}

}  // namespace ns_avc
