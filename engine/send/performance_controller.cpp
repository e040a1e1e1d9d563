/*
 * Smooths load percentages into a performance level and picks a picture-size cap from the
 * processor's count and speed. Update feeds each nonzero load to the monitor, then Fast (mode 1)
 * or Standard (other modes) judges the level again once enough clock time has passed.
 * ChooseSizeCap works from the mode that the last accepted Update stored and from the values given
 * to SetProcessor, so both calls come before it.
 */
#include "engine/send/performance_controller.h"

#include <cstdio>

#include "common/platform/util/clock.h"
#include "common/platform/util/sysinfo.h"

namespace Morvia {
namespace {

constexpr int32_t kSizeCaps[5][2] = {{-1, -1}, {180, 120}, {360, 240}, {640, 480}, {1280, 720}};

}  // namespace

// The first sample seeds the running value; each later one is averaged with it, halves rounding
// up, so 100 then 65 gives 83. A load above 90 counts as high only, not also as medium.
void CPerformanceController::CActiveMonitor::AddSample(uint32_t load, uint32_t threshold) {
  if (load < 1) return;
  const uint64_t sum = uint64_t(load) + running_;
  ++count_;
  running_ = uint32_t(sum > load ? uint64_t(double(sum) * 0.5 + 0.5) : sum);
  if (load > 90) {
    ++high_;
  } else if (load > threshold) {
    ++medium_;
  }
}

void CPerformanceController::CActiveMonitor::GetStats(uint32_t* running, float* highFraction,
                                                      float* mediumFraction) const {
  if (running) *running = running_;
  if (highFraction) *highFraction = count_ ? float(high_) / float(count_) : 0.0f;
  if (mediumFraction) *mediumFraction = count_ ? float(medium_) / float(count_) : 0.0f;
}

void CPerformanceController::CActiveMonitor::Reset() { count_ = running_ = high_ = medium_ = 0; }

CPerformanceController::CPerformanceController(EncodeClockFn clock)
    : clock_(clock ? clock : wdn::get_ticks) {}

bool CPerformanceController::Update(const PerformanceSample& sample, uint32_t mode) {
  evaluated_ = 0;
  if (sample.load < 1) return false;
  mode_ = mode;
  lastLoad_ = sample.load;
  const uint32_t now = clock_();
  if (mode == 1) {
    Fast(now);
  } else {
    Standard(now);
  }
  return evaluated_ != 0;
}

void CPerformanceController::Standard(uint32_t now) {
  monitor_.AddSample(lastLoad_, 60);
  // The first call evaluates at once; later ones wait for more than interval_ ticks. Unsigned
  // subtraction keeps the elapsed time right when the clock wraps.
  if (lastEvalTime_ != 0 && now - lastEvalTime_ <= interval_) return;
  uint32_t running;
  float high, medium;
  monitor_.GetStats(&running, &high, &medium);
  interval_ = 12000;
  uint32_t level;
  if (running > 94 || high > 0.6f) {
    // Leaving overload is gradual: a running value of 70 gives level 1 after level 2, but level 0
    // otherwise.
    level = 2;
    interval_ = 6000;
  } else if ((running > 60 || medium > 0.6f) && (level_ == 2 || running >= 75)) {
    level = 1;
  } else {
    level = 0;
  }
  level_ = level;
  evaluated_ = 1;
  monitor_.Reset();
  lastEvalTime_ = now;
}

void CPerformanceController::Fast(uint32_t now) {
  monitor_.AddSample(lastLoad_, 70);
  if (now - lastEvalTime_ <= 2000) return;
  uint32_t running;
  float high, medium;
  monitor_.GetStats(&running, &high, &medium);
  if (running > 85 || high > 0.6f) {
    level_ = 2;
  } else if (running > 75 || medium > 0.6f) {
    level_ = 1;
  } else {
    level_ = 0;
  }
  evaluated_ = 1;
  // At level 1 the counts carry over, so the next evaluation judges a longer history.
  if (level_ != 1) monitor_.Reset();
  lastEvalTime_ = now;
}

bool CPerformanceController::ChooseSizeCap() {
  frameRateValue_ = -1;
  int row = 0;
  if (mode_ == 0) {
    if (cpuCount_ <= 1) {
      row = 2;
    } else {
      row = cpuGhz_ > (speedFlag_ ? 1.59f : 1.99f) ? 4 : 3;
    }
  } else if (mode_ == 4) {
    frameRateValue_ = cpuCount_ > 1 && cpuGhz_ > 1.99f ? 10 : 5;
  }
  capWidth_ = kSizeCaps[row][0];
  capHeight_ = kSizeCaps[row][1];
  return true;
}

void CPerformanceController::ReadProcessor(uint32_t* count, float* ghz) {
  uint32_t n = 0;
  if (wdn::get_cpu_count(&n) != wdn::r_ok) n = 0;
  if (count) *count = n;
  float speed = 0;
  if (FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r")) {
    unsigned long khz = 0;
    // cpufreq reports kHz, so 1700000 becomes 1.7.
    if (std::fscanf(f, "%lu", &khz) == 1) speed = float(double(khz) / 1e6);
    std::fclose(f);
  }
  if (ghz) *ghz = speed;
}

}  // namespace Morvia
