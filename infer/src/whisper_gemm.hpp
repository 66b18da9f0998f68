// F32 matrix products for the speech encoder's window-wide steps (1,500
// positions at once): C = alpha * A B^T over packed panels, a 6 x 16
// register tile on AVX2 (a plain loop on the scalar path). B is packed once
// and shared by every thread; each thread packs its own rows of A. Every C
// value is summed in the same order whatever rows a thread takes, so results
// do not depend on the thread count.
#pragma once

#include <cstddef>
#include <vector>

#include "kelo/cpu_path.hpp"
#include "kelo/zeroizing.hpp"

namespace kelo::infer::whisper_gemm {

// A strided view: element (r, c) is p[r * rs + c * cs].
struct View {
  const float* p = nullptr;
  std::size_t rs = 0, cs = 0;
};

// B (n x k) in panels of 16 rows, k-major within a panel, zero-padded.
// Wiped when freed: it may hold a window's keys and values.
struct PackedB {
  std::vector<float, ZeroizingAllocator<float>> data;
  std::size_t n = 0, k = 0;
};

constexpr std::size_t kNr = 16;

// Packs rows [n0, n1) of panels; panels are independent, so threads may pack
// disjoint ranges of them into one PackedB sized by prepare().
void prepare(PackedB& out, std::size_t n, std::size_t k);
void pack_panels(const View& b, PackedB& out, std::size_t panel0, std::size_t panel1);
inline std::size_t panels(const PackedB& b) { return (b.n + kNr - 1) / kNr; }

// Rows [m0, m1) of C (ldc floats apart) = alpha * A B^T, A being m x k.
void multiply(const View& a, std::size_t m0, std::size_t m1, const PackedB& b, float alpha, float* c, std::size_t ldc,
              cpu::Path path);

// row = softmax(row) over n values; on AVX2 the exponentials are a
// polynomial of a few float ulps, on the scalar path std::exp.
void softmax_row(float* row, std::size_t n, cpu::Path path);

}  // namespace kelo::infer::whisper_gemm
