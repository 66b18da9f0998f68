// The CPU features asked of cpuid directly agree with what the compiler's
// own detection finds on this machine.
#include "kelo/cpu_path.hpp"

#include <gtest/gtest.h>

namespace cpu_path_test {

TEST(CpuPath, HalfConversionIsFoundAsTheCompilerFindsIt) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(kelo::cpu::has_f16c(), __builtin_cpu_supports("f16c") != 0);
#else
  GTEST_SKIP() << "only g++ on x86-64 names F16C to __builtin_cpu_supports";
#endif
}

}  // namespace cpu_path_test
