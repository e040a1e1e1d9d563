#pragma once
// Processor counts and clock rate.

#include <sched.h>

#include <istream>

namespace ns_util {

// Processor cores (0 when the count cannot be obtained).
int qrtGetPhysicalCoreCount();
int qrtGetLogicalProcessorCount();
// Physical cores, else logical processors; at least 1.
int qrtGetWorkerCount();
// Cores among the processors of a /proc/cpuinfo text that allowed holds (null: every one):
// distinct (physical id, core id) pairs, or the allowed processors when the text names no cores.
// 0 when none is found.
int qrtCountCoresIn(std::istream& cpuinfo, const cpu_set_t* allowed);
// Cores the calling thread may run on (its affinity mask), else the worker count; at least 1.
int qrtGetUsableCoreCount();
// Measures the time-stamp counter against the monotonic clock for one second (blocking) and
// writes the rate in GHz rounded to 0.1; 0.5 when no clock can be read.
void qrtMeasureCpuGHz(float* ghz);
// Clears the MMX state so that x87 code may follow vector kernels.
void qrtEmptyMmxState();

}  // namespace ns_util
