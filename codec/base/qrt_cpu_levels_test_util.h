#pragma once
// Instantiates a test suite whose parameter is a CPU feature mask once per feature level this
// machine has, each instance named after its level (Levels/Suite.Test/avx2).

#include <gtest/gtest.h>

#include <string>

#include "codec/base/qrt_cpu_features.h"

#define QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Levels, suite, ::testing::ValuesIn(ns_util::qrtCpuFeatureLevels()), \
                           [](const ::testing::TestParamInfo<uint32_t>& i) {                   \
                             return std::string(ns_util::qrtCpuLevelName(i.param));            \
                           })
