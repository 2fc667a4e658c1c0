// Tests of the byte scans that have an AVX2 form beside the baseline one: a
// fixture parameterised on whether AVX2 may be used, so that each test holds
// both forms to the same results (where the processor has no AVX2, both runs
// take the baseline form).
#pragma once

#include <gtest/gtest.h>

#include "base/cpu.hpp"

namespace brivel::testing {

class VectorPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { cpu::AllowAVX2(GetParam()); }
  void TearDown() override { cpu::AllowAVX2(true); }
};

inline std::string VectorPathName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "WithAVX2" : "Baseline";
}

}  // namespace brivel::testing

// Instantiates the tests of fixture `suite` (derived from VectorPaths) for
// both forms.
#define BRIVEL_BOTH_VECTOR_PATHS(suite) \
  INSTANTIATE_TEST_SUITE_P(Vectors, suite, ::testing::Values(true, false), ::brivel::testing::VectorPathName)
