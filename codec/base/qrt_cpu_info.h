#pragma once
// Processor counts and clock rate.

namespace ns_util {

// Processor cores (0 when the count cannot be obtained).
int qrtGetPhysicalCoreCount();
int qrtGetLogicalProcessorCount();
// Physical cores, else logical processors; at least 1.
int qrtGetWorkerCount();
// Measures the time-stamp counter against the monotonic clock for one second (blocking) and
// writes the rate in GHz rounded to 0.1; 0.5 when no clock can be read.
void qrtMeasureCpuGHz(float* ghz);
// Clears the MMX state so that x87 code may follow vector kernels.
void qrtEmptyMmxState();

}  // namespace ns_util
