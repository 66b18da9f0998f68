// Which of the vector code paths chosen at run time this process takes.
// The host's best path is the default; the developer switch KELO_CPU_PATH
// (scalar, avx2 or avx512), read once, lowers it so that tests and
// benchmarks can run each path on one machine. A request above what the CPU
// runs is held to the host's best and reported by requested_path_unavailable.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelo::cpu {

enum class Path : std::uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// The best path this CPU runs.
Path host_path() noexcept;
// The path this process takes.
Path path() noexcept;
// KELO_CPU_PATH named a path above the host's, or no path at all.
bool requested_path_unavailable() noexcept;
std::string_view path_name(Path p) noexcept;
// The CPU converts halves to and from floats (F16C) and the OS saves the AVX
// state it needs. Asked of cpuid itself: clang's __builtin_cpu_supports knows
// no "f16c" before release 17.
bool has_f16c() noexcept;

inline bool avx2() noexcept { return path() >= Path::Avx2; }
inline bool avx512() noexcept { return path() >= Path::Avx512; }

}  // namespace kelo::cpu
