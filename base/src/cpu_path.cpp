/*
 * Picks the code path for the process: the best the host supports, which KELO_CPU_PATH can lower
 * but not raise. Detection and choice are each made once and kept in function-local statics, so a
 * change to the environment after the first query has no effect. Builds for other architectures
 * report scalar and no F16C.
 */
#include "kelo/cpu_path.hpp"

#include <cstdlib>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace kelo::cpu {
namespace {

std::optional<Path> parse_path(std::string_view s) {
  if (s == "scalar") return Path::Scalar;
  if (s == "avx2") return Path::Avx2;
  if (s == "avx512") return Path::Avx512;
  return std::nullopt;
}

struct Choice {
  Path path = Path::Scalar;
  bool unavailable = false;
};

Choice choose() noexcept {
  Choice c{host_path(), false};
  const char* env = std::getenv("KELO_CPU_PATH");
  if (env == nullptr || *env == '\0') return c;
  const auto asked = parse_path(env);
  // The comparison needs the values of Path to rise with capability. On an AVX2 host, "avx512" or
  // a misspelt name keeps Avx2 and sets the flag, while "scalar" is granted.
  if (!asked || *asked > c.path) {
    c.unavailable = true;
    return c;
  }
  c.path = *asked;
  return c;
}

const Choice& choice() noexcept {
  static const Choice c = choose();
  return c;
}

}  // namespace

Path host_path() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  // BMI2 and POPCNT come with every AVX2 part; the scalar Keccak on that path uses them.
  static const Path p = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
      return Path::Avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt"))
      return Path::Avx2;
    return Path::Scalar;
  }();
  return p;
#else
  return Path::Scalar;
#endif
}

bool has_f16c() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool f = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28, kF16c = 1u << 29;
    // OSXSAVE has to be confirmed before xgetbv runs, since that instruction faults where the OS
    // has not enabled it. AVX is required too, because F16C works on its registers.
    if ((c & (kOsxsave | kAvx | kF16c)) != (kOsxsave | kAvx | kF16c)) return false;
    // XCR0: the OS saves the SSE and AVX registers across switches.
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;
  }();
  return f;
#else
  return false;
#endif
}

Path path() noexcept { return choice().path; }

bool requested_path_unavailable() noexcept { return choice().unavailable; }

std::string_view path_name(Path p) noexcept {
  switch (p) {
    case Path::Scalar:
      return "scalar";
    case Path::Avx2:
      return "avx2";
    case Path::Avx512:
      return "avx512";
  }
  return "scalar";
}

}  // namespace kelo::cpu
