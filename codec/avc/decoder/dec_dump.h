// Debugging aid of parse mode: keeps the last parameter sets and IDR access unit and, after a
// failure, writes them with the failing access unit into a file that reproduces the failure.
// Files go through the stream dump: only when dumping is configured on, only into the log
// folder, and capped in size.
#pragma once
#include <cstdint>
#include <vector>

#include "codec/avc/qrt_decoder.h"
#include "codec/base/qrt_status.h"

namespace ns_avc {

class qrtCDecDump {
 public:
  static qrtCDecDump* Create();
  virtual ~qrtCDecDump() = default;

  void SetEnabled(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }

  // Records one decoded input whose last NAL unit had nal_type; an IDR sets *first_failure so
  // the next failure is written again.
  void Record(const qrtDecInput* input, bool failing, int nal_type, bool* first_failure);
  qrtStatus Write();

  const std::vector<uint8_t>& ParameterSets() const { return param_sets_; }
  const std::vector<uint8_t>& Idr() const { return idr_; }

 private:
  qrtCDecDump() = default;

  bool enabled_ = false;
  bool last_was_idr_ = false;
  std::vector<uint8_t> param_sets_;
  std::vector<uint8_t> idr_;
  std::vector<uint8_t> failing_;  // a copy: the caller's input is gone by the time of writing
};

}  // namespace ns_avc
